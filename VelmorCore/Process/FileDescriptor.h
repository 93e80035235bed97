#pragma once

// The one owning file-descriptor type: closes what it holds, moves but never copies. It sits with
// the process runner, the lowest layer that talks to the kernel, so the Linux layer above can
// use it too; so do the process descriptors both of them hold processes by.

#include <sys/types.h>
#include <unistd.h>

#include <utility>

namespace velmor {

class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes ownership; a negative number holds nothing.
    explicit FileDescriptor(int fd) : fd_(fd < 0 ? -1 : fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes what is held; whether the close succeeded (nothing held counts as success). A
    // descriptor is gone after close whatever it answers, so it is never closed twice.
    bool reset() {
        if (fd_ < 0) return true;
        return ::close(std::exchange(fd_, -1)) == 0;
    }

private:
    int fd_ = -1;
};

// A process descriptor (pidfd) for the process with this number, while it is not yet reaped;
// holds nothing otherwise. Signals sent through it can never reach a process that got the
// number later.
FileDescriptor openProcessDescriptor(pid_t pid);
// Sends the signal (0 only checks) through a process descriptor; whether it was delivered.
bool signalThrough(int pidfd, int number);

}  // namespace velmor
