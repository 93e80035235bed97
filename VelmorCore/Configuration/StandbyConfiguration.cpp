/*
 * Builds the document that runs while the tunnel is down. Mode and network are checked first, then
 * prefixes and rules are validated, and the policy becomes route rules with its tunnel rules
 * rewritten as rejects. The same policy rules, unchanged, go to protectedDNS, which makes its own
 * DNS version of them. Rule order decides the outcome, and a catch-all closes both lists.
 */
#include "Configuration/StandbyConfiguration.h"

#include <set>

#include "Configuration/NetworkDns.h"
#include "Configuration/SingBoxDocument.h"
#include "Network/LocalNetwork.h"
#include "Rules/TrafficRule.h"
#include "Support/Failure.h"

namespace velmor {

using namespace singbox;

std::string standby(const Protection& policy, const Network& network, const std::filesystem::path& directory) {
    if (policy.mode != ProtectionMode::smart) throw Failure::protection;
    if (network.conflict()) throw Failure::protection;
    if (!network.routes.uplink) throw Failure::protection;
    const std::string& device = network.routes.uplink->device;

    LocalNetwork::validatePrefixes(policy.networks);
    TrafficRule::validate(policy.rules);
    const auto traffic = TrafficRule::policy(policy.rules, directory);

    auto rules = json::Value::array();
    // The networks that belong to the tunnel stay unreachable without it.
    if (!policy.networks.empty()) rules.push_back({{"ip_cidr", policy.networks}, {"action", "reject"}});
    // Comes after the policy's networks, so a DNS query to a server inside them is refused and not
    // hijacked.
    rules.push_back({{"port", 53}, {"action", "hijack-dns"}});
    rules.push_back(sniffRule());
    // Names of connections opened by address are known only once the sniff rule has run, so the
    // name rules follow it.
    rules.push_back(rejectSuffixes(internalNames(network)));
    rules.push_back(rejectSingleLabels());
    // The first policy rule is its private-address rule; the local ranges bypass the tun anyway.
    for (std::size_t i = 1; i < traffic.rules.size(); ++i) {
        // Works on a copy: protectedDNS below needs traffic.rules with its outbounds intact.
        auto rule = traffic.rules[i];
        if (auto it = rule.find("outbound"); it != rule.end() && *it == json::Value(personalTag)) {
            rule.erase(it);
            rule["action"] = "reject";
        }
        rules.push_back(std::move(rule));
    }
    rules.push_back(rejectAll());

    // A set, because a work route may equal a local range; it also gives the list a stable order.
    std::set<std::string> excluded;
    for (auto& prefix : Network::localExclusions(network.tunnelNetworks(policy.networks))) excluded.insert(prefix);
    excluded.insert(network.routes.work.begin(), network.routes.work.end());

    json::Value document = {
        {"log", {{"disabled", true}}},
        {"inbounds", json::Value::array({tunInbound("native", {excluded.begin(), excluded.end()})})},
        {"outbounds", json::Value::array({{{"type", "direct"},
                                           {"tag", directTag},
                                           {"bind_interface", device},
                                           {"domain_resolver", outsideServer}}})},
        // No final outbound: the catch-all rule ends every match.
        {"route", {{"rules", std::move(rules)}, {"rule_set", traffic.sets}}},
        {"dns", protectedDNS(network, traffic.rules, false, device)},
    };
    return write(document);
}

}  // namespace velmor
