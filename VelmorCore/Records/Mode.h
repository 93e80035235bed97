#pragma once

#include <optional>
#include <string_view>

#include "Support/Json.h"

namespace velmor {

// The connection mode the service publishes; `unavailable` exists only in the application's copy
// of the state, when the service cannot be reached.
enum class Mode {
    stopped,
    vpn,
    proxy,
    gateway,
    paused,
    unavailable,
};

std::string_view rawValue(Mode mode);
// Exact, case-sensitive match of a raw value; none for any other text.
std::optional<Mode> parseMode(std::string_view text);

json::Value toJson(Mode mode);
// Throws json::DecodeError for a non-string or a text that is no raw value.
Mode modeFromJson(const json::Value& value);

}  // namespace velmor
