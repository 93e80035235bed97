/*
 * Answers questions about UTF-8 text with the help of ICU. Scalar checks and repair walk the bytes
 * through forEachRepairedScalar, where a broken sequence counts as U+FFFD; counting and
 * lower-casing go through ICU's own string type instead. Trimming works on the bytes from both
 * ends, so what it keeps is unchanged. The root locale is used throughout, which keeps results
 * independent of the user's language.
 */
#include "Support/Unicode.h"

#include <cstring>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velmor::unicode {

namespace {

// Calls f(scalar) for each scalar; ill-formed sequences give U+FFFD.
template <class F>
void forEachRepairedScalar(std::string_view text, F f) {
    forEachScalar(text, [&f](std::int32_t c, std::size_t, std::size_t) { f(c < 0 ? char32_t(0xFFFD) : char32_t(c)); });
}

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

// The result can outgrow the input: a lone FF byte becomes the three bytes EF BF BD.
std::string repairUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    forEachRepairedScalar(bytes, [&out](char32_t c) {
        char buffer[4];
        int32_t n = 0;
        // The macro does no bounds check; four bytes hold the longest UTF-8 form.
        U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), n, static_cast<UChar32>(c));
        out.append(buffer, n);
    });
    return out;
}

// Counts what a reader sees as characters: "e" followed by U+0301 is one. Without a break iterator
// it falls back to code points, which would give two.
std::size_t characterCount(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString text = fromUtf8(utf8);
    if (U_FAILURE(status) || !it) return static_cast<std::size_t>(text.countChar32());
    it->setText(text);
    std::size_t count = 0;
    // Starts at boundary 0; each further boundary closes one character, so an empty text gives 0.
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

bool hasControlOrFormat(std::string_view utf8) {
    bool found = false;
    forEachRepairedScalar(utf8, [&found](char32_t c) {
        auto category = u_charType(static_cast<UChar32>(c));
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) found = true;
    });
    return found;
}

std::string lowercased(std::string_view utf8) {
    icu::UnicodeString text = fromUtf8(utf8);
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isWhitespaceOrNewline(char32_t scalar) {
    // These are control characters by category, so the separator test below would miss them.
    if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
    auto category = u_charType(static_cast<UChar32>(scalar));
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

bool containsWhitespaceOrNewline(std::string_view utf8) {
    bool found = false;
    forEachRepairedScalar(utf8, [&found](char32_t c) { found = found || isWhitespaceOrNewline(c); });
    return found;
}

std::string trimmed(std::string_view utf8) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t length = static_cast<int32_t>(utf8.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // An ill-formed sequence ends the trimming and stays in the result.
        if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        // Stepping back is bounded by start, so a text of nothing but white space ends up empty.
        U8_PREV(s, start, previous, c);
        if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return std::string(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

}  // namespace velmor::unicode
