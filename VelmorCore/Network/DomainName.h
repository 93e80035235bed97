#pragma once

#include <string_view>

namespace velmor {

// Whether every dot-separated piece of the text passes the label rule of domain rules (1 to 63
// ASCII letters, digits or inner hyphens). No case or address check.
bool domainLabelsValid(std::string_view text);

}  // namespace velmor
