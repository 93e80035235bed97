#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "Support/Json.h"

namespace velmor {

// The kill-switch mode; `off` is never the mode of a valid policy.
enum class ProtectionMode {
    smart,
    strict,
    off,
};

// In the order the application lists them.
inline constexpr std::array<ProtectionMode, 3> allProtectionModes = {
    ProtectionMode::smart, ProtectionMode::strict, ProtectionMode::off};

std::string_view rawValue(ProtectionMode mode);
// Exact, case-sensitive match of a raw value; none for any other text.
std::optional<ProtectionMode> parseProtectionMode(std::string_view text);

json::Value toJson(ProtectionMode mode);
// Throws json::DecodeError for a non-string or a text that is no raw value.
ProtectionMode protectionModeFromJson(const json::Value& value);

}  // namespace velmor
