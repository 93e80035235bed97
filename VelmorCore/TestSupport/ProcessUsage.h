#pragma once

// What a piece of work costs the machine, the programs it starts included (root only):
//
//     auto usage = measureUsage(home, [&] { filter.install(text); });
//     // usage.cpuMilliseconds, usage.wallMilliseconds, usage.processes
//
// The work runs in a forked child that is the first process of a PID namespace of its own and
// has joined the network namespace: every process it starts, and theirs, is counted, and their
// CPU time is summed once they have been waited for.

#include <functional>

#include "TestSupport/NetNamespace.h"

namespace velmor::testing {

struct Usage {
    // User and system time of the work and of every descendant it waited for.
    double cpuMilliseconds = 0;
    double wallMilliseconds = 0;
    // Processes (and threads) started while the work ran.
    long processes = 0;
};

// Runs `work` as described above; throws std::runtime_error when the child cannot be made or
// the work throws or fails in it.
Usage measureUsage(const NetNamespace& ns, const std::function<void()>& work);

}  // namespace velmor::testing
