#pragma once

// The one owner of the kill switch: a running service holds a write lock on a file of its own for
// the life of its process, and `--disable-protection` holds it while it removes the rules, so the
// command finds a running service instead of racing it, and a service starting meanwhile waits
// for it. Record locks end with their process and are not inherited by children.

#include <sys/types.h>

#include <string>
#include <variant>

#include "Process/FileDescriptor.h"

namespace velmor {

class InstanceLock {
public:
    // Waits until the lock is free and takes it. Throws std::system_error when the file cannot be
    // opened or locked.
    static InstanceLock wait(const std::string& path);

    // The process holding it now; 0 when the kernel does not say.
    struct Held {
        pid_t holder = 0;
    };
    // Takes the lock when it is free. Throws std::system_error as wait() does.
    static std::variant<InstanceLock, Held> tryTake(const std::string& path);

private:
    explicit InstanceLock(FileDescriptor file) : file_(std::move(file)) {}
    FileDescriptor file_;
};

}  // namespace velmor
