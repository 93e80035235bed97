#pragma once

// The memory of this process and of every process it started, directly or not (the browser
// engine's helpers): for the memory measurements, read from /proc.

namespace velmor::testing {

struct ProcessMemory {
    // Resident megabytes, each process's shared pages counted in each (what the goals count).
    double resident = 0;
    // Proportional megabytes: a page shared by several processes counted once, in parts.
    double proportional = 0;

    static ProcessMemory ofThisTree();
};

}  // namespace velmor::testing
