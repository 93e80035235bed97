/*
 * Builds, checks and converts the kill-switch policy. Decoding looks at the JSON's form only, so a
 * decoded policy still has to pass validate(), which leaves networks and rules to their own types
 * and stops at the first failure.
 */
#include "Protection/Protection.h"

#include "Network/LocalNetwork.h"
#include "Support/Failure.h"

namespace velmor {

Protection::Protection(ProtectionMode mode, std::vector<TrafficRule> rules, std::vector<std::string> networks)
    : mode(mode), rules(std::move(rules)), networks(std::move(networks)) {}

const Protection& Protection::locked() {
    // Built on the first call and shared by later ones, so the returned reference stays valid.
    static const Protection policy(ProtectionMode::strict, {}, {});
    return policy;
}

void Protection::validate() const {
    if (mode == ProtectionMode::off) throw Failure::protection;
    LocalNetwork::validatePrefixes(networks);
    TrafficRule::validate(rules);
}

json::Ordered Protection::toJson() const {
    json::Ordered out = json::Ordered::object();
    out["mode"] = std::string(rawValue(mode));
    json::Ordered list = json::Ordered::array();
    for (const auto& rule : rules) list.push_back(rule.toJson());
    out["rules"] = std::move(list);
    out["networks"] = networks;
    return out;
}

Protection Protection::fromJson(const json::Value& value) {
    // Mode "off" decodes here; validate() is what refuses it.
    json::Object o(value);
    return Protection(protectionModeFromJson(o.at("mode")), json::arrayOf(o.at("rules"), TrafficRule::fromJson),
                      o.strings("networks"));
}

}  // namespace velmor
