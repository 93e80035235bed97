/*
 * Converts modes to and from their texts, with one table behind both directions so that they
 * cannot drift apart.
 */
#include "Protection/ProtectionMode.h"

namespace velmor {

namespace {
// Kept in the enum's order: nothing else here ties a text to its mode.
constexpr std::array<std::string_view, 3> raw = {"smart", "strict", "off"};
}

std::string_view rawValue(ProtectionMode mode) { return json::rawText(raw, mode); }

std::optional<ProtectionMode> parseProtectionMode(std::string_view text) {
    return json::caseOfRawText<ProtectionMode>(raw, text);
}

json::Value toJson(ProtectionMode mode) { return std::string(rawValue(mode)); }

ProtectionMode protectionModeFromJson(const json::Value& value) {
    return json::caseFromJson<ProtectionMode>(raw, value, "protection mode");
}

}  // namespace velmor
