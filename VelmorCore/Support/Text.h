#pragma once

// Small text jobs that many readers share: lines, blanks, hexadecimal digits, UUID texts and
// percent escapes. Byte-oriented; nothing here depends on the process locale.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::text {

// The line-break rules of the texts the system reads.
enum class LineBreaks {
    // LF alone, as kernel files, /etc files and tool reports end their lines; a CR before it
    // stays in the line.
    lineFeed,
    // Every line break of Unicode: LF, VT, FF, CR, NEL (U+0085), LINE SEPARATOR (U+2028) and
    // PARAGRAPH SEPARATOR (U+2029), each one break, so CR LF is two with an empty line between.
    eachUnicodeBreak,
    // The same set with CR LF counting as one break.
    unicodeBreaksCrLfOnce,
};

// Whether the scalar is one of the Unicode line breaks above.
bool isLineBreak(char32_t scalar);

// Bytes of the line break that starts at `at`; 0 when none does.
std::size_t lineBreakAt(std::string_view text, std::size_t at, LineBreaks breaks);

// The lines between the breaks, empty ones kept: n breaks give n + 1 lines.
std::vector<std::string_view> lines(std::string_view text, LineBreaks breaks);

// The text without line breaks at either end.
std::string_view trimLineBreaks(std::string_view text, LineBreaks breaks);

// The text without spaces and tabs at either end.
std::string_view trimBlanks(std::string_view text);

// The pieces between separators, empty ones kept.
std::vector<std::string_view> split(std::string_view text, char separator);

// The runs of non-white-space bytes (ASCII space, tab, LF, VT, FF, CR separate them).
std::vector<std::string_view> words(std::string_view text);

namespace detail {
// Digit values by byte, -1 for a byte that is no hexadecimal digit.
inline constexpr std::array<std::int8_t, 256> hexValues = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int c = 0; c < 10; ++c) table[static_cast<std::size_t>('0' + c)] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
        table[static_cast<std::size_t>('a' + c)] = static_cast<std::int8_t>(10 + c);
        table[static_cast<std::size_t>('A' + c)] = static_cast<std::int8_t>(10 + c);
    }
    return table;
}();
}  // namespace detail

// The value of a hexadecimal digit, either case; -1 for any other character. By table, inline:
// link readers ask it of every escape.
inline int hexValue(char c) { return detail::hexValues[static_cast<unsigned char>(c)]; }
inline bool isHexDigit(char c) { return hexValue(c) >= 0; }
// The bytes of an even run of hexadecimal digits, either case; none for any other text.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hexBytes(std::string_view digits);

// Whether the text is a UUID in 8-4-4-4-12 hexadecimal form, either case.
bool isUuid(std::string_view text);
// Its canonical lower-case form; none when it is no such UUID.
[[nodiscard]] std::optional<std::string> canonicalUuid(std::string_view text);

// Every well-formed "%XX" escape undone (other "%" stay as they are); none when the result is
// not UTF-8.
[[nodiscard]] std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace velmor::text
