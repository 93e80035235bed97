#pragma once

#include <string_view>

namespace velmor {

// The packet-filter anchor the kill switch owns: written by the core, the only one the pfctl
// stand-in accepts.
inline constexpr std::string_view pfAnchor = "com.apple/000.ru.tramix.VelmorConnect";

}  // namespace velmor
