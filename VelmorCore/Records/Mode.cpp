/*
 * Converts Mode to and from text and JSON through one table, so that both directions agree.
 */
#include "Records/Mode.h"

#include <array>

namespace velmor {

namespace {
// In the order of Mode's enumerators, since position is all that ties a text to its case.
constexpr std::array<std::string_view, 6> raw = {"stopped", "vpn", "proxy", "gateway", "paused", "unavailable"};
}

std::string_view rawValue(Mode mode) { return json::rawText(raw, mode); }

std::optional<Mode> parseMode(std::string_view text) { return json::caseOfRawText<Mode>(raw, text); }

json::Value toJson(Mode mode) { return std::string(rawValue(mode)); }

Mode modeFromJson(const json::Value& value) { return json::caseFromJson<Mode>(raw, value, "mode"); }

}  // namespace velmor
