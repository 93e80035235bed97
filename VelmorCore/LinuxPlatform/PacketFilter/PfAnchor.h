#pragma once

#include <string_view>

namespace velmor {

// The packet-filter anchor the kill switch owns: written by the core, the only one the pfctl
// stand-in accepts.
inline constexpr std::string_view pfAnchor = "com.apple/000.ru.tramix.VelmorConnect";

// The answer to "-a <anchor> -s all": the main ruleset's listing, the anchor's and the status
// page, each after a header line of its own, in this order.
inline constexpr std::string_view pfMainSection = "MAIN RULES:";
inline constexpr std::string_view pfAnchorSection = "ANCHOR RULES:";
inline constexpr std::string_view pfInfoSection = "INFO:";

}  // namespace velmor
