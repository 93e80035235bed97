// velmor-control-relay SOCKET [UID]: as UID (when given) connect to SOCKET, then copy bytes from
// descriptor 0 to the socket and from the socket to descriptor 0 until either side ends. Prints
// "connected" on standard error once connected; exits 2 when the connection fails. Like the
// application it stands for, it makes itself non-dumpable before anything else, so that no other
// process of its user can reach into it and the service admits it.

#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../RelayBytes.h"

int main(int argc, char** argv) {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 3;
    if (argc < 2 || argc > 3) return 64;
    if (argc == 3) {
        auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
    }
    int fd = velmor::testing::connectUnix(argv[1], SOCK_CLOEXEC);
    if (fd < 0) return 2;
    std::fputs("connected\n", stderr);
    return velmor::testing::relayUntilEnd(fd);
}
