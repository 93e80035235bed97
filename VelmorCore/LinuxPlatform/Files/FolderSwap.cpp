/*
 * Creates folders and files with exact modes, flushes them, and puts a finished path in place of
 * another. A caller can try exchangePaths first and turn to replaceByRenames when it returns
 * false. Failures become std::system_error with the errno of the step that failed, and a half-made
 * file or folder is taken away before the throw.
 */
#include "LinuxPlatform/Files/FolderSwap.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Process/FileDescriptor.h"

namespace velmor {

namespace {

// The generic category lets callers compare code().value() with errno constants such as EEXIST.
[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void createFolder(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) fail(errno, "cannot create " + path.string());
    // mkdir's mode is cut by the umask: under 077 a requested 0755 would come out as 0700.
    if (::chmod(path.c_str(), mode) != 0) {
        int saved = errno;
        ::rmdir(path.c_str());
        fail(saved, "cannot set the mode of " + path.string());
    }
}

// When createFolder throws, the object never exists and its destructor does not run, so a folder
// that was already there is not removed.
WorkFolder::WorkFolder(std::filesystem::path path) : path_(std::move(path)) { createFolder(path_, 0700); }

WorkFolder::~WorkFolder() {
    // Takes file-system errors instead of letting them be thrown; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeNewFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) fail(errno, "cannot create " + path.string());
    auto discard = [&](const std::string& what) {
        // Kept first, because closing and unlinking may change errno. The lambda ends in fail, so
        // control never comes back to the line that called it.
        int saved = errno;
        file.reset();
        ::unlink(path.c_str());
        fail(saved, what + path.string());
    };
    if (::fchmod(file.get(), mode) != 0) discard("cannot set the mode of ");
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) discard("cannot write ");
        // A write may take less than was asked: if 60 of 100 bytes go out, the next round starts
        // at 60 with 40 left.
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0) discard("cannot flush ");
    // Closing can be the first to report a write error, so its result counts as well.
    if (!file.reset()) {
        int saved = errno;
        ::unlink(path.c_str());
        fail(saved, "cannot write " + path.string());
    }
}

void syncFolder(const std::filesystem::path& path) {
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) fail(errno, "cannot open " + path.string());
    if (::fsync(folder.get()) != 0) fail(errno, "cannot flush " + path.string());
}

bool exchangePaths(const std::filesystem::path& first, const std::filesystem::path& second) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return true;
    // EINVAL: the file system does not know the flag; ENOSYS/ENOTSUP: no such call or support.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
    fail(errno, "cannot exchange " + first.string() + " and " + second.string());
}

void replaceByRenames(const std::filesystem::path& replacement, const std::filesystem::path& target,
                      const std::filesystem::path& aside) {
    if (::rename(target.c_str(), aside.c_str()) != 0) fail(errno, "cannot move " + target.string() + " aside");
    if (::rename(replacement.c_str(), target.c_str()) != 0) {
        // Moving the target back may change errno, and the error to report is that of the failed
        // move.
        int saved = errno;
        ::rename(aside.c_str(), target.c_str());
        fail(saved, "cannot move " + replacement.string() + " to " + target.string());
    }
}

}  // namespace velmor
