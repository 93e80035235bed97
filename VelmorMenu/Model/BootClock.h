#pragma once

// A steady clock that goes on counting while the machine is suspended (CLOCK_BOOTTIME), for waits
// measured in hours and days: the steady clock of the C++ library stands still during a suspend.

#include <chrono>

namespace velmor {

struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

}  // namespace velmor
