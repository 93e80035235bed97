#include "Protection/ProtectionMode.h"

namespace velmor {

namespace {
constexpr std::array<std::string_view, 3> raw = {"smart", "strict", "off"};
}

std::string_view rawValue(ProtectionMode mode) { return raw.at(static_cast<std::size_t>(mode)); }

std::optional<ProtectionMode> parseProtectionMode(std::string_view text) {
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (raw[i] == text) return static_cast<ProtectionMode>(i);
    return std::nullopt;
}

json::Value toJson(ProtectionMode mode) { return std::string(rawValue(mode)); }

ProtectionMode protectionModeFromJson(const json::Value& value) {
    auto mode = parseProtectionMode(json::string(value));
    if (!mode) throw json::DecodeError("unknown protection mode");
    return *mode;
}

}  // namespace velmor
