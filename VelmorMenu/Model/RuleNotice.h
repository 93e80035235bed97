#pragma once

// Where the rule update flow stands, as the rules page shows it. Lives in memory only; its JSON
// form is what the page is handed.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Json.h"

namespace velmor {

struct RuleNotice {
    enum class Phase {
        idle,         // a newer release is offered
        checking,     // the rules server is being asked
        downloading,  // the archive is coming (percent)
        verifying,    // the archive is checked and being handed to the service
        failed,       // the last check or download failed (reason)
        prepared,     // the newest release is staged and tried at the next tunnel start
        current,      // the newest release is the active one
        offline,      // no tunnel up
        unavailable,  // the rules server refused us (reason)
        gateway,      // the home gateway carries the connection
    };

    Phase phase = Phase::offline;
    std::optional<std::string> reason;
    std::optional<std::string> active;        // "№42", or "от 17.12" for the built-in rules
    std::optional<std::int64_t> available;    // the serial found, offered, downloaded or asked for
    std::optional<std::string> megabytes;     // that release's size: one decimal, decimal comma
    std::int64_t percent = 0;                 // 0 in every phase but downloading

    // "phase" and "percent" always; the others only when present.
    json::Ordered toJson() const;
    // Throws json::DecodeError.
    static RuleNotice fromJson(const json::Value& value);

    // Bytes as megabytes the way the notice writes them: 3210000 gives "3,2".
    static std::string megabytesText(std::int64_t bytes);

    friend bool operator==(const RuleNotice&, const RuleNotice&) = default;
};

std::string_view rawValue(RuleNotice::Phase phase);
std::optional<RuleNotice::Phase> parseRuleNoticePhase(std::string_view text);

}  // namespace velmor
