/*
 * Sums memory over this process and its descendants: it maps each numeric /proc folder to its
 * parent, grows the set of own pids from that map, then adds up two figures for each pid.
 */
#include "TestSupport/ProcessMemory.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <QCoreApplication>

namespace velmor::testing {

namespace {

// A field of a /proc key-value file, in kilobytes; 0 when absent.
double field(const std::filesystem::path& file, const std::string& name) {
    std::ifstream in(file);
    std::string key;
    while (in >> key) {
        if (key == name) {
            double value = 0;
            in >> value;
            return value;
        }
        std::getline(in, key);
    }
    // Also reached when the file cannot be opened, so a process that exits during the scan adds 0.
    return 0;
}

}  // namespace

ProcessMemory ProcessMemory::ofThisTree() {
    std::map<long, long> parents;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        parents[std::stol(name)] = static_cast<long>(field(entry.path() / "status", "PPid:"));
    }
    std::set<long> ours{static_cast<long>(QCoreApplication::applicationPid())};
    // Repeats until a pass adds nothing, as a child can have a lower pid than its parent: with 100
    // ours, 200 started by 100 and 50 by 200, the first pass adds 200 and the second 50.
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, parent] : parents)
            if (ours.count(parent) && ours.insert(pid).second) grew = true;
    }
    ProcessMemory memory;
    for (long pid : ours) {
        const auto folder = std::filesystem::path("/proc") / std::to_string(pid);
        memory.resident += field(folder / "status", "VmRSS:") / 1024;
        memory.proportional += field(folder / "smaps_rollup", "Pss:") / 1024;
    }
    return memory;
}

}  // namespace velmor::testing
