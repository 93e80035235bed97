#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Json.h"

namespace velmor {

// The physical exit: the interface of the default route and its IPv4 router.
struct Uplink {
    std::string device;
    std::string router;

    bool operator==(const Uplink&) const = default;

    json::Ordered toJson() const;
    static Uplink fromJson(const json::Value& value);
};

// How a corporate network is present.
enum class Work { none, office, split, managed, unknown };

std::string_view rawValue(Work work);
std::optional<Work> parseWork(std::string_view text);
json::Ordered toJson(Work work);
// Throws json::DecodeError for a non-string or a text that names no case.
Work workFromJson(const json::Value& value);

// What the routing table says. Routes{} is the empty table.
struct Routes {
    std::optional<Uplink> uplink;
    // Another tunnel takes all traffic.
    bool fullTunnel = false;
    // Every prefix another tunnel carries (the work routes), as address/length text.
    std::set<std::string> work;
    // The same prefixes by the tunnel interface that carries them.
    std::map<std::string, std::set<std::string>> workRoutes;
    // IPv4 networks reached directly on an interface.
    std::set<std::string> attached;
    bool foreignTunnel = false;
    // The own tunnel cannot be told apart from another interface.
    bool interfaceConflict = false;

    bool operator==(const Routes&) const = default;
};

// The observed network at one moment. Built in field order:
// Network{routes, work, dns, domains, source} with routerIdentity defaulting to "".
struct Network {
    Routes routes;
    Work work = Work::none;
    // DNS servers published by the network services, the own tunnel's excluded.
    std::set<std::string> dns;
    std::set<std::string> domains;
    // IPv4 address of the uplink device; empty when unknown.
    std::string source;
    // Hardware address of the default router; empty when unknown.
    std::string routerIdentity = "";

    bool operator==(const Network&) const = default;

    // The own tunnel device: 198.18.42.1/30 and fdfe:dead:beef:42::1/126; the peers .2 and ::2
    // are its DNS server.
    static constexpr std::string_view tun4 = "198.18.42.1";
    static constexpr std::string_view tun6 = "fdfe:dead:beef:42::1";
    // Special-use ranges that never enter the tunnel, in a fixed order.
    static const std::vector<std::string>& local();

    // The user message saying why no tunnel may be built here; none when there is no reason.
    std::optional<std::string> conflict() const;
    // Whether a resolved server address may carry the tunnel on this network.
    bool permits(std::string_view address) const;
    // Whether the system resolver must keep answering name queries.
    bool systemDNS() const;

    // The chosen private prefixes that can really go through the tunnel here, in input order.
    std::vector<std::string> tunnelNetworks(const std::optional<std::vector<std::string>>& networks) const;
    // local() with the tunnelled IPv4 prefixes cut out.
    static std::vector<std::string> localExclusions(const std::vector<std::string>& tunneling);
    // Every prefix that bypasses the tunnel device, sorted as text, without duplicates.
    std::vector<std::string> exclusions(std::string_view endpoint,
                                        const std::vector<std::string>& tunneling = {}) const;
};

}  // namespace velmor
