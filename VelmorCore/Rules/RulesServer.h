#pragma once

#include <string_view>

#include "RulesServiceSettings.h"

namespace velmor {

// The rules server's host name. Only the tunnel reaches it: the tunnel configuration sends
// connections to it from the local proxy through the personal server, and rule downloads name it
// unresolved through that proxy. A name under the reserved top-level domain "invalid", so that
// nothing outside the tunnel can ever resolve it. A build setting (VELMOR_RULES_HOST).
inline constexpr std::string_view rulesHost = settings::rulesHost;

}  // namespace velmor
