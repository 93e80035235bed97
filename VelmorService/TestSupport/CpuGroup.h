#pragma once

// A control group of its own for a process under measurement: the CPU time of the process and of
// every program it starts, counted to the microsecond by the kernel, the ended ones included.
// Made below this process's own group (the unified hierarchy, else cpuacct); the process is moved
// back and the group removed at the end. Root only.

#include <sys/types.h>

#include <filesystem>

namespace velmor::testing {

class CpuGroup {
public:
    // Moves the process into a new group; throws std::runtime_error when no group can be made.
    explicit CpuGroup(pid_t process);
    ~CpuGroup();
    CpuGroup(const CpuGroup&) = delete;
    CpuGroup& operator=(const CpuGroup&) = delete;

    // CPU time of everything in the group since it was made, in milliseconds.
    double milliseconds() const;

private:
    std::filesystem::path group_, parent_;
    bool unified_ = true;
};

}  // namespace velmor::testing
