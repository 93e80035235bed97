/*
 * Wraps the system calls for opening, examining and reading files, and turns their results into
 * plain values: a descriptor that may be empty, an optional status, or a SmallFile with its
 * outcome. The small-file readers open first and then collect chunks into a bounded string; the
 * one that takes a path also checks the kind of the open file in between. Errors travel in errno,
 * so a failure must be turned into a result before another call changes it.
 */
#include "LinuxPlatform/Files/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmor {

namespace {

FileStatus statusOf(const struct stat& info) {
    return FileStatus{S_ISREG(info.st_mode), static_cast<std::uint32_t>(info.st_mode & 07777),
                      static_cast<std::uint32_t>(info.st_uid), static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

// Reads up to limit + 1 bytes, so that more than `limit` shows as tooLarge.
SmallFile readOpened(const FileDescriptor& file, std::size_t limit) {
    SmallFile result;
    std::string text;
    bool ok = readChunks(file, [&](std::string_view chunk) {
        // Keeps only what still fits into limit + 1 bytes: with a limit of 8 and a first chunk of
        // 20 bytes, 9 are kept and the return value stops the reading.
        text.append(chunk.substr(0, limit + 1 - text.size()));
        return text.size() <= limit;
    });
    // Tested before ok, because readChunks also returns false when the callback stops it, and
    // errno says nothing then.
    if (text.size() > limit) {
        result.outcome = SmallFile::Outcome::tooLarge;
    } else if (!ok) {
        result.error = errno;
        return result;
    } else {
        result.outcome = SmallFile::Outcome::read;
    }
    result.content = std::move(text);
    return result;
}

// Must run straight after the failing call, while errno is still its own. ENOTDIR counts as absent
// too, since a path that leads through a plain file names nothing.
SmallFile failedOpen() {
    SmallFile result;
    result.error = errno;
    if (errno == ENOENT || errno == ENOTDIR) result.outcome = SmallFile::Outcome::absent;
    return result;
}

}  // namespace

PathPresence pathPresence(const std::filesystem::path& path) {
    // stat follows links, so a link whose target is gone gives ENOENT and counts as absent.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return PathPresence::present;
    return errno == ENOENT || errno == ENOTDIR ? PathPresence::absent : PathPresence::unknown;
}

bool FileStatus::writableByGroupOrOthers() const { return (permissions & (S_IWGRP | S_IWOTH)) != 0; }

FileDescriptor openForReading(const std::filesystem::path& path, Links links) {
    const auto& name = path.native();
    // A C string would end at the NUL and name another file.
    if (name.empty() || name.find('\0') != std::string::npos) {
        errno = ENOENT;
        return FileDescriptor();
    }
    // O_NOFOLLOW concerns the last part of the path alone and makes open fail with ELOOP there;
    // links among the folders before it are still followed.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    return FileDescriptor(::open(name.c_str(), flags));
}

FileDescriptor openForReadingAt(const FileDescriptor& folder, const std::string& name) {
    return FileDescriptor(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
}

FileDescriptor openFolder(const std::filesystem::path& path) {
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<FileStatus> fileStatus(const FileDescriptor& file) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::nullopt;
    return statusOf(info);
}

std::optional<FileStatus> fileStatusAt(const FileDescriptor& folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, 0) != 0) return std::nullopt;
    return statusOf(info);
}

std::uint32_t effectiveUser() { return static_cast<std::uint32_t>(::geteuid()); }

bool readChunks(const FileDescriptor& file, const std::function<bool(std::string_view)>& chunk) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        // A signal came before any byte was read, so reading again loses nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!chunk(std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
    }
}

SmallFile readSmallFile(const std::filesystem::path& path, std::size_t limit, Links links) {
    auto file = openForReading(path, links);
    if (!file) return failedOpen();
    // Asks the open descriptor, not the path, so the file judged is the file read.
    auto status = fileStatus(file);
    if (!status) return failedOpen();
    if (!status->regular) return SmallFile{SmallFile::Outcome::notRegular, {}, 0};
    // Opened without blocking for the sake of pipes; a regular file reads the same either way.
    return readOpened(file, limit);
}

SmallFile readSmallFileAt(const FileDescriptor& folder, const std::string& name, std::size_t limit) {
    auto file = openForReadingAt(folder, name);
    if (!file) return failedOpen();
    return readOpened(file, limit);
}

}  // namespace velmor
