/*
 * Builds JSON fragments for sing-box documents and renders a finished document as text. The
 * functions keep no state and return fresh values; the tunnel's name comes from the platform table
 * on each call.
 */
#include "Configuration/SingBoxDocument.h"

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Network/Network.h"

namespace velmor::singbox {

json::Value tunInbound(std::string_view dnsMode, const std::vector<std::string>& excluded) {
    return {
        {"type", "tun"},
        {"tag", tunTag},
        // The service finds its tunnel by this name; left alone, sing-box would pick tun0.
        {"interface_name", platform().ownTunnelName},
        {"address", {std::string(Network::tun4) + "/30", std::string(Network::tun6) + "/126"}},
        {"auto_route", true},
        {"stack", "mixed"},
        {"mtu", 1400},
        {"dns_mode", dnsMode},
        {"route_exclude_address", excluded},
    };
}

json::Value sniffRule() {
    return {{"action", "sniff"}, {"sniffer", {"http", "tls", "quic"}}, {"timeout", "1s"}};
}

// The names go in unchecked, so a caller has to drop empty or malformed suffixes first.
json::Value rejectSuffixes(const std::vector<std::string>& names) {
    return {{"domain_suffix", names}, {"action", "reject"}};
}

// The explicit array keeps the field a list although it holds one pattern.
json::Value rejectSingleLabels() {
    return {{"domain_regex", json::Value::array({singleLabel})}, {"action", "reject"}};
}

// Without a match field the rule takes whatever reaches it, so it belongs last.
json::Value rejectAll() { return {{"action", "reject"}}; }

std::string write(const json::Value& document) { return json::write(document, false); }

}  // namespace velmor::singbox
