// velmor-control-relay SOCKET [UID]: as UID (when given) connect to SOCKET, then copy bytes from
// descriptor 0 to the socket and from the socket to descriptor 0 until either side ends. Prints
// "connected" on standard error once connected; exits 2 when the connection fails. Like the
// application it stands for, it makes itself non-dumpable before anything else, so that no other
// process of its user can reach into it and the service admits it.

#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../RelayBytes.h"

int main(int argc, char** argv) {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 3;
    if (argc < 2 || argc > 3) return 64;
    if (argc == 3) {
        auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
    std::fputs("connected\n", stderr);
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !velmor::testing::relayOnce(0, fd)) return 0;
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !velmor::testing::relayOnce(fd, 0)) return 0;
    }
}
