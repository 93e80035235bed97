/*
 * Builds the sing-box document for a running tunnel in one of two shapes: a local proxy alone, or
 * a tun inbound for the whole machine beside that proxy. Network checks come first, then the route
 * rules are assembled, the traffic policy is appended, and the DNS section may be replaced for the
 * kill switch. Rules match from the top, so the places where they are inserted matter as much as
 * their content. What matches nothing goes to the tunnel.
 */
#include "Configuration/TunnelConfiguration.h"

#include <utility>

#include "Configuration/NetworkDns.h"
#include "Configuration/SingBoxDocument.h"
#include "Network/LocalNetwork.h"
#include "Rules/RulesServer.h"
#include "Rules/TrafficRule.h"
#include "Support/Failure.h"

namespace velmor {
namespace {

using namespace singbox;

json::Value systemResolverOnly() {
    return {{"servers", json::Value::array({{{"type", "local"}, {"tag", systemServer}}})}};
}

}  // namespace

std::string configuration(const Plan& plan, const Network& network, std::string_view address, std::uint16_t port,
                          const std::filesystem::path& rulesDirectory, bool armed) {
    if (network.conflict()) throw Failure::path;
    if (!network.routes.uplink) throw Failure::path;
    if (!network.permits(address)) throw Failure::path;
    LocalNetwork::validatePrefixes(plan.localNetworks.value_or(std::vector<std::string>{}));

    const bool proxy = plan.proxy;
    const bool systemDNS = network.systemDNS();
    const std::string& device = network.routes.uplink->device;
    const auto tunnelled = network.tunnelNetworks(plan.localNetworks);
    const auto excluded = network.exclusions(address, tunnelled);
    auto personal = plan.endpoint.outbound(address, device);

    json::Value document = {{"log", {{"disabled", true}}}};
    auto inbounds = json::Value::array({{
        {"type", "mixed"},
        {"tag", localTag},
        {"listen", "127.0.0.1"},
        {"listen_port", port},
        {"set_system_proxy", false},
    }});
    auto outbounds = json::Value::array({std::move(personal)});
    const auto names = internalNames(network);
    const auto singleLabels = json::Value::array({singleLabel});

    auto rules = json::Value::array();
    if (proxy) {
        document["dns"] = systemResolverOnly();
        outbounds.push_back({{"type", "direct"}, {"tag", systemTag}, {"domain_resolver", systemServer}});
        rules.push_back({{"domain_suffix", names}, {"outbound", systemTag}});
        rules.push_back({{"domain_regex", singleLabels}, {"outbound", systemTag}});
        rules.push_back({{"ip_cidr", excluded}, {"outbound", systemTag}});
    } else {
        // With the system resolver in charge the tun leaves DNS alone, and no "dns" section is
        // written unless policy rules need one below.
        inbounds.push_back(tunInbound(systemDNS ? "disabled" : "native", excluded));
        if (!systemDNS) {
            document["dns"] = {
                {"servers", json::Value::array({{{"type", "udp"},
                                                 {"tag", publicServer},
                                                 {"server", publicResolver},
                                                 {"detour", personalTag}}})},
                {"final", publicServer},
                {"rules", json::Value::array({rejectSuffixes(names), rejectSingleLabels()})},
            };
            rules.push_back({{"inbound", json::Value::array({tunTag})}, {"port", 53}, {"action", "hijack-dns"}});
        }
    }
    // Each insert goes to the front, so the download rule added next ends up first and this one
    // second. Standing before hijack-dns, it lets a query to a DNS server inside a tunnelled
    // network reach that server.
    if (!tunnelled.empty())
        rules.insert(rules.begin(), json::Value{{"ip_cidr", tunnelled}, {"outbound", personalTag}});
    // Rule downloads through the local proxy always leave through the tunnel.
    rules.insert(rules.begin(), json::Value{{"inbound", json::Value::array({localTag})},
                                            {"domain", json::Value::array({rulesHost})},
                                            {"port", 443},
                                            {"network", "tcp"},
                                            {"outbound", personalTag}});

    auto policy = TrafficRule::policy(plan.trafficRules.value_or(std::vector<TrafficRule>{}), rulesDirectory);
    json::Value route = {{"final", personalTag}};
    if (!policy.rules.empty()) {
        // In whole-machine mode the proxy's traffic leaves here for the tunnel, before the policy
        // rules can send it elsewhere. In proxy mode that traffic is what the policy is for, so
        // the rule is left out.
        if (!proxy) rules.push_back({{"inbound", json::Value::array({localTag})}, {"outbound", personalTag}});
        rules.push_back(sniffRule());
        if (!proxy) {
            // The direct outbound below names "system" as its resolver, so that server must exist
            // even though the tun does not handle DNS.
            if (systemDNS) document["dns"] = systemResolverOnly();
            rules.push_back(rejectSuffixes(names));
            rules.push_back(rejectSingleLabels());
        }
        // Binding to the uplink keeps direct traffic out of the tun's automatic routes. The
        // resolver must be a server of the chosen DNS section: "system" for the proxy or a
        // system-resolver network, "public" otherwise.
        outbounds.push_back({{"type", "direct"},
                             {"tag", directTag},
                             {"bind_interface", device},
                             {"domain_resolver", proxy || systemDNS ? systemServer : publicServer}});
        if (!policy.sets.empty()) route["rule_set"] = policy.sets;
        for (const auto& rule : policy.rules) rules.push_back(rule);
    }
    // Runs after the policy step because it replaces the DNS section written above and needs the
    // policy's rules. With online true it still defines "public", so the direct outbound's
    // resolver stays valid.
    if (armed && !proxy && !systemDNS) document["dns"] = protectedDNS(network, policy.rules, true, device);

    route["rules"] = std::move(rules);
    document["inbounds"] = std::move(inbounds);
    document["outbounds"] = std::move(outbounds);
    document["route"] = std::move(route);
    return write(document);
}

}  // namespace velmor
