#pragma once

// A running process as the kernel shows it, held through a process descriptor and its /proc
// folder (under the platform table's procRoot): once the process is gone every reading fails,
// even when its number has been given to another process meanwhile.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "LinuxPlatform/Files/Files.h"
#include "Process/FileDescriptor.h"

namespace velmor {

class ProcessView {
public:
    // None when no such process exists or it cannot be held.
    [[nodiscard]] static std::optional<ProcessView> open(pid_t pid);
    // A process descriptor the caller keeps open while the view is used; its number comes from
    // our own descriptor table. None when the process is gone or lies outside our process-number
    // namespace.
    [[nodiscard]] static std::optional<ProcessView> ofPidfd(int pidfd);

    pid_t pid() const { return pid_; }
    // Whether the process still runs (it has not been reaped).
    [[nodiscard]] bool alive() const;
    // When it started, in clock ticks since boot (field 22 of its stat line), as digits.
    [[nodiscard]] std::optional<std::string> startTime() const;
    // The program it runs, opened for reading; holds nothing when it cannot be opened.
    [[nodiscard]] FileDescriptor openProgram() const;
    // What that program is now.
    [[nodiscard]] std::optional<FileStatus> programStatus() const;

private:
    ProcessView(pid_t pid, int pidfd, FileDescriptor owned, FileDescriptor folder);

    pid_t pid_;
    int pidfd_;
    FileDescriptor ownedPidfd_;
    FileDescriptor folder_;
};

// Field 22 of a stat line (the start time) as digits. The command name in field 2 may hold spaces
// and parentheses, so counting starts after the last ")".
std::optional<std::string> startTimeField(std::string_view stat);

// Whether a process with this number exists: `running` when we may signal it, `hidden` when it
// exists but belongs to someone we may not signal, `gone` otherwise.
enum class ProcessPresence { running, hidden, gone };
ProcessPresence processPresence(pid_t pid);

}  // namespace velmor
