/*
 * Identifies the process at the other end of a local socket and describes the executable it runs.
 * of() reads the peer's credentials, then holds a process descriptor and the process's folder
 * under procRoot. alive() and image() work through these two rather than the process number, which
 * can be reused once the process has ended.
 */
#include "LinuxPlatform/PeerProcess.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "LinuxPlatform/Files.h"
#include "LinuxPlatform/Platform.h"
#include "Support/Numbers.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace velmor {

namespace {

// A stat line is a few hundred bytes.
constexpr std::size_t statLimit = 4096;

// Field 22 of the stat line, counted after the last ")" (the command name may hold anything).
std::optional<std::uint64_t> startTime(const FileDescriptor& dir) {
    auto stat = readSmallFileAt(dir, "stat", statLimit);
    if (!stat.read()) return std::nullopt;
    auto close = stat.content.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(stat.content).substr(close + 1);
    // The text after the name begins with field 3, the state, so the count starts there. A line
    // that ends before field 22 gives nothing.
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
    // A kernel that does not know this option refuses it, and a descriptor is then opened by
    // number.
    int given = -1;
    length = sizeof given;
    FileDescriptor pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &given, &length) == 0) pidfd = FileDescriptor(given);
    if (!pidfd) pidfd = openProcessDescriptor(credentials.pid);
    if (!pidfd) return std::nullopt;
    // Opened after the descriptor: while that process lives, its number names nobody else.
    auto dir = openFolder(platform().procRoot + "/" + std::to_string(credentials.pid));
    if (!dir) return std::nullopt;
    PeerProcess peer(credentials.uid, credentials.pid, std::move(pidfd), std::move(dir));
    // Had the process ended before its folder was opened, the number could already name another;
    // its descriptor would then fail this check.
    if (!peer.alive()) return std::nullopt;
    return peer;
}

bool PeerProcess::alive() const {
    return pidfd_ && signalThrough(pidfd_.get(), 0) && startTime(procDir_);
}

std::optional<ProcessImage> PeerProcess::image() const {
    if (!procDir_) return std::nullopt;
    auto started = startTime(procDir_);
    if (!started) return std::nullopt;
    struct stat info {};
    // With no flags the link is followed, so the figures are those of the executable itself.
    if (::fstatat(procDir_.get(), "exe", &info, 0) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    ProcessImage image;
    image.started = *started;
    image.device = info.st_dev;
    image.inode = info.st_ino;
    image.size = info.st_size;
    image.modifiedSeconds = info.st_mtim.tv_sec;
    image.modifiedNanoseconds = info.st_mtim.tv_nsec;
    image.changedSeconds = info.st_ctim.tv_sec;
    image.changedNanoseconds = info.st_ctim.tv_nsec;
    // Checked last, so a process that ended during the reading yields no image.
    if (!alive()) return std::nullopt;
    return image;
}

}  // namespace velmor
