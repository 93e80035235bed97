#include "Records/Mode.h"

#include <array>

namespace velmor {

namespace {
constexpr std::array<std::string_view, 6> raw = {"stopped", "vpn", "proxy", "gateway", "paused", "unavailable"};
}

std::string_view rawValue(Mode mode) { return raw.at(static_cast<std::size_t>(mode)); }

std::optional<Mode> parseMode(std::string_view text) {
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (raw[i] == text) return static_cast<Mode>(i);
    return std::nullopt;
}

json::Value toJson(Mode mode) { return std::string(rawValue(mode)); }

Mode modeFromJson(const json::Value& value) {
    auto mode = parseMode(json::string(value));
    if (!mode) throw json::DecodeError("unknown mode");
    return *mode;
}

}  // namespace velmor
