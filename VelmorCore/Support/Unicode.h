#pragma once

#include <string>
#include <string_view>

namespace velmor::unicode {

// Whether the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view text);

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
