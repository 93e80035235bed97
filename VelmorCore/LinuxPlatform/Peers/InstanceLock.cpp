/*
 * Takes an exclusive record lock on a whole file, either waiting for it or reporting its holder;
 * the returned object owns the descriptor that keeps the lock.
 */
#include "LinuxPlatform/Peers/InstanceLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmor {

namespace {

FileDescriptor openLockFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    return file;
}

// Start and length stay 0, and a length of 0 reaches to the end of the file however far it grows.
struct flock wholeFile() {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

}  // namespace

// The lock belongs to the process: closing any other descriptor of this file in it also drops the
// lock.
InstanceLock InstanceLock::wait(const std::string& path) {
    auto file = openLockFile(path);
    auto lock = wholeFile();
    while (::fcntl(file.get(), F_SETLKW, &lock) != 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot lock " + path);
    }
    return InstanceLock(std::move(file));
}

std::variant<InstanceLock, InstanceLock::Held> InstanceLock::tryTake(const std::string& path) {
    auto file = openLockFile(path);
    for (;;) {
        auto lock = wholeFile();
        if (::fcntl(file.get(), F_SETLK, &lock) == 0) return InstanceLock(std::move(file));
        if (errno != EACCES && errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "cannot lock " + path);
        // F_GETLK overwrites its argument, so each round fills a fresh one.
        auto probe = wholeFile();
        if (::fcntl(file.get(), F_GETLK, &probe) != 0) return Held{};
        // Released between the two calls: try again.
        if (probe.l_type != F_UNLCK) return Held{probe.l_pid};
    }
}

}  // namespace velmor
