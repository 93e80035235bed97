#include "LinuxPlatform/PeerProcess.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "LinuxPlatform/Platform.h"
#include "Support/Numbers.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace velmor {

namespace {

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::optional<std::string> readAt(int dir, const char* name) {
    int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Field 22 of the stat line, counted after the last ")" (the command name may hold anything).
std::optional<std::uint64_t> startTime(int dir) {
    auto stat = readAt(dir, "stat");
    if (!stat) return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    for (int field = 3;; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto end = rest.find_first_of(" \n");
        auto token = rest.substr(0, end);
        if (token.empty()) return std::nullopt;
        if (field == 22) return numbers::parseUnsigned(token);
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
}

}  // namespace

std::optional<PeerProcess> PeerProcess::of(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return std::nullopt;
    int pidfd = -1;
    length = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 || pidfd < 0)
        pidfd = openPidfd(credentials.pid);
    if (pidfd < 0) return std::nullopt;
    auto path = platform().procRoot + "/" + std::to_string(credentials.pid);
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    PeerProcess peer(credentials.uid, credentials.pid, pidfd, dir);
    // Opened after the descriptor: while that process lives, its number names nobody else.
    if (dir < 0 || !peer.alive()) return std::nullopt;
    return peer;
}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : uid_(other.uid_),
      pid_(other.pid_),
      pidfd_(std::exchange(other.pidfd_, -1)),
      procDir_(std::exchange(other.procDir_, -1)) {}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
    if (this != &other) {
        this->~PeerProcess();
        uid_ = other.uid_;
        pid_ = other.pid_;
        pidfd_ = std::exchange(other.pidfd_, -1);
        procDir_ = std::exchange(other.procDir_, -1);
    }
    return *this;
}

PeerProcess::~PeerProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (procDir_ >= 0) ::close(procDir_);
    pidfd_ = procDir_ = -1;
}

bool PeerProcess::alive() const {
    return pidfd_ >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_, 0, nullptr, 0) == 0 && startTime(procDir_);
}

std::optional<ProcessImage> PeerProcess::image() const {
    if (procDir_ < 0) return std::nullopt;
    auto started = startTime(procDir_);
    if (!started) return std::nullopt;
    struct stat info {};
    if (::fstatat(procDir_, "exe", &info, 0) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    ProcessImage image;
    image.started = *started;
    image.device = info.st_dev;
    image.inode = info.st_ino;
    image.size = info.st_size;
    image.modifiedSeconds = info.st_mtim.tv_sec;
    image.modifiedNanoseconds = info.st_mtim.tv_nsec;
    image.changedSeconds = info.st_ctim.tv_sec;
    image.changedNanoseconds = info.st_ctim.tv_nsec;
    if (!alive()) return std::nullopt;
    return image;
}

}  // namespace velmor
