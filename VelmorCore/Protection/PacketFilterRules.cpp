/*
 * Turns a protection policy and the network it applies to into the pf rule text of the anchor.
 * Input is checked before it is written, pass lines then mark permitted packets with the group's
 * tag, and quick block lines drop what lacks it. The pass lines are not quick, so a tag stays on
 * the packet while later lines are read, and the order of the lines decides the policy.
 */
#include <algorithm>

#include "Network/Address.h"
#include "Network/LocalNetwork.h"
#include "Network/Network.h"
#include "Protection/PacketFilter.h"
#include "Protection/Protection.h"
#include "Protection/TunnelGroup.h"
#include "Support/Failure.h"
#include "Rules/TrafficRule.h"

namespace velmor {

namespace {

// One of the prefixes followed by one to five ASCII digits, nothing else.
bool numberedName(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    for (auto prefix : prefixes) {
        if (!name.starts_with(prefix)) continue;
        auto digits = name.substr(prefix.size());
        return !digits.empty() && digits.size() <= 5 &&
               std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return false;
}

}  // namespace

std::string PacketFilter::rules(const Protection& protection, const Network& network,
                                const std::optional<std::string>& tunnel, std::uint32_t group,
                                const std::vector<std::string>& workPeers) {
    if (protection.mode == ProtectionMode::off) throw Failure::protection;
    LocalNetwork::validatePrefixes(protection.networks);
    // The traffic rules are only checked here; none of them becomes a line of the anchor.
    TrafficRule::validate(protection.rules);
    if (group < TunnelGroup::lowest) throw Failure::protection;
    if (tunnel && !numberedName(*tunnel, {"utun"})) throw Failure::protection;

    const std::string tag = std::string(tagPrefix) + std::to_string(group);
    std::vector<std::string> lines;
    // With no state kept, pf reads the rules again for later packets of a connection, so "flags
    // any" has to match those too and not just the opening SYN.
    auto pass = [&](const std::string& body) { lines.push_back("pass out " + body + " no state tag " + tag); };

    pass("on lo0 all");
    pass("inet proto udp from any port 68 to any port 67");
    pass("inet6 proto udp from any port 546 to any port 547");
    pass("inet6 proto ipv6-icmp all icmp6-type { 133, 135, 136 }");
    pass("proto { tcp, udp } all user 0 group " + std::to_string(group) + " flags any");
    if (tunnel)
        pass("on " + *tunnel + " from { " + std::string(Network::tun4) + ", " + std::string(Network::tun6) +
             " } to any flags any");
    for (const auto& [interface, routes] : network.routes.workRoutes) {
        if (!numberedName(interface, {"utun", "ipsec", "ppp"})) throw Failure::protection;
        for (const auto& route : routes) {
            // Only a route in its canonical spelling says exactly what pf will let through.
            if (routePrefix(route) != route) throw Failure::protection;
            pass("on " + interface + " from any to " + route + " flags any");
        }
    }
    auto peers = workPeers;
    std::sort(peers.begin(), peers.end());
    for (const auto& peer : peers) {
        if (!ipBytes(peer)) throw Failure::protection;
        pass("proto { tcp, udp } from any to " + peer + " user 0 flags any");
    }
    lines.push_back("block drop out quick proto { tcp, udp } from any to any port { 53, 853 } ! tagged " + tag);
    for (const auto& protectedNetwork : protection.networks)
        lines.push_back("block drop out quick from any to " + protectedNetwork + " ! tagged " + tag);
    for (const auto& range : Network::local())
        if (range != "0.0.0.0/8" && range != "240.0.0.0/4") pass("from any to " + range + " flags any");
    lines.push_back("block drop out quick all ! tagged " + tag);

    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

}  // namespace velmor
