#pragma once

// The process at the other end of a connected Unix socket: its credentials as the kernel recorded
// them at connect time, and a process descriptor that keeps naming that very process.

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "Process/FileDescriptor.h"

namespace velmor {

// What identifies the program a process runs, cheaply: the process's start time and the
// executable file's identity and last change. Equal images mean the same process still runs the
// same, unchanged file (any write to the file moves its change time).
struct ProcessImage {
    std::uint64_t started = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0, changedNanoseconds = 0;

    bool operator==(const ProcessImage&) const = default;
};

class PeerProcess {
public:
    // The peer of a connected Unix stream socket. The process descriptor comes from the socket
    // itself where the kernel offers it (SO_PEERPIDFD, from Linux 6.5), which closes the window
    // in which the recorded pid could be reused; else from pidfd_open of the recorded pid. None
    // when the peer is gone or has no pid in our namespace.
    static std::optional<PeerProcess> of(int socket);

    std::uint32_t uid() const { return uid_; }
    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }

    // Whether the process still exists (a zombie no longer counts).
    bool alive() const;
    // The process's current image; none once it is gone.
    std::optional<ProcessImage> image() const;
    // The program it runs, opened for reading; holds nothing once it is gone.
    FileDescriptor openProgram() const;

    // Whether no process but root's can reach into this one: it is not dumpable (the files of its /proc
    // folder then belong to root)
    // and nothing traces it. False once it is gone.
    bool sealed() const;
    // Whether every executable mapping of the process comes from a regular file owned by root that
    // group and others cannot write (found by its path in our mount namespace, and the very file
    // the mapping names by device and inode), the kernel's own vdso aside. Anonymous executable
    // memory, a deleted or replaced file, and a file we cannot see all count against it.
    bool codeFromRootFiles() const;

private:
    PeerProcess(std::uint32_t uid, pid_t pid, FileDescriptor pidfd, FileDescriptor procDir)
        : uid_(uid), pid_(pid), pidfd_(std::move(pidfd)), procDir_(std::move(procDir)) {}

    std::uint32_t uid_ = 0;
    pid_t pid_ = -1;
    FileDescriptor pidfd_;
    // The process's /proc folder: reads through it fail once the process is gone.
    FileDescriptor procDir_;
};

}  // namespace velmor
