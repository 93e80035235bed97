#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <unicode/utf8.h>

#include "Support/Utf8.h"

namespace velmor::unicode {

// Walks the scalars of UTF-8 text: f(scalar, byteOffset, byteCount), with a negative scalar for
// each ill-formed sequence. When f returns bool, false stops the walk. A text too long for ICU's
// 32-bit offsets is reported as one ill-formed sequence.
template <class F>
void forEachScalar(std::string_view text, F f) {
    using Result = std::invoke_result_t<F, std::int32_t, std::size_t, std::size_t>;
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        f(std::int32_t{-1}, std::size_t{0}, text.size());
        return;
    }
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        auto offset = static_cast<std::size_t>(start);
        auto count = static_cast<std::size_t>(i - start);
        if constexpr (std::is_same_v<Result, bool>) {
            if (!f(std::int32_t{c}, offset, count)) return;
        } else {
            f(std::int32_t{c}, offset, count);
        }
    }
}

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view utf8);

// Whether any scalar is of general category Cc (control) or Cf (format).
bool hasControlOrFormat(std::string_view utf8);

// Full lowercase mapping in the root locale.
std::string lowercased(std::string_view utf8);

// The white-space-and-line-break set: general category Z, U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);
bool containsWhitespaceOrNewline(std::string_view utf8);
// The text without leading and trailing members of that set.
std::string trimmed(std::string_view utf8);

}  // namespace velmor::unicode
