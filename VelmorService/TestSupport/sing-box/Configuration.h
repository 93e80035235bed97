#pragma once

// The configuration document the service hands to sing-box, checked for what the service relies
// on: strict JSON, the sections with the right types, and every tag a rule or a server names
// present. What the stand-in then serves is returned as a plan.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::standin {

// The document is refused; the message names the place and the problem.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Prefix {
    std::vector<std::uint8_t> address;  // 4 or 16 bytes
    int length = 0;
};

// "address/length" with a numeric IPv4 or IPv6 address; none for anything else.
std::optional<Prefix> parsePrefix(std::string_view text);

struct MixedListener {
    std::string tag;
    std::string address;  // numeric IP text
    std::uint16_t port = 0;
};

struct TunInbound {
    std::string tag;
    // Empty: the kernel picks the next free utunN.
    std::string name;
    std::vector<Prefix> addresses;
};

struct RunPlan {
    std::vector<MixedListener> listeners;
    std::optional<TunInbound> tun;
};

// Largest document accepted on standard input.
inline constexpr std::size_t maxDocumentBytes = 8u << 20;

// Checks the document; throws Refusal for the first problem found.
RunPlan checkConfiguration(std::string_view text);

}  // namespace velmor::standin
