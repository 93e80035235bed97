/*
 * Obtains the service's listening socket, either taken over from systemd or bound at a path, and
 * reports readiness. Both ways return a bare descriptor that the caller must close.
 * activationSocket() answers none when systemd passed nothing suitable, while bindServiceSocket()
 * throws on any failed step.
 */
#include "LinuxPlatform/Peers/ServiceSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <systemd/sd-daemon.h>

#include "LinuxPlatform/Peers/ControlFrame.h"
#include "Process/FileDescriptor.h"

namespace velmor {

namespace {

[[noreturn]] void fail(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }

}  // namespace

std::optional<int> activationSocket() {
    int count = sd_listen_fds(1);
    // Covers errors too, which are negative; with several sockets there is no telling which is
    // meant.
    if (count != 1) return std::nullopt;
    int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) return std::nullopt;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void notifyReady() { (void)sd_notify(1, "READY=1"); }

int bindServiceSocket(const std::string& folder, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte stays free for the terminating zero, which the zeroed address supplies: with 108
    // bytes in sun_path, the longest path is 107.
    if (path.empty() || path.size() >= sizeof address.sun_path) fail(ENAMETOOLONG, path);
    std::memcpy(address.sun_path, path.data(), path.size());

    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) fail(errno, "mkdir " + folder);
    // The checks and the chmod go through this one descriptor, so they concern the same folder.
    // O_NOFOLLOW refuses a symbolic link in its place.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) fail(errno, "open " + folder);
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) fail(errno, "stat " + folder);
    // Someone else's folder could let them swap the socket for their own.
    if (info.st_uid != 0) fail(EPERM, folder + " is not owned by root");
    // mkdir's mode is cut by the umask (077 would leave 0700), and an existing folder may have any
    // mode.
    if ((info.st_mode & 07777) != 0755 && ::fchmod(dir.get(), 0755) != 0) fail(errno, "chmod " + folder);
    dir.reset();

    struct stat old {};
    // A socket file left by an earlier run would make bind fail with EADDRINUSE. Anything else at
    // the path is kept and reported.
    if (::lstat(path.c_str(), &old) == 0) {
        if (!S_ISSOCK(old.st_mode)) fail(EEXIST, path + " is not a socket");
        if (::unlink(path.c_str()) != 0) fail(errno, "unlink " + path);
    }
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) fail(errno, "socket");
    // Before listen: a connection takes the option as it connects, so one made earlier would
    // never name the writers of its bytes.
    if (!controlframe::passSenders(socket.get())) fail(errno, "SO_PASSCRED");
    // bind creates the file under the umask, so the mode is widened before listen; until then
    // connections are refused.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(socket.get(), SOMAXCONN) != 0)
        fail(errno, "listen " + path);
    return socket.release();
}

}  // namespace velmor
