/*
 * Turns the preferences into one JSON object and back. encode and decode only add the text step
 * around toJson and fromJson, so the key names in those two have to stay in step. A field that
 * toJson may leave out must be read as optional, or a saved document would not load again.
 */
#include "Model/Preferences.h"

#include <QUrl>
#include <QUuid>

namespace velmor {

// The first 16 of 32 digits are kept. The thirteenth is the UUID's version digit, so 60 of the 64
// bits are random.
std::string Preferences::newDeviceId() {
    // Id128 is the canonical form without hyphens, already lower case.
    return QUuid::createUuid().toString(QUuid::Id128).left(16).toStdString();
}

json::Ordered Preferences::toJson() const {
    json::Ordered out = json::Ordered::object();
    if (subscription) out["subscription"] = *subscription;
    if (selected) out["selected"] = *selected;
    // Presence is tested, not size: an empty list is written as [] and reads back as empty, not as
    // absent.
    if (protectedServers) {
        json::Ordered list = json::Ordered::array();
        for (const auto& server : *protectedServers) list.push_back(server.toJson());
        out["protectedServers"] = std::move(list);
    }
    out["proxy"] = proxy;
    out["auto"] = auto_;
    if (trafficRules) {
        json::Ordered list = json::Ordered::array();
        for (const auto& rule : *trafficRules) list.push_back(rule.toJson());
        out["trafficRules"] = std::move(list);
    }
    if (localNetworks) {
        json::Ordered list = json::Ordered::array();
        for (const auto& network : *localNetworks) list.push_back(network.toJson());
        out["localNetworks"] = std::move(list);
    }
    out["hardware"] = hardware;
    return out;
}

std::string Preferences::encode() const { return json::write(toJson()); }

namespace {

std::string link(const json::Value& value) {
    std::string text = json::string(value);
    // Runs inside decoding, so one malformed link refuses the whole document.
    if (!Preferences::isLink(text)) throw json::DecodeError("the subscription is not a link");
    return text;
}

}  // namespace

bool Preferences::isLink(std::string_view text) {
    if (text.empty()) return false;
    // StrictMode reports malformed text instead of repairing it as QUrl's tolerant default does.
    return QUrl(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode).isValid();
}

Preferences Preferences::fromJson(const json::Value& value) {
    json::Object o(value);
    // The fresh device id made here never survives: hardware is required below, so it is replaced
    // or the decoding throws.
    Preferences p;
    p.subscription = o.optional("subscription", link);
    p.selected = o.optionalString("selected");
    p.protectedServers = o.optional("protectedServers",
                                    [](const json::Value& v) { return json::arrayOf(v, Endpoint::fromJson); });
    p.proxy = o.boolean("proxy");
    p.auto_ = o.boolean("auto");
    p.trafficRules = o.optional("trafficRules",
                                [](const json::Value& v) { return json::arrayOf(v, TrafficRule::fromJson); });
    p.localNetworks = o.optional("localNetworks",
                                 [](const json::Value& v) { return json::arrayOf(v, LocalNetwork::fromJson); });
    p.hardware = o.string("hardware");
    return p;
}

Preferences Preferences::decode(std::string_view document) { return fromJson(json::parse(document)); }

}  // namespace velmor
