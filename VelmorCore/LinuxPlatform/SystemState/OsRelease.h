#pragma once

#include <string>
#include <string_view>

namespace velmor {

// The human-readable name and version of the running system: PRETTY_NAME of the os-release file
// named in the platform table, or "Linux" when the file or the field is missing. Control
// characters are dropped so that the text can travel in a header.
std::string operatingSystemVersion();

// The value of `key` in os-release text (shell-style quoting undone); empty when missing.
std::string osReleaseField(std::string_view text, std::string_view key);

}  // namespace velmor
