/*
 * Converts the notice to and from the JSON handed to the page, and formats a size for it. The
 * phase travels as a name from one table, used in both directions, so a name that is written can
 * also be read.
 */
#include "Model/RuleNotice.h"

#include <charconv>

namespace velmor {

namespace {

// Names and Phase cases are paired by position, so both lists must keep the same order: failed is
// the fifth in each. A case added or moved in one has to be added or moved in the other.
constexpr std::array<std::string_view, 10> phaseNames = {
    "idle", "checking", "downloading", "verifying", "failed",
    "prepared", "current", "offline", "unavailable", "gateway",
};

}  // namespace

std::string_view rawValue(RuleNotice::Phase phase) { return json::rawText(phaseNames, phase); }

std::optional<RuleNotice::Phase> parseRuleNoticePhase(std::string_view text) {
    return json::caseOfRawText<RuleNotice::Phase>(phaseNames, text);
}

json::Ordered RuleNotice::toJson() const {
    json::Ordered out = json::Ordered::object();
    out["phase"] = std::string(rawValue(phase));
    if (reason) out["reason"] = *reason;
    if (active) out["active"] = *active;
    if (available) out["available"] = *available;
    if (megabytes) out["megabytes"] = *megabytes;
    out["percent"] = percent;
    return out;
}

RuleNotice RuleNotice::fromJson(const json::Value& value) {
    json::Object o(value);
    RuleNotice notice;
    auto phase = parseRuleNoticePhase(o.string("phase"));
    // An unknown name is an error, not a fallback to the default phase.
    if (!phase) throw json::DecodeError("unknown rule notice phase");
    notice.phase = *phase;
    notice.reason = o.optionalString("reason");
    notice.active = o.optionalString("active");
    notice.available = o.optionalInteger<std::int64_t>("available");
    notice.megabytes = o.optionalString("megabytes");
    notice.percent = o.integer<std::int64_t>("percent");
    return notice;
}

std::string RuleNotice::megabytesText(std::int64_t bytes) {
    // Formatted apart from the process locale, which the desktop sets, then given its comma.
    char buffer[64];
    // 3210000 bytes become 3.21, then "3.2" and finally "3,2". The buffer is ample: the largest
    // 64-bit count gives 13 digits before the point.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(bytes) / 1'000'000.0,
                                      std::chars_format::fixed, 1);
    std::string text = error == std::errc() ? std::string(buffer, end) : std::string("0.0");
    // Fixed notation writes no grouping marks, so the decimal point is the only dot.
    for (char& c : text)
        if (c == '.') c = ',';
    return text;
}

}  // namespace velmor
