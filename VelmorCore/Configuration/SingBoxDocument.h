#pragma once

// What the tunnel and the standby configurations share: the tags that tie a document's
// sections together, the fixed values, and the one way a document is written.

#include <string>
#include <string_view>
#include <vector>

#include "Support/Json.h"

namespace velmor::singbox {

// Inbounds.
inline constexpr std::string_view localTag = "local";
inline constexpr std::string_view tunTag = "mac";
// Outbounds.
inline constexpr std::string_view personalTag = "personal";
inline constexpr std::string_view systemTag = "system";
inline constexpr std::string_view directTag = "velmor-direct";
// DNS servers ("system" names the system resolver there).
inline constexpr std::string_view systemServer = "system";
inline constexpr std::string_view publicServer = "public";
inline constexpr std::string_view outsideServer = "outside";

inline constexpr std::string_view publicResolver = "1.1.1.1";
// Names without an inner dot, with or without a trailing dot.
inline constexpr std::string_view singleLabel = "^[^.]+[.]?$";

// The tun inbound: our own addresses, automatic routes, and the ranges that bypass it.
json::Value tunInbound(std::string_view dnsMode, const std::vector<std::string>& excluded);
// Sniffs http, tls and quic so that domain rules see the names of connections by address.
json::Value sniffRule();
// {"domain_suffix": names, "action": "reject"} and {"domain_regex": [singleLabel], ...}.
json::Value rejectSuffixes(const std::vector<std::string>& names);
json::Value rejectSingleLabels();
json::Value rejectAll();

// Compact, keys of every object sorted (json::Value sorts them), "/" written as it is.
// Throws json::EncodeError.
std::string write(const json::Value& document);

}  // namespace velmor::singbox
