/*
 * Drives the change count with a hand-moved clock and a notice flag in place of the watch, so no
 * test sleeps. The table takes one step between two answers and compares them; the last test
 * follows the backstop over several answers.
 */
#include "ChangeEpoch.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;

// One step between two answers of the count, and whether the second is a new count.
struct StepCase {
    std::string name;
    bool watched;
    std::function<void(bool& notice, ChangeEpoch::Clock::time_point& now, ChangeEpoch&)> step;
    bool counted;
};
// GoogleTest finds this by argument lookup and prints the case's name in its messages.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ChangeCount : public ::testing::TestWithParam<StepCase> {};

TEST_P(ChangeCount, MovesOnlyOnAChange) {
    bool notice = false;
    auto now = ChangeEpoch::Clock::time_point{} + 1h;
    ChangeEpoch epoch([&] { return now; });
    // Reading the notice clears it, as draining a watch does, so one notice counts once.
    if (GetParam().watched) epoch.follow([&] { return std::exchange(notice, false); });
    // Taken after follow(), which itself counts a change.
    auto before = epoch.current();
    GetParam().step(notice, now, epoch);
    EXPECT_EQ(epoch.current() != before, GetParam().counted);
}

// The backstop fires from 59 s, a minute less the slack: twelve ticks less 10 ms make 59.99 s and
// count, 30 s does not.
INSTANTIATE_TEST_SUITE_P(
    Steps, ChangeCount,
    ::testing::Values(
        StepCase{"Quiet", true, [](bool&, auto&, ChangeEpoch&) {}, false},
        // An overrun watch answers as a notice does: notices were lost.
        StepCase{"NoticeOrLostNotice", true, [](bool& notice, auto&, ChangeEpoch&) { notice = true; }, true},
        StepCase{"CountedByTheService", true, [](bool&, auto&, ChangeEpoch& epoch) { epoch.changed(); }, true},
        StepCase{"HalfAMinute", true, [](bool&, ChangeEpoch::Clock::time_point& now, ChangeEpoch&) { now += 30s; },
                 false},
        StepCase{"TwelveTicks", true,
                 [](bool&, ChangeEpoch::Clock::time_point& now, ChangeEpoch&) { now += 12 * 5s - 10ms; }, true},
        StepCase{"Unwatched", false, [](bool&, auto&, ChangeEpoch&) {}, true}));

// The notice counts at 40 s and restarts the minute: at 80 s only 40 s have passed, at 100 s the
// full 60 s.
TEST(ChangeCount, TheBackstopCountsFromTheLastChange) {
    bool notice = false;
    auto now = ChangeEpoch::Clock::time_point{} + 1h;
    ChangeEpoch epoch([&] { return now; });
    epoch.follow([&] { return std::exchange(notice, false); });
    now += 40s;
    notice = true;
    auto afterNotice = epoch.current();
    now += 40s;
    EXPECT_EQ(epoch.current(), afterNotice);
    now += 20s;
    EXPECT_NE(epoch.current(), afterNotice);
}

}  // namespace
}  // namespace velmor
