/*
 * Gives the uplink and the work kind their stored form, and answers from one network snapshot
 * whether a tunnel may be built, which server addresses may carry it and who resolves names. The
 * answers read only the snapshot's fields and the fixed local ranges, so they change nothing and
 * can be asked in any order.
 */
#include "Network/Network.h"

#include <array>

#include "Network/Address.h"

namespace velmor {
namespace {

// Must stay in the declaration order of Work, because each case finds its text by position.
constexpr std::array<std::string_view, 5> workNames = {"none", "office", "split", "managed", "unknown"};

}  // namespace

json::Ordered Uplink::toJson() const {
    json::Ordered out = json::Ordered::object();
    out["device"] = device;
    out["router"] = router;
    return out;
}

Uplink Uplink::fromJson(const json::Value& value) {
    json::Object object(value);
    return Uplink{object.string("device"), object.string("router")};
}

std::string_view rawValue(Work work) { return json::rawText(workNames, work); }

std::optional<Work> parseWork(std::string_view text) { return json::caseOfRawText<Work>(workNames, text); }

json::Ordered toJson(Work work) { return json::Ordered(std::string(rawValue(work))); }

Work workFromJson(const json::Value& value) { return json::caseFromJson<Work>(workNames, value, "work kind"); }

const std::vector<std::string>& Network::local() {
    static const std::vector<std::string> prefixes = {
        "0.0.0.0/8",   "10.0.0.0/8",  "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
        "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "::1/128",
        "fc00::/7",    "fe80::/10",   "ff00::/8",
    };
    return prefixes;
}

std::optional<std::string> Network::conflict() const {
    const std::string separation = "Не удалось разделить рабочие и личные маршруты.";
    if (routes.fullTunnel) return "Весь трафик направлен через другой VPN.";
    if (!routes.uplink || source.empty()) return "Нет подтверждённого выхода через Wi-Fi или Ethernet.";
    // Tested before the work kind, so a conflict is reported even when that kind would allow a
    // tunnel.
    if (routes.interfaceConflict) return separation;
    switch (work) {
        case Work::none: return std::nullopt;
        case Work::unknown: return separation;
        case Work::office:
        case Work::split:
        // These three kinds need a work DNS server, so they go on to the check below.
        case Work::managed: break;
    }
    if (!dns.empty()) return std::nullopt;
    return "Рабочий DNS недоступен.";
}

bool Network::permits(std::string_view address) const {
    // Host names and address/length text stop here, so the checks below see only literal
    // addresses.
    if (!ipBytes(address)) return false;
    for (const auto& prefix : local())
        if (containsIP(prefix, address)) return false;
    for (const auto& prefix : routes.work)
        if (containsIP(prefix, address)) return false;
    if (dns.count(std::string(address))) return false;
    // The tunnel's own /30 spans .0 to .3; the other two prefixes hold IPv4 addresses written as
    // IPv6, which would otherwise slip past the IPv4 ranges.
    for (std::string_view prefix : {"198.18.42.0/30", "::/96", "::ffff:0:0/96"})
        if (containsIP(prefix, address)) return false;
    return true;
}

bool Network::systemDNS() const {
    return work == Work::office || work == Work::managed || work == Work::unknown;
}

}  // namespace velmor
