/*
 * Checks UTF-8 by skipping pure ASCII in eight-byte words and decoding the rest scalar by scalar,
 * up to the first ill-formed sequence.
 */
#include "Support/Utf8.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include <unicode/utf8.h>

namespace velmor::unicode {

bool isValidUtf8(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        // ASCII, the common case, eight bytes at a time.
        std::uint64_t word;
        // memcpy permits an unaligned read; a word with no byte's top bit set is all ASCII.
        if (i + 8 <= length && (std::memcpy(&word, s + i, 8), (word & 0x8080808080808080u) == 0)) {
            i += 8;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace velmor::unicode
