#pragma once

// The session's outside world for tests: a network reader whose answer the test (or a hook of a
// fake engine) changes between calls, a scripted gateway probe and a clock that moves only when
// told. Readings and probes go to the same call log as the fake engines.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "Network/Network.h"
#include "Session/Session.h"
#include "TestSupport/FakeEngines.h"

namespace velmor::testing {

class ScriptedNetwork {
public:
    ScriptedNetwork(std::shared_ptr<CallLog> log, Network now) : now(std::move(now)), log_(std::move(log)) {}

    // What every reading answers, unless `upcoming` holds answers for the next readings.
    Network now;
    std::deque<Network> upcoming;
    int reads = 0;

    Network read(bool running) {
        ++reads;
        log_->push_back(running ? "read 1" : "read 0");
        if (upcoming.empty()) return now;
        Network next = upcoming.front();
        upcoming.pop_front();
        return next;
    }

    // Bound to this object, which must outlive the session.
    Session::Reader reader() {
        return [this](bool running) { return read(running); };
    }

private:
    std::shared_ptr<CallLog> log_;
};

class ScriptedProbe {
public:
    explicit ScriptedProbe(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    // Answers of the next probes; `fallback` after them.
    std::deque<bool> answers;
    bool fallback = false;
    // Runs while the probe is under way (after it was asked, before it answers).
    std::function<void()> during;
    int calls = 0;

    Session::Probe probe() {
        return [this](const Uplink&, std::span<const std::uint8_t>) {
            ++calls;
            log_->push_back("probe");
            if (during) during();
            if (answers.empty()) return fallback;
            bool answer = answers.front();
            answers.pop_front();
            return answer;
        };
    }

private:
    std::shared_ptr<CallLog> log_;
};

class FakeClock {
public:
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};

    void advance(double seconds) {
        now += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
    }

    Session::Clock clock() {
        return [this] { return now; };
    }
};

}  // namespace velmor::testing
