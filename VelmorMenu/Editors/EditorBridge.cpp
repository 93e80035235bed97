/*
 * Keeps one editor page, rules or networks, in step with the client. Client signals lead to
 * refresh(), which builds the page's whole state as JSON, drops it when it equals the last one
 * sent, and otherwise runs a render call on the surface. Messages from the page come back through
 * receive(), are checked and decoded, and become a client update or a problem, which reaches the
 * page again as new state. Nothing is sent until loaded() has been called.
 */
#include "Editors/EditorBridge.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "Network/LocalNetwork.h"
#include "Records/Mode.h"
#include "Rules/RuleBundle.h"
#include "Rules/RuleStore.h"
#include "Rules/TrafficRule.h"
#include "Support/Failure.h"

namespace velmor {

namespace {

constexpr const char* saving = "Сохраняем…";
constexpr const char* reconnecting = "Переподключаемся…";

// A record's JSON as a plain value; throws when it holds text that is no UTF-8.
template <typename Record>
json::Value plain(const Record& record) {
    return json::Value::parse(record.toJson().dump());
}

template <typename Record>
json::Value plainList(const std::optional<std::vector<Record>>& records) {
    // A list that was never saved becomes an empty array, so the page always gets rows it can
    // iterate.
    json::Value list = json::Value::array();
    if (records)
        for (const auto& record : *records) list.push_back(plain(record));
    return list;
}

// The page's message as the compact JSON the limit counts; none when it cannot be written.
std::optional<std::string> compact(const json::Value& body) {
    try {
        return body.dump();
    } catch (const json::Value::exception&) {
        return std::nullopt;
    }
}

// An empty array passes, which is how the page removes its last rule. [{"a":"b"}] passes too,
// while [{"a":1}] does not.
bool stringObjects(const json::Value& body) {
    return body.is_array() && std::all_of(body.begin(), body.end(), [](const json::Value& item) {
               return item.is_object() && std::all_of(item.begin(), item.end(),
                                                      [](const json::Value& v) { return v.is_string(); });
           });
}

bool objects(const json::Value& body) {
    return body.is_array() &&
           std::all_of(body.begin(), body.end(), [](const json::Value& item) { return item.is_object(); });
}

template <typename Record>
std::optional<std::vector<Record>> decodeList(const json::Value& body) {
    // The body is written out again so that the limit applies to its compact size, whatever
    // spacing the page used; a size equal to the limit is still accepted.
    const auto text = compact(body);
    if (!text || text->size() > EditorBridge::messageLimit) return std::nullopt;
    try {
        std::vector<Record> records;
        // One bad record or a failed validation rejects the whole list, so a partly decoded edit
        // is never saved.
        for (const auto& item : json::Value::parse(*text)) records.push_back(Record::fromJson(item));
        Record::validate(records);
        return records;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

EditorBridge::RuleIndex EditorBridge::RuleIndex::installed() {
    // Both are functions, not stored values, so each refresh sees the catalog that is installed at
    // that moment. The catalog's file name serves as its version.
    return RuleIndex{[] { return RuleStore::shared().catalog().filename().string(); },
                     [] { return RuleBundle::installedIndex(); }};
}

// The page is fixed here for the bridge's lifetime, and a client on any page other than networks
// gets a rules bridge. Signals that arrive before loaded() do nothing.
EditorBridge::EditorBridge(Client& client, EditorSurface& surface, RuleIndex rules, QObject* parent)
    : QObject(parent),
      client_(client),
      surface_(surface),
      rules_(std::move(rules)),
      page_(client.page() == Client::Page::networks ? Client::Page::networks : Client::Page::rules) {
    // Every change the client publishes may change what the page shows; the poller's replies
    // (lastUpdate) also bring a new rules folder to light.
    for (auto signal : {&Client::preferencesChanged, &Client::serversChanged, &Client::stateChanged,
                        &Client::busyChanged, &Client::problemChanged, &Client::lastUpdateChanged,
                        &Client::pageChanged, &Client::ruleNoticeChanged})
        connect(&client_, signal, this, &EditorBridge::refresh);
}

void EditorBridge::loaded() {
    // A newly loaded page holds no state, so what was sent to its predecessor is forgotten;
    // otherwise an unchanged state would be held back and the page would stay empty.
    previous_.reset();
    sentIndex_ = false;
    loaded_ = true;
    refresh();
}

void EditorBridge::refresh() {
    // While the client shows another page nothing is built. Coming back raises pageChanged, which
    // sends whatever has changed in the meantime.
    if (!loaded_ || client_.page() != page_) return;
    if (page_ == Client::Page::networks) return refreshNetworks();
    refreshRules();
}

void EditorBridge::refreshRules() {
    const auto& preferences = client_.preferences();
    const auto& state = client_.state();
    json::Value object = json::Value::object();
    try {
        object["rows"] = plainList(preferences.trafficRules);
    } catch (const json::Value::exception&) {
        // Without its rows the state is useless, so the page keeps what it last showed.
        return;
    }
    object["busy"] = client_.busy().has_value();
    object["home"] = state.mode == Mode::gateway;
    object["proxy"] = preferences.proxy;
    object["error"] = client_.problem().value_or("");
    // The key is present only when protection is set while the client is not active; the page must
    // treat it as optional.
    if (state.protection != ProtectionMode::off && !client_.active())
        object["protection"] = client_.protectionTitle();
    // A notice that cannot be written is left out, and the rest of the state still goes.
    try {
        object["release"] = plain(client_.ruleNotice());
    } catch (const json::Value::exception&) {
    }

    const auto version = rules_.catalogVersion ? rules_.catalogVersion() : std::string();
    // Clearing the previous state forces a send even when nothing else changed, since the new
    // index travels only along with a state.
    if (catalogVersion_ != version) {
        catalogVersion_ = version;
        sentIndex_ = false;
        previous_.reset();
    }
    // The comparison text is taken before the index is added. If it included the index, the next
    // refresh, which leaves it out, would look like a change and be sent for nothing.
    const auto text = compact(object);
    if (!text || previous_ == text) return;
    previous_ = text;
    if (!sentIndex_) {
        // When no index is available the state goes without it, and the flag stays unset so that
        // the next changed state tries again.
        if (auto index = rules_.index ? rules_.index() : std::nullopt) {
            object["index"] = json::base64Encode(*index);
            sentIndex_ = true;
        }
    }
    push("renderRules", object);
}

void EditorBridge::refreshNetworks() {
    const auto& preferences = client_.preferences();
    const auto& state = client_.state();
    json::Value object = json::Value::object();
    try {
        object["rows"] = plainList(preferences.localNetworks);
        json::Value servers = json::Value::array();
        for (const auto& server : client_.servers()) servers.push_back({{"name", server.name}, {"id", server.id()}});
        object["servers"] = std::move(servers);
    } catch (const json::Value::exception&) {
        return;
    }
    const std::string selected = state.serverID.value_or("");
    object["selected"] = selected;
    // Gateway mode is reported even while the client is not active; the other modes then read
    // "off".
    object["mode"] = client_.active() || state.mode == Mode::gateway ? std::string(rawValue(state.mode)) : "off";
    const auto tunnel = state.tunnelNetworks.value_or(std::vector<std::string>{});
    json::Value bypass = json::Value::array();
    for (const auto& cidr : LocalNetwork::selected(preferences.localNetworks, selected).value_or(std::vector<std::string>{}))
        if (std::find(tunnel.begin(), tunnel.end(), cidr) == tunnel.end()) bypass.push_back(cidr);
    object["bypass"] = std::move(bypass);
    object["busy"] = client_.busy().has_value();
    object["error"] = client_.problem().value_or("");

    const auto text = compact(object);
    if (!text || previous_ == text) return;
    previous_ = text;
    push("renderNetworks", object);
}

void EditorBridge::push(const char* function, const json::Value& state) {
    // The state goes in as a script object literal. Everything beyond ASCII is escaped, so no
    // line separator of a name can end the script's string early.
    std::string script;
    try {
        script = std::string("window.") + function + "(" + state.dump(-1, ' ', true) + ");";
    } catch (const json::Value::exception&) {
        return;
    }
    surface_.run(script);
}

void EditorBridge::receive(const json::Value& body, bool mainFrame) {
    // Messages from embedded frames, for a page no longer shown, or during a running operation are
    // dropped without an error.
    if (!mainFrame || client_.page() != page_ || client_.busy()) return;
    if (page_ == Client::Page::networks) return receiveNetworks(body);
    receiveRules(body);
}

void EditorBridge::receiveRules(const json::Value& body) {
    // Commands are bare strings and edits are arrays, so the two cannot be confused.
    if (body == "rules") return client_.requestRules(client_.ruleNotice().phase != RuleNotice::Phase::current);
    if (body == "back") return client_.setPage(client_.rulesParent);
    if (stringObjects(body)) {
        if (auto rules = decodeList<TrafficRule>(body)) {
            // The edit goes into a copy of the current preferences, so settings the page does not
            // know about survive the save.
            auto next = client_.preferences();
            next.trafficRules = std::move(*rules);
            return client_.update(std::move(next),
                                  Client::Activity{client_.active() ? reconnecting : saving, "Правила", std::nullopt});
        }
    }
    // Reached by unknown messages as well as rejected lists; the saved rules stay untouched.
    client_.setProblem(Failure::rules);
}

void EditorBridge::receiveNetworks(const json::Value& body) {
    if (body == "back") return client_.setPage(Client::Page::settings);
    std::set<std::string> ids;
    for (const auto& server : client_.servers()) ids.insert(server.id());
    if (objects(body)) {
        if (auto networks = decodeList<LocalNetwork>(body)) {
            const auto& saved = client_.preferences().localNetworks;
            // If a saved network names servers A and B and B is gone, sending it back unchanged
            // passes, but changing any compared field of it fails until B is taken out.
            const bool known = std::all_of(networks->begin(), networks->end(), [&](const LocalNetwork& network) {
                const bool listed = std::all_of(network.servers.begin(), network.servers.end(),
                                                [&](const std::string& id) { return ids.count(id) > 0; });
                // A network naming a server that left the list may stay as it was, not be edited.
                return listed || (saved && std::find(saved->begin(), saved->end(), network) != saved->end());
            });
            if (known) {
                auto next = client_.preferences();
                next.localNetworks = std::move(*networks);
                // Clears the error of an earlier rejected edit, which would otherwise still be
                // part of the state sent to the page.
                client_.setProblem(std::nullopt);
                return client_.update(std::move(next),
                                      Client::Activity{client_.active() ? reconnecting : saving, "Сети", std::nullopt});
            }
        }
    }
    // One unknown network rejects the whole message, and the saved list stays as it was.
    client_.setProblem(Failure::localNetwork);
}

}  // namespace velmor
