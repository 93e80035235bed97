// velmor-control-attacker MODE ...: what a hostile process of the console user tries against the
// service's peer checks. Standard input is the test's end; bytes are relayed between it and the
// connection the attack ends up holding, as the relay does.
//
//   take PID FD UID [user]  takes descriptor FD of process PID with pidfd_getfd (as root, then
//                           as UID; with "user", as UID from the start), then relays through it
//   fork SOCKET RELAY UID   as UID connects to SOCKET, forks a child that keeps the connection
//                           and relays through it, and execs RELAY (the genuine client) in its
//                           own place, still holding the connection
//   trace SOCKET RELAY UID  as UID runs RELAY under its own ptrace
//   write SOCKET RELAY UID HEX  as UID connects to SOCKET, writes the bytes HEX spells and execs
//                           RELAY (which makes a connection of its own), keeping the first
//
// Exits 2 when the attack could not be made.

#include <grp.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../RelayBytes.h"

namespace {

bool become(const char* uid) {
    auto id = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
    return ::setgroups(0, nullptr) == 0 && ::setgid(id) == 0 && ::setuid(id) == 0;
}

[[noreturn]] void relay(int fd) {
    std::fputs("attacking\n", stderr);
    std::_Exit(velmor::testing::relayUntilEnd(fd));
}

int take(int argc, char** argv) {
    if (argc < 5) return 64;
    bool asUser = argc > 5 && std::string(argv[5]) == "user";
    if (asUser && !become(argv[4])) return 3;
    auto pid = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return 2;
    int stolen = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(argv[3]), 0));
    if (stolen < 0) return 2;
    if (!asUser && !become(argv[4])) return 3;
    relay(stolen);
}

int forkAndExec(int argc, char** argv) {
    if (argc != 5) return 64;
    if (!become(argv[4])) return 3;
    int fd = velmor::testing::connectUnix(argv[2], 0);  // inherited across the exec
    if (fd < 0) return 2;
    pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) relay(fd);
    // The genuine client, with an input that never ends so that it stays.
    int keep[2];
    if (::pipe(keep) != 0 || ::dup2(keep[0], 0) < 0) return 2;
    ::execl(argv[3], argv[3], argv[2], static_cast<char*>(nullptr));
    return 2;
}

int trace(int argc, char** argv) {
    if (argc != 5) return 64;
    if (!become(argv[4])) return 3;
    pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) std::_Exit(2);
        ::execl(argv[3], argv[3], argv[2], static_cast<char*>(nullptr));
        std::_Exit(2);
    }
    std::fputs("attacking\n", stderr);
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, 0) != child) return errno == EINTR ? 0 : 1;
        if (WIFEXITED(status) || WIFSIGNALED(status)) return 0;
        int signal = WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
        ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
}

int writeAndExec(int argc, char** argv) {
    if (argc != 6) return 64;
    if (!become(argv[4])) return 3;
    std::string bytes;
    for (const char* at = argv[5]; at[0] && at[1]; at += 2)
        bytes += static_cast<char>(std::strtoul(std::string(at, 2).c_str(), nullptr, 16));
    int fd = velmor::testing::connectUnix(argv[2], 0);  // inherited across the exec
    if (fd < 0) return 2;
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return 2;
    ::execl(argv[3], argv[3], argv[2], static_cast<char*>(nullptr));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    std::string mode = argv[1];
    if (mode == "take") return take(argc, argv);
    if (mode == "fork") return forkAndExec(argc, argv);
    if (mode == "trace") return trace(argc, argv);
    if (mode == "write") return writeAndExec(argc, argv);
    return 64;
}
