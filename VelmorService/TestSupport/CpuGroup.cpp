/*
 * Locates a control group hierarchy in the mount table, makes a child group below this process's
 * own, and moves the measured process in by writing its pid. The constructor tries the unified
 * hierarchy first, then cpuacct, and its choice, kept in unified_, decides which file
 * milliseconds() reads. The destructor moves the remaining pids to the parent before rmdir,
 * because the kernel refuses to remove a group that still holds processes.
 */
#include "TestSupport/CpuGroup.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::testing {

namespace {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The kernel accepts or refuses the move when the pid is written, so the flush must come before
// the stream state is read.
bool put(const std::filesystem::path& procs, pid_t process) {
    std::ofstream out(procs);
    out << process << "\n";
    out.flush();
    return static_cast<bool>(out);
}

// Where a hierarchy is mounted, by its type and (for version 1) its controller.
std::filesystem::path mountOf(const std::string& type, const std::string& option) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string device, point, kind, options, rest; mounts >> device >> point >> kind >> options;) {
        std::getline(mounts, rest);
        if (kind != type) continue;
        // Commas on both sides make it match whole options: "cpuacct" is found in
        // ",rw,cpu,cpuacct,", while "cpu" would not match "cpuset".
        if (!option.empty() && ("," + options + ",").find("," + option + ",") == std::string::npos) continue;
        return point;
    }
    return {};
}

// This process's group in a hierarchy: "0::" for the unified one, else its controller's line.
std::filesystem::path ownGroup(const std::string& key) {
    std::ifstream lines("/proc/self/cgroup");
    for (std::string line; std::getline(lines, line);) {
        // In "4:cpu,cpuacct:/a" the colons are at 1 and 13, giving "cpu,cpuacct" and the path
        // "/a". The leading slash is dropped, since joining an absolute path to the mount would
        // replace the mount.
        auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        auto controllers = line.substr(first + 1, second - first - 1);
        if (key.empty() ? line.rfind("0::", 0) == 0 : ("," + controllers + ",").find("," + key + ",") != std::string::npos)
            return std::filesystem::path(line.substr(second + 1)).relative_path();
    }
    return {};
}

}  // namespace

CpuGroup::CpuGroup(pid_t process) {
    const std::string name = "velmor-bench-" + std::to_string(::getpid());
    for (bool unified : {true, false}) {
        auto mount = unified ? mountOf("cgroup2", "") : mountOf("cgroup", "cpuacct");
        if (mount.empty()) continue;
        auto parent = mount / ownGroup(unified ? "" : "cpuacct");
        auto group = parent / name;
        std::error_code error;
        std::filesystem::create_directory(group, error);
        if (error) continue;
        if (put(group / "cgroup.procs", process)) {
            group_ = group;
            parent_ = parent;
            unified_ = unified;
            return;
        }
        // A group can be made and still refuse the process; it is removed before the next
        // hierarchy is tried.
        std::filesystem::remove(group, error);
    }
    throw std::runtime_error("no control group for the measured process");
}

CpuGroup::~CpuGroup() {
    // Whatever still runs in it goes back, and the group with nothing in it goes.
    std::istringstream procs(slurp(group_ / "cgroup.procs"));
    for (pid_t pid; procs >> pid;) put(parent_ / "cgroup.procs", pid);
    ::rmdir(group_.c_str());
}

double CpuGroup::milliseconds() const {
    // cpuacct.usage is in nanoseconds and usage_usec in microseconds: 2500000 and 2500 both give
    // 2.5 ms.
    if (!unified_) return std::stod(slurp(group_ / "cpuacct.usage")) / 1e6;
    std::istringstream stat(slurp(group_ / "cpu.stat"));
    for (std::string key, value; stat >> key >> value;)
        if (key == "usage_usec") return std::stod(value) / 1e3;
    throw std::runtime_error("the group counts no CPU time");
}

}  // namespace velmor::testing
