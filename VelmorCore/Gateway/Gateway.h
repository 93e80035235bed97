#pragma once

// Presence check of the home gateway: the router of the home network proves, with an HMAC over
// a fresh nonce keyed by a key both ends derive from the subscription link, that it belongs to
// the same subscription. Nothing here throws or logs; every failure is "no key" or false.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {
struct Uplink;
}

namespace velmor::Gateway {

using Bytes = std::vector<std::uint8_t>;

// Hashed in front of the normalised link; the gateway uses the same 28 characters.
inline constexpr std::string_view keyLabel = "velmor-gateway-presence-key\n";
static_assert(keyLabel.size() == 28);

inline constexpr int port = 3456;
// Largest reply body read from the gateway.
inline constexpr std::size_t maxReplyBytes = 8192;

// The 32-byte presence key of a subscription link, or nothing when the link carries no token of
// at least 16 characters (last path segment or credential query value) or cannot be split.
//
// The link is normalised before hashing: the fragment is dropped and the query items are sorted
// stably by their percent-decoded names (plain byte order); each item is written back exactly as
// it stands in the link, escapes untouched. Everything before the query stays as written.
[[nodiscard]] std::optional<Bytes> key(std::string_view link);

// Whether a genuine gateway answers on the uplink's router (a private IPv4 address) on port 3456.
// Blocks while curl runs (about 2 seconds at most).
[[nodiscard]] bool probe(const Uplink& uplink, std::span<const std::uint8_t> key);

// Checks one presence reply against the nonce and the key.
[[nodiscard]] bool verify(std::span<const std::uint8_t> body, std::string_view nonce, std::span<const std::uint8_t> key);

// A fresh nonce: a random UUID's text without hyphens, lower-cased.
std::string makeNonce();

// The curl argument list of one probe (the URL last).
std::vector<std::string> probeArguments(const std::string& router, const std::string& nonce);

}  // namespace velmor::Gateway
