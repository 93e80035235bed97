#pragma once

// The routing table as `netstat -rn` prints it (BSD layout: Destination, Gateway, Flags, Netif),
// turned into Routes.

#include <optional>
#include <string>
#include <string_view>

#include "Network/Network.h"

namespace velmor {

// Parses the whole netstat text (both address families). `own` names the own tunnel interface
// when the own tunnel is expected to be up; its routes are ignored. Never fails: lines that do
// not fit are skipped, an empty text gives Routes{}.
Routes parseRoutes(std::string_view text, const std::optional<std::string>& own);

}  // namespace velmor
