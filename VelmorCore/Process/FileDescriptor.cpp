#include "Process/FileDescriptor.h"

#include <sys/syscall.h>

namespace velmor {

// Direct system calls: this C library's <sys/pidfd.h> lacks C linkage for C++.
FileDescriptor openProcessDescriptor(pid_t pid) {
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
}

bool signalThrough(int pidfd, int number) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0u) == 0;
}

}  // namespace velmor
