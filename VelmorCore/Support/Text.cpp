#include "Support/Text.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "Support/Utf8.h"

namespace velmor::text {

bool isLineBreak(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

std::size_t lineBreakAt(std::string_view text, std::size_t at, LineBreaks breaks) {
    auto rest = text.substr(std::min(at, text.size()));
    if (rest.empty()) return 0;
    if (breaks == LineBreaks::lineFeed) return rest[0] == '\n' ? 1 : 0;
    if (breaks == LineBreaks::unicodeBreaksCrLfOnce && rest.starts_with("\r\n")) return 2;
    if (rest[0] >= '\n' && rest[0] <= '\r') return 1;
    // UTF-8 of U+0085, U+2028 and U+2029; their lead bytes never continue another sequence.
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

namespace {

// Whether none of eight bytes is below 0x0E or outside ASCII, so that no break starts in them.
bool noBreakIn(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
    return ((word - ones * 0x0E) & ~word & high) == 0 && (word & high) == 0;
}

// The bytes a break of any rule may start with: LF, VT, FF, CR and the lead bytes of NEL and of
// the two separators.
const std::array<bool, 256> mayStartBreak = [] {
    std::array<bool, 256> table{};
    for (int c : {0x0A, 0x0B, 0x0C, 0x0D, 0xC2, 0xE2}) table[static_cast<std::size_t>(c)] = true;
    return table;
}();

}  // namespace

std::vector<std::string_view> lines(std::string_view text, LineBreaks breaks) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    // Long texts (a subscription's list) are mostly bytes no break starts with: they are passed
    // over eight at a time, and one by one by table, before a break is looked for.
    for (std::size_t at = 0; at < text.size();) {
        std::uint64_t word;
        if (at + 8 <= text.size() && (std::memcpy(&word, text.data() + at, 8), noBreakIn(word))) {
            at += 8;
            continue;
        }
        if (!mayStartBreak[static_cast<unsigned char>(text[at])]) {
            ++at;
            continue;
        }
        // LF, a break under every rule, is the one most texts hold.
        if (auto n = text[at] == '\n' ? 1 : lineBreakAt(text, at, breaks)) {
            result.push_back(text.substr(start, at - start));
            at += n;
            start = at;
        } else {
            ++at;
        }
    }
    result.push_back(text.substr(start));
    return result;
}

std::string_view trimLineBreaks(std::string_view text, LineBreaks breaks) {
    while (auto n = lineBreakAt(text, 0, breaks)) text.remove_prefix(n);
    // A break at the end is found by trying every start its length allows (at most 3 bytes).
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
            if (lineBreakAt(text, text.size() - n, breaks) == n) {
                text.remove_suffix(n);
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

std::string_view trimBlanks(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

std::vector<std::string_view> words(std::string_view text) {
    constexpr std::string_view space = " \t\n\v\f\r";
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(space, at)) != std::string_view::npos) {
        auto end = text.find_first_of(space, at);
        result.push_back(text.substr(at, end - at));
        if (end == std::string_view::npos) break;
        at = end;
    }
    return result;
}

std::optional<std::vector<std::uint8_t>> hexBytes(std::string_view digits) {
    if (digits.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int high = hexValue(digits[i]), low = hexValue(digits[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

bool isUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHexDigit(text[i])) return false;
    }
    return true;
}

std::optional<std::string> canonicalUuid(std::string_view text) {
    if (!isUuid(text)) return std::nullopt;
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    // Written in place, byte by byte: the result is never longer, and names made of escapes
    // leave no runs worth a search for the next "%".
    std::string out(text.size(), '\0');
    char* to = out.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        int high = text[i] == '%' && i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        int low = high >= 0 ? hexValue(text[i + 2]) : -1;
        if (low >= 0) {
            *to++ = static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            *to++ = text[i];
        }
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
    if (!unicode::isValidUtf8(out)) return std::nullopt;
    return out;
}

}  // namespace velmor::text
