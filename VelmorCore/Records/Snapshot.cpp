/*
 * Turns a Snapshot into an ordered JSON object and back. Both directions name the same thirteen
 * keys, so a new field has to be added to each of them as well as to the struct. The six plain
 * fields are written even at their defaults and are required on reading; the optional ones are
 * left out when empty and read back as empty.
 */
#include "Records/Snapshot.h"

namespace velmor {

json::Ordered Snapshot::toJson() const {
    // Keys come out in the order of these assignments, and the tests compare the written text
    // exactly.
    json::Ordered out = json::Ordered::object();
    out["revision"] = revision;
    out["mode"] = std::string(rawValue(mode));
    out["protection"] = std::string(rawValue(protection));
    out["protectionFailed"] = protectionFailed;
    if (serverID) out["serverID"] = *serverID;
    if (since) out["since"] = *since;
    if (uplink) out["uplink"] = uplink->toJson();
    out["work"] = std::string(rawValue(work));
    out["hasGateway"] = hasGateway;
    if (reason) out["reason"] = *reason;
    if (latency) out["latency"] = *latency;
    if (rulesPort) out["rulesPort"] = *rulesPort;
    // An empty list counts as present and is written as [], which keeps it apart from no list.
    if (tunnelNetworks) out["tunnelNetworks"] = *tunnelNetworks;
    return out;
}

Snapshot Snapshot::fromJson(const json::Value& value) {
    json::Object o(value);
    Snapshot s;
    s.revision = o.integer<std::uint64_t>("revision");
    s.mode = modeFromJson(o.at("mode"));
    s.protection = protectionModeFromJson(o.at("protection"));
    s.protectionFailed = o.boolean("protectionFailed");
    s.serverID = o.optionalString("serverID");
    s.since = o.optional("since", json::date);
    s.uplink = o.optional("uplink", Uplink::fromJson);
    s.work = workFromJson(o.at("work"));
    s.hasGateway = o.boolean("hasGateway");
    s.reason = o.optionalString("reason");
    s.latency = o.optionalInteger<std::int64_t>("latency");
    s.rulesPort = o.optionalInteger<std::int64_t>("rulesPort");
    s.tunnelNetworks = o.optionalStrings("tunnelNetworks");
    return s;
}

}  // namespace velmor
