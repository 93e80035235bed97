#include "ChangeEpoch.h"

#include <utility>

namespace velmor {

namespace {

// Ticks keep a fixed rate, so the tick a minute after a count comes a hair before the minute.
constexpr std::chrono::seconds slack{1};

}  // namespace

ChangeEpoch::ChangeEpoch(std::function<Clock::time_point()> now) : now_(std::move(now)), since_(now_()) {}

void ChangeEpoch::follow(std::function<bool()> poll) {
    poll_ = std::move(poll);
    changed();
}

void ChangeEpoch::changed() {
    ++count_;
    since_ = now_();
}

std::uint64_t ChangeEpoch::current() {
    if (!poll_) {
        changed();
        return count_;
    }
    if (poll_()) changed();
    if (now_() - since_ >= backstop - slack) changed();
    return count_;
}

}  // namespace velmor
