#pragma once

#include <cstdint>

namespace velmor {

// The private group id that marks the tunnel's own processes for the kill switch.
struct TunnelGroup {
    static constexpr std::uint32_t lowest = 1'000'000;
    static constexpr std::uint32_t highest = 90'000'000;

    // A fresh id in lowest ... highest, drawn once per service start.
    static std::uint32_t draw();

    // Switches the process's effective group id to `group` before an enforcement. Throws
    // Failure::filterEnable when a group with that id exists on the system (its members would
    // pass the kill switch) or the switch is refused.
    static void adopt(std::uint32_t group);
};

}  // namespace velmor
