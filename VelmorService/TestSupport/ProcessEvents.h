#pragma once

// The kernel's process events (the process connector), kept for the descendants of one process:
// how many programs it and its children started. Root only.

#include <sys/types.h>

#include <chrono>
#include <set>

namespace velmor::testing {

class ProcessEvents {
public:
    // Follows `root` (this process by default) and everything it starts from now on.
    explicit ProcessEvents(pid_t root = 0);
    ~ProcessEvents();
    ProcessEvents(const ProcessEvents&) = delete;
    ProcessEvents& operator=(const ProcessEvents&) = delete;

    // Drops what arrived so far, keeping the family tree up to date.
    void drain() { (void)count(0); }

    // Processes started by the root or its descendants since the last call, waiting up to
    // `settle` ms for late events.
    int count(int settle);
    // The same, reading on until the time (a busy machine's own events never pause for long).
    int until(std::chrono::steady_clock::time_point end);

private:
    void listen(int op);
    int take(const char* buffer, long length);

    int fd_;
    std::set<pid_t> family_;
};

}  // namespace velmor::testing
