/*
 * Lists the names that must stay local and turns the traffic policy's route rules into DNS rules.
 * The armed tunnel calls protectedDNS with online true, the standby with online false. The rules
 * open with rejects for local and single-label names, then follow the route rules in their order,
 * trading each outbound for a DNS server or a refusal.
 */
#include "Configuration/NetworkDns.h"

#include "Configuration/SingBoxDocument.h"
#include "Rules/TrafficRule.h"

namespace velmor {
namespace {

// The rule set of the "ru-ip" list: addresses, which mean nothing to a name query.
constexpr std::string_view addressListTag = "velmor-ru-ip";

bool isText(const json::Value& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool onlyAddressList(const json::Value& rule) {
    auto it = rule.find("rule_set");
    return it != rule.end() && it->is_array() && it->size() == 1 && isText((*it)[0], addressListTag);
}

}  // namespace

std::vector<std::string> internalNames(const Network& network) {
    std::vector<std::string> names = {"local", "localhost", "home.arpa", "in-addr.arpa", "ip6.arpa"};
    // The set is already in plain text order.
    for (const auto& domain : network.domains)
        if (domainLabelsValid(domain)) names.push_back(domain);
    return names;
}

json::Value protectedDNS(const Network& network, const std::vector<json::Value>& routeRules, bool online,
                         std::string_view device) {
    auto servers = json::Value::array();
    servers.push_back({{"type", "udp"},
                       {"tag", singbox::outsideServer},
                       {"server", singbox::publicResolver},
                       {"bind_interface", device}});
    if (online)
        servers.push_back({{"type", "udp"},
                           {"tag", singbox::publicServer},
                           {"server", singbox::publicResolver},
                           {"detour", singbox::personalTag}});

    auto rules = json::Value::array({singbox::rejectSuffixes(internalNames(network)), singbox::rejectSingleLabels()});
    // The first route rule is the policy's private-address rule.
    for (std::size_t i = 1; i < routeRules.size(); ++i) {
        auto rule = routeRules[i];
        // Address conditions cannot match a query by name. A set rule is dropped only when the
        // address list is its sole set: ["velmor-ru-ip","velmor-ru"] stays.
        if (!rule.is_object() || rule.contains("ip_cidr") || onlyAddressList(rule)) continue;
        json::Value outbound;
        if (auto it = rule.find("outbound"); it != rule.end()) {
            // A DNS rule names a server, not an outbound, so the field is copied for the choice
            // below before the erase destroys it.
            outbound = *it;
            rule.erase(it);
        }
        // A rule without an outbound, such as a block rule, leaves this value null and ends in the
        // reject, as does a tunnel rule while offline.
        if (isText(outbound, singbox::directTag))
            rule["server"] = singbox::outsideServer;
        else if (online && isText(outbound, singbox::personalTag))
            rule["server"] = singbox::publicServer;
        else
            rule["action"] = "reject";
        rules.push_back(std::move(rule));
    }

    json::Value section = {{"servers", std::move(servers)}};
    if (online) {
        section["final"] = singbox::publicServer;
    } else {
        // Offline the catch-all goes last, so names that matched nothing are refused before the
        // final server is considered.
        rules.push_back(singbox::rejectAll());
        section["final"] = singbox::outsideServer;
    }
    section["rules"] = std::move(rules);
    return section;
}

}  // namespace velmor
