/*
 * Fills Unix socket addresses and opens listeners on them; a descriptor reaches the caller only
 * once bind and listen have both succeeded.
 */
#include "TestSupport/UnixSockets.h"

#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace velmor::testing {

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed last byte stays untouched, so a cut path is still terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

int listenAt(const std::string& path, int backlog) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    auto address = unixAddress(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace velmor::testing
