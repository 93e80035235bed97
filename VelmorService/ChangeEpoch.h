#pragma once

// The count of changes the upkeep must not miss: a notice of the change watch (a lost one too),
// a request that changes something, the engine's own changes, and a backstop a minute after the
// last count. What was read and verified at one count may be reused until the next, so an upkeep
// at rest starts no program. Used on the controller's queue only.

#include <chrono>
#include <cstdint>
#include <functional>

namespace velmor {

class ChangeEpoch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds backstop{60};

    explicit ChangeEpoch(std::function<Clock::time_point()> now = [] { return Clock::now(); });

    // The watch to drain before every answer: whether it held a change (or lost notices).
    // Until one is followed, every answer is a new count, so nothing is ever reused.
    void follow(std::function<bool()> poll);

    void changed();
    // The count now, after draining the watch and applying the backstop.
    std::uint64_t current();

private:
    std::function<Clock::time_point()> now_;
    std::function<bool()> poll_;
    std::uint64_t count_ = 0;
    Clock::time_point since_;
};

}  // namespace velmor
