/*
 * Turns whole texts into numbers and back, giving nullopt for a text that is malformed or out of
 * range. parseInteger takes off one sign, leaves the digits to parseUnsigned and then fits the
 * magnitude into the signed range.
 */
#include "Support/Numbers.h"

#include <charconv>

namespace velmor::numbers {

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits are already checked, so this catches overflow: 18446744073709551616 is one past
    // the maximum.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    auto magnitude = parseUnsigned(text);
    if (!magnitude) return std::nullopt;
    if (negative) {
        // The negative side reaches one further: 9223372036854775808 is valid only after a minus.
        // Subtracting from 0 while still unsigned avoids negating a value int64 cannot hold.
        if (*magnitude > std::uint64_t(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - *magnitude);
    }
    if (*magnitude > std::uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

std::optional<double> parseDouble(std::string_view text) {
    if (text.empty() || text[0] == '+') return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string format(std::int64_t value) { return std::to_string(value); }

std::string format(double value) {
    // Ample room: the shortest form of a double takes at most 24 characters.
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "nan";
    return std::string(buffer, end);
}

}  // namespace velmor::numbers
