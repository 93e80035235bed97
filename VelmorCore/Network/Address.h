#pragma once

// IP addresses and prefixes are held as text throughout the core; these are the only places that
// look inside them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// The binary form of one IP address text: 4 bytes for dotted-quad IPv4, 16 for IPv6. Texts with a
// zone suffix, a prefix length or surrounding blanks are not addresses.
std::optional<std::vector<std::uint8_t>> ipBytes(std::string_view text);

// Whether the prefix text (address/length) contains the address text. Host bits of the prefix
// are ignored; mixed families never match.
bool containsIP(std::string_view prefix, std::string_view address);

// A routing-table destination ("10.8/22", "127", "fe80::1") as address/length text, or none.
// The address keeps its spelling; short IPv4 forms are padded with ".0".
std::optional<std::string> routePrefix(std::string_view destination);

}  // namespace velmor
