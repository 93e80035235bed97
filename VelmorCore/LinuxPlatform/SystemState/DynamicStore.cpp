/*
 * Builds a map from service keys to DNS entities and hands out the entries whose key matches a
 * pattern. DynamicStore::open chooses between a JSON fixture and the live system. The live store
 * reads resolv.conf on each query and either turns its text into entries or, if the resolver goes
 * through systemd-resolved, asks busctl for two properties and merges them by link index.
 * Throughout, an empty optional means the state or the pattern could not be read, while an empty
 * map means that nothing matched.
 */
#include "LinuxPlatform/SystemState/DynamicStore.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "LinuxPlatform/Files/Files.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Process/ChildProcess.h"
#include "Support/Text.h"

namespace velmor {

namespace {

// 1 MiB, the limit both for a configuration file and for the output of one busctl call.
constexpr std::size_t maxConfigBytes = 1 << 20;

// resolv.conf is a link into the resolver's runtime folder by design.
std::optional<std::string> readConfig(const std::string& path) {
    auto file = readSmallFile(path, maxConfigBytes, Links::follow);
    if (!file.read()) return std::nullopt;
    return std::move(file.content);
}

// The configuration files' lines: LF ends a line, and a CR before it is white space to the words.
std::vector<std::vector<std::string_view>> lineWords(std::string_view text) {
    // The words are views into text, so the caller must keep the text alive while using them and
    // copy what it wants to keep.
    std::vector<std::vector<std::string_view>> result;
    for (auto line : text::lines(text, text::LineBreaks::lineFeed)) result.push_back(text::words(line));
    return result;
}

// Patterns are compiled once each and kept: the readers ask with the same few constants again
// and again. RE2 matches in linear time without recursion, whatever the length of a key.
const RE2* compiled(const std::string& pattern) {
    // Entries are not erased and each RE2 sits behind its own pointer, so a returned pointer stays
    // good after the lock is released and while the map grows. Matching with a const RE2 needs no
    // lock.
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<RE2>> patterns;
    std::lock_guard guard(lock);
    auto& entry = patterns[pattern];
    if (!entry) {
        RE2::Options options;
        options.set_log_errors(false);
        entry = std::make_unique<RE2>(pattern, options);
    }
    // A pattern that does not compile is kept too, so asking again costs only a lookup and gives
    // null again.
    return entry->ok() ? entry.get() : nullptr;
}

// The id must hold no slash: dnsKeyPattern allows only [^/]+ in its place, so a key with one would
// not be found.
std::string serviceKey(const std::string& id) { return "State:/Network/Service/" + id + "/DNS"; }

// The whole key has to match: with dnsKeyPattern, a key that goes on after "/DNS" is left out.
std::optional<DynamicStore::Entries> matching(const DynamicStore::Entries& entries, const std::string& pattern) {
    auto re = compiled(pattern);
    if (!re) return std::nullopt;
    DynamicStore::Entries out;
    for (const auto& [key, value] : entries)
        if (RE2::FullMatch(key, *re)) out.emplace(key, value);
    return out;
}

// The "data" array of one busctl property print, checked against its D-Bus signature.
const json::Value* propertyData(const json::Value& print, const char* type) {
    // The result points into print, which must therefore outlive it; fromResolved keeps both
    // parsed documents in local variables for this reason.
    if (!print.is_object()) return nullptr;
    auto t = print.find("type");
    auto d = print.find("data");
    if (t == print.end() || d == print.end() || !t->is_string() || *t != type || !d->is_array()) return nullptr;
    return &*d;
}

std::optional<std::string> addressText(int family, const json::Value& bytes) {
    if (!bytes.is_array()) return std::nullopt;
    std::size_t size = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    if (size == 0 || bytes.size() != size) return std::nullopt;
    unsigned char raw[16];
    for (std::size_t i = 0; i < size; ++i) {
        try {
            raw[i] = json::integer<std::uint8_t>(bytes[i]);
        } catch (const json::DecodeError&) {
            return std::nullopt;
        }
    }
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, raw, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

// What the two properties say about one link: search holds its ordinary domains, match its
// routing-only ones.
struct Link {
    std::vector<std::string> servers, search, match;
};

std::string resolvedInterfaceName(int index) {
    char name[IF_NAMESIZE];
    if (if_indextoname(static_cast<unsigned>(index), name)) return name;
    return "";
}

}  // namespace

namespace dynamicstore {

json::Value dnsEntity(const std::vector<std::string>& servers, const std::vector<std::string>& search,
                      const std::vector<std::string>& match, const std::string& domainName) {
    json::Value entity = json::Value::object();
    // An empty list leaves its key out, so a reader must take a missing key as "none set". A link
    // with nothing usable still gives an empty object.
    if (!servers.empty()) entity["ServerAddresses"] = servers;
    if (!search.empty()) entity["SearchDomains"] = search;
    if (!match.empty()) entity["SupplementalMatchDomains"] = match;
    if (!domainName.empty()) entity["DomainName"] = domainName;
    return entity;
}

DynamicStore::Entries fromResolvConf(const std::string& text) {
    std::vector<std::string> servers, search;
    std::string domain;
    for (const auto& w : lineWords(text)) {
        // The empty check comes first because a blank line has no w[0].
        if (w.empty() || w[0].starts_with('#') || w[0].starts_with(';')) continue;
        if (w[0] == "nameserver" && w.size() >= 2) {
            servers.emplace_back(w[1]);
        } else if (w[0] == "search") {
            // The last search line is the one the resolver uses.
            search.assign(w.begin() + 1, w.end());
        } else if (w[0] == "domain" && w.size() >= 2) {
            // Kept apart from the search list: neither line overrides the other here, and a later
            // domain line replaces an earlier one.
            domain = w[1];
        }
    }
    // There is one entry even when the text names no server at all.
    return {{serviceKey("resolv.conf"), dnsEntity(servers, search, {}, domain)}};
}

// Both prints are read into one map by link index, so a link named in only one of them still
// becomes a service. A wrong signature, a tuple of the wrong size or a field of the wrong type
// rejects everything, since the layout can then not be relied on.
std::optional<DynamicStore::Entries> fromResolved(const std::string& dnsJson, const std::string& domainsJson,
                                                  const std::function<std::string(int)>& interfaceName) {
    std::map<int, Link> links;
    try {
        auto dnsPrint = json::parse(dnsJson);
        auto domainsPrint = json::parse(domainsJson);
        auto dns = propertyData(dnsPrint, "a(iiay)");
        auto domains = propertyData(domainsPrint, "a(isb)");
        if (!dns || !domains) return std::nullopt;
        for (const auto& entry : *dns) {
            if (!entry.is_array() || entry.size() != 3) return std::nullopt;
            auto index = json::integer<int>(entry[0]);
            auto family = json::integer<int>(entry[1]);
            // The link is created before its address is checked, so it is published even if all
            // its addresses are dropped.
            auto& link = links[index];
            if (auto text = addressText(family, entry[2])) link.servers.push_back(*text);
        }
        for (const auto& entry : *domains) {
            if (!entry.is_array() || entry.size() != 3) return std::nullopt;
            auto index = json::integer<int>(entry[0]);
            auto name = json::string(entry[1]);
            bool routingOnly = json::boolean(entry[2]);
            auto& link = links[index];
            // The root routing domain ("~.") takes every name: the empty match domain.
            if (routingOnly)
                link.match.push_back(name == "." ? std::string() : name);
            else
                link.search.push_back(name);
        }
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }

    DynamicStore::Entries entries;
    for (const auto& [index, link] : links) {
        std::string id;
        // Index 0 is not an interface but resolved's global settings, so no name is looked up for
        // it.
        if (index == 0) {
            id = "Global";
        } else {
            auto name = interfaceName(index);
            // An interface that is gone or unknown still gets a key of its own: index 42 becomes
            // "link42".
            id = name.empty() ? "link" + std::to_string(index) : name;
            // Both conditions are needed: tun3 with the routing-only domain corp.example becomes
            // "OrvenaVPN-tun3", while eth1 with such a domain stays "eth1", and so does a tunnel
            // without one.
            if (!link.match.empty() && interfaceInClass(name, platform().foreignTunnelInterfaces))
                id = std::string(DynamicStore::corporateServicePrefix) + id;
        }
        entries.emplace(serviceKey(id), dnsEntity(link.servers, link.search, link.match));
    }
    return entries;
}

// Tries the path first and the content second, because resolv.conf may be a plain file that names
// the stub listener without being a link into resolved's folder.
bool usesResolved(const std::string& resolvConfPath, const std::string& resolvedDir) {
    std::error_code targetError, dirError;
    auto target = std::filesystem::weakly_canonical(resolvConfPath, targetError);
    auto dir = std::filesystem::weakly_canonical(resolvedDir, dirError);
    if (!targetError && !dirError) {
        auto rel = target.lexically_relative(dir);
        // A target inside the folder gives a relative path such as "stub-resolv.conf"; one outside
        // begins with "..", and "." is the folder itself.
        if (!rel.empty() && *rel.begin() != ".." && rel != ".") return true;
    }
    auto text = readConfig(resolvConfPath);
    if (!text) return false;
    for (const auto& w : lineWords(*text)) {
        if (w.size() >= 2 && w[0] == "nameserver" && (w[1] == "127.0.0.53" || w[1] == "127.0.0.54")) return true;
    }
    return false;
}

}  // namespace dynamicstore

// The client name is not used. A fixture that is configured but unreadable or malformed gives null
// and does not fall back to the live system.
std::unique_ptr<DynamicStore> DynamicStore::open(const std::string&) {
    const auto& fixture = platform().dynamicStoreFixture;
    if (fixture.empty()) return std::make_unique<SystemDynamicStore>();
    auto text = readConfig(fixture);
    if (!text) return nullptr;
    try {
        return FixtureDynamicStore::fromJson(*text);
    } catch (const json::DecodeError&) {
        return nullptr;
    }
}

FixtureDynamicStore::FixtureDynamicStore(std::optional<Entries> entries) : entries_(std::move(entries)) {}

std::unique_ptr<FixtureDynamicStore> FixtureDynamicStore::fromJson(const std::string& text) {
    auto document = json::parse(text);
    // A null document makes a working session whose queries give nothing, unlike "{}", whose
    // queries give an empty map.
    if (document.is_null()) return std::make_unique<FixtureDynamicStore>(std::nullopt);
    Entries entries;
    for (const auto& [key, value] : json::object(document).items()) entries.emplace(key, value);
    return std::make_unique<FixtureDynamicStore>(std::move(entries));
}

std::optional<DynamicStore::Entries> FixtureDynamicStore::copyMatching(const std::string& pattern) {
    if (!entries_) return std::nullopt;
    return matching(*entries_, pattern);
}

// There is room for one handler: a second call replaces both the patterns and the handler of the
// first.
bool FixtureDynamicStore::setNotificationKeys(const std::vector<std::string>& patterns, ChangeHandler handler) {
    patterns_ = patterns;
    handler_ = std::move(handler);
    return true;
}

// The value is stored before the handler runs, so a handler that queries the store sees the new
// state. The handler runs within this call.
void FixtureDynamicStore::set(const std::string& key, json::Value value) {
    if (!entries_) entries_.emplace();
    (*entries_)[key] = std::move(value);
    if (!handler_) return;
    for (const auto& pattern : patterns_) {
        // Only the key matters for the match, so a null value stands in. A pattern that does not
        // compile is passed over.
        auto hit = matching({{key, json::Value()}}, pattern);
        if (hit && !hit->empty()) {
            handler_({key});
            // Stops at the first hit, so one set() notifies once even when several patterns match
            // the key.
            return;
        }
    }
}

std::optional<DynamicStore::Entries> SystemDynamicStore::copyMatching(const std::string& pattern) {
    const auto& table = platform();
    // resolv.conf must be readable even when resolved supplies the entries; without it the query
    // gives nothing.
    auto conf = readConfig(table.resolvConf);
    if (!conf) return std::nullopt;
    if (!dynamicstore::usesResolved(table.resolvConf, table.resolvedRuntimeDir))
        return matching(dynamicstore::fromResolvConf(*conf), pattern);

    auto property = [&](const char* name) {
        return commandOutput(table.busctl,
                             {"--system", "--json=short", "get-property", "org.freedesktop.resolve1",
                              "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", name},
                             CommandLimits{std::chrono::milliseconds(5000), maxConfigBytes});
    };
    auto entries = dynamicstore::fromResolved(property("DNS"), property("Domains"), resolvedInterfaceName);
    // When busctl gives no usable print, the query fails. Falling back to resolv.conf here would
    // publish the local stub address as if it were the network's server.
    if (!entries) return std::nullopt;
    return matching(*entries, pattern);
}

// Neither the patterns nor the handler are kept.
bool SystemDynamicStore::setNotificationKeys(const std::vector<std::string>&, ChangeHandler) { return false; }

}  // namespace velmor
