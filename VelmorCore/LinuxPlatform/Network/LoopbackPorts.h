#pragma once

// TCP on 127.0.0.1: whether something accepts on a port, and a port nobody holds.

#include <cstdint>
#include <optional>

namespace velmor {

enum class LoopbackConnect { accepted, refused, noSocket };

// One connection attempt to 127.0.0.1:port, closed again at once.
LoopbackConnect connectLoopback(std::uint16_t port);

// A port the system hands out for 127.0.0.1 now, free again when this returns; none when no
// socket can be opened, bound or read back.
std::optional<std::uint16_t> freeLoopbackPort();

}  // namespace velmor
