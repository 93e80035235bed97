#pragma once

// One step of the test clients' byte relay between the control socket and the test's end.

#include <cerrno>
#include <cstddef>

#include <sys/socket.h>
#include <sys/types.h>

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

}  // namespace velmor::testing
