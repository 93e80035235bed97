#pragma once

// One proxy server offered by a subscription.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Json.h"

namespace velmor {

// A plain value: build it, validate() it, then treat it as constant. Records decoded from JSON
// or built field by field are trusted only after validate().
struct Endpoint {
    std::string name;
    // Host name or IP address, without brackets. It may begin with "-": whoever hands it to a
    // command must put it after "--" or in a position that is never read as an option.
    std::string host;
    std::int64_t port = 0;
    // sing-box outbound type: "vless", "vmess", "shadowsocks", "trojan" or "hysteria2".
    std::string type;
    // Credentials and options, keys limited to fields.
    std::map<std::string, std::string> properties;
    bool tls = false;
    std::optional<std::string> sni;
    std::optional<std::string> fingerprint;
    // Keys limited to "public_key" and "short_id".
    std::optional<std::map<std::string, std::string>> reality;
    // Present exactly when the transport is WebSocket.
    std::optional<std::string> wsPath;
    std::optional<std::string> wsHost;
    std::optional<std::vector<std::string>> alpn;

    // The outbound keys copied into properties, and the only keys validate() accepts there.
    static const std::vector<std::string>& fields();

    // 24 lowercase hexadecimal digits over type, host, port, sni, wsPath and wsHost; name,
    // credentials and the other TLS settings do not enter it.
    std::string id() const;
    // The bytes id() spells out, for callers that compare many ids.
    using IdBytes = std::array<std::uint8_t, 12>;
    IdBytes idBytes() const;

    // Throws Failure::invalid on the first rule broken.
    void validate() const;

    // Builds a validated record from a sing-box outbound object. Throws Failure::invalid.
    static Endpoint fromOutbound(const json::Value& outbound);
    // What fromOutbound makes of an outbound's "tag" (the name) and "server" (the host), for
    // callers that fill a record without building the outbound first.
    static std::string nameFromTag(std::string_view tag);
    // The same, reusing the tag's own storage when the name is the tag unchanged.
    static std::string nameFromTag(std::string&& tag);
    static std::string hostFromServer(std::string_view server);

    // The sing-box outbound tagged "personal" that connects to `address` through `device`.
    // Validates first; throws Failure::invalid.
    json::Value outbound(std::string_view address, std::string_view device) const;

    // Record coding; decoding checks types only, never the rules of validate().
    json::Ordered toJson() const;
    static Endpoint fromJson(const json::Value& value);

    bool operator==(const Endpoint&) const = default;
};

}  // namespace velmor
