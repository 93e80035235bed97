#include "LinuxPlatform/Peers/PeerProcess.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <string_view>
#include <utility>

#include "LinuxPlatform/Files/Files.h"
#include "LinuxPlatform/Peers/ProcessView.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Support/Numbers.h"
#include "Support/Text.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace velmor {

namespace {

// A stat line is a few hundred bytes.
constexpr std::size_t statLimit = 4096;

std::optional<std::uint64_t> startTime(const FileDescriptor& dir) {
    auto stat = readSmallFileAt(dir, "stat", statLimit);
    if (!stat.read()) return std::nullopt;
    auto field = startTimeField(stat.content);
    if (!field) return std::nullopt;
    return numbers::parseUnsigned(*field);
}

// A Qt application maps a few hundred files; the kernel's listing of them is some tens of kilobytes.
constexpr std::size_t mapsLimit = 4 << 20;

std::string_view field(std::string_view& line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    auto end = line.find(' ');
    auto token = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return token;
}

// The kernel's escape of a newline in a mapped path.
std::string unescapePath(std::string_view path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\\' && path.substr(i, 4) == "\\012") {
            out += '\n';
            i += 3;
        } else {
            out += path[i];
        }
    }
    return out;
}

std::optional<std::uint64_t> hexNumber(std::string_view text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = text::hexValue(c);
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return value;
}

// Whether the mapping's file, named by path, device ("fd:01") and inode, is a root-owned file
// nobody else may write.
bool rootFile(const std::string& path, std::string_view device, std::string_view inode) {
    auto colon = device.find(':');
    if (colon == std::string_view::npos) return false;
    auto major = hexNumber(device.substr(0, colon)), minor = hexNumber(device.substr(colon + 1));
    auto number = numbers::parseUnsigned(inode);
    if (!major || !minor || !number) return false;
    struct stat info {};
    if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    return info.st_ino == *number && ::major(info.st_dev) == *major && ::minor(info.st_dev) == *minor;
}

}  // namespace

std::optional<PeerProcess> PeerProcess::of(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return std::nullopt;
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
    if (!peer.alive()) return std::nullopt;
    return peer;
}

bool PeerProcess::alive() const {
    return pidfd_ && signalThrough(pidfd_.get(), 0) && startTime(procDir_);
}

std::optional<ProcessImage> PeerProcess::image() const {
    if (!procDir_) return std::nullopt;
    struct stat info {};
    if (::fstatat(procDir_.get(), "exe", &info, 0) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // Read after the program: a folder still readable, and a process not yet reaped, hold what
    // was read for this process (one read of the stat line, as alive() would take).
    auto started = startTime(procDir_);
    if (!started || !signalThrough(pidfd_.get(), 0)) return std::nullopt;
    ProcessImage image;
    image.started = *started;
    image.device = info.st_dev;
    image.inode = info.st_ino;
    image.size = info.st_size;
    image.modifiedSeconds = info.st_mtim.tv_sec;
    image.modifiedNanoseconds = info.st_mtim.tv_nsec;
    image.changedSeconds = info.st_ctim.tv_sec;
    image.changedNanoseconds = info.st_ctim.tv_nsec;
    return image;
}

}  // namespace velmor

namespace velmor {

FileDescriptor PeerProcess::openProgram() const {
    if (!procDir_) return FileDescriptor();
    return openForReadingAt(procDir_, "exe");
}

bool PeerProcess::sealed() const {
    if (!procDir_) return false;
    // The kernel gives a non-dumpable process's files (not its folder itself) to root.
    struct stat file {};
    if (::fstatat(procDir_.get(), "status", &file, AT_SYMLINK_NOFOLLOW) != 0 || file.st_uid != 0) return false;
    auto status = readSmallFileAt(procDir_, "status", 64 * 1024);
    if (!status.read()) return false;
    bool untraced = false;
    for (auto line : text::lines(status.content, text::LineBreaks::lineFeed)) {
        if (!line.starts_with("TracerPid:")) continue;
        line.remove_prefix(10);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        untraced = line == "0";
        break;
    }
    return untraced && alive();
}

bool PeerProcess::codeFromRootFiles() const {
    if (!procDir_) return false;
    auto maps = readSmallFileAt(procDir_, "maps", mapsLimit);
    if (!maps.read()) return false;
    std::string_view rest = maps.content;
    std::string lastChecked;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        field(line);  // the range
        auto permissions = field(line);
        field(line);  // the offset
        auto device = field(line);
        auto inode = field(line);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (permissions.size() < 3) return false;
        if (permissions[2] != 'x') continue;
        if (inode == "0") {
            if (line == "[vdso]" || line == "[vsyscall]") continue;
            return false;
        }
        auto path = unescapePath(line);
        // A file's segments come one after another.
        auto identity = std::string(device) + " " + std::string(inode) + " " + path;
        if (identity == lastChecked) continue;
        if (!rootFile(path, device, inode)) return false;
        lastChecked = std::move(identity);
    }
    return alive();
}

}  // namespace velmor
