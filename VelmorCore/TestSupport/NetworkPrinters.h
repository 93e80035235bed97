#pragma once

// Readable GoogleTest failure messages for the network model (found by argument lookup).

#include <ostream>

#include "Network/Network.h"

namespace velmor {

void PrintTo(const Uplink& uplink, std::ostream* out);
void PrintTo(const Routes& routes, std::ostream* out);
void PrintTo(const Network& network, std::ostream* out);

}  // namespace velmor
