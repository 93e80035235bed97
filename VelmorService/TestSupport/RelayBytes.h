#pragma once

// The test clients' byte relay between the control socket and the test's end (descriptor 0).

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmor::testing {

// Copies what one read of `from` gives to `to`; false once either side is done.
inline bool relayOnce(int from, int to) {
    char buffer[65536];
    ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
        ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) return false;
        sent += m;
    }
    return true;
}

// Relays both ways until either side ends: 0, or 1 when waiting failed.
inline int relayUntilEnd(int fd) {
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !relayOnce(0, fd)) return 0;
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !relayOnce(fd, 0)) return 0;
    }
}

// A stream socket (with `flags`: SOCK_CLOEXEC or none) connected to `path`; -1 when that fails.
inline int connectUnix(const char* path, int flags) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace velmor::testing
