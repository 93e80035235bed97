#pragma once

// Number texts that never depend on the process locale (UI toolkits call setlocale).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::numbers {

// A whole decimal text: an optional "+" or "-", then one or more ASCII digits, nothing else.
[[nodiscard]] std::optional<std::int64_t> parseInteger(std::string_view text);
// Digits only, no sign.
[[nodiscard]] std::optional<std::uint64_t> parseUnsigned(std::string_view text);
// A decimal floating-point text in the C locale form ("1.5", "-2e3"); nothing else around it.
[[nodiscard]] std::optional<double> parseDouble(std::string_view text);

std::string format(std::int64_t value);
// The shortest text that reads back as the same double.
std::string format(double value);

}  // namespace velmor::numbers
