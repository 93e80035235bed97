/*
 * Moves a Plan to and from JSON and builds a Protection from one. An absent optional gets no key
 * when written, and the JSON side checks form only; prefixes and rules are validated when the
 * Protection is constructed.
 */
#include "Records/Plan.h"

#include "Network/LocalNetwork.h"
#include "Protection/Protection.h"
#include "Support/Failure.h"

namespace velmor {

json::Ordered Plan::toJson() const {
    json::Ordered out = json::Ordered::object();
    out["endpoint"] = endpoint.toJson();
    out["proxy"] = proxy;
    out["auto"] = auto_;
    // Tests presence, not size: an empty key is still written, so it reads back as empty rather
    // than absent.
    if (gatewayKey) out["gatewayKey"] = json::base64Encode(*gatewayKey);
    if (trafficRules) {
        json::Ordered rules = json::Ordered::array();
        for (const auto& rule : *trafficRules) rules.push_back(rule.toJson());
        out["trafficRules"] = std::move(rules);
    }
    if (localNetworks) out["localNetworks"] = *localNetworks;
    return out;
}

Plan Plan::fromJson(const json::Value& value) {
    json::Object o(value);
    return Plan{
        .endpoint = Endpoint::fromJson(o.at("endpoint")),
        .proxy = o.boolean("proxy"),
        .auto_ = o.boolean("auto"),
        .gatewayKey = o.optional("gatewayKey", json::bytes),
        .trafficRules = o.optional("trafficRules",
                                   [](const json::Value& v) { return json::arrayOf(v, TrafficRule::fromJson); }),
        .localNetworks = o.optionalStrings("localNetworks"),
    };
}

// Declared with the policy (Protection/Protection.h).
Protection::Protection(ProtectionMode mode, const Plan& plan) : mode(mode) {
    // Refused before any list is looked at, so a proxy plan fails even when its rules and networks
    // are valid.
    if (mode == ProtectionMode::off || plan.proxy) throw Failure::protection;
    // From here on absent and empty lists are the same.
    networks = plan.localNetworks.value_or(std::vector<std::string>{});
    rules = plan.trafficRules.value_or(std::vector<TrafficRule>{});
    LocalNetwork::validatePrefixes(networks);
    TrafficRule::validate(rules);
}

}  // namespace velmor
