/*
 * Reads the kernel's boot-time clock and joins its seconds and nanoseconds into one time point.
 */
#include "Model/BootClock.h"

#include <time.h>

namespace velmor {

BootClock::time_point BootClock::now() noexcept {
    timespec value{};
    ::clock_gettime(CLOCK_BOOTTIME, &value);
    return time_point(std::chrono::seconds(value.tv_sec) + std::chrono::nanoseconds(value.tv_nsec));
}

}  // namespace velmor
