#pragma once

// The UTF-8 check alone: it needs ICU's header macros but none of its libraries, so the small
// static programs can use it too.

#include <string_view>

namespace velmor::unicode {

// Whether the bytes are well-formed UTF-8.
[[nodiscard]] bool isValidUtf8(std::string_view text);

}  // namespace velmor::unicode
