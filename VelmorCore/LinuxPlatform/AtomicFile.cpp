/*
 * Replaces a file so that readers see either the old content or the whole new one, and reads a
 * small file back up to a limit. Writing goes through a temporary file in the same folder: set the
 * mode, write, flush, close, then rename over the target. Failures up to the rename remove the
 * temporary file and throw std::system_error.
 */
#include "LinuxPlatform/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor {

namespace {

// Reads errno, so cleanup before it must preserve the value.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    std::string pattern = path.string() + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot create a file beside " + path.string());
    auto discard = [&] {
        int saved = errno;
        ::close(fd);
        ::unlink(name.data());
        errno = saved;
    };
    // mkostemp creates the file with mode 0600, and fchmod is not narrowed by the umask.
    if (::fchmod(fd, mode) != 0) {
        discard();
        fail("cannot set the mode of " + path.string());
    }
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            discard();
            fail("cannot write " + path.string());
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename; otherwise a crash could leave the new name on incomplete content.
    if (::fsync(fd) != 0) {
        discard();
        fail("cannot flush " + path.string());
    }
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(name.data());
        errno = saved;
        fail("cannot write " + path.string());
    }
    if (::rename(name.data(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(name.data());
        errno = saved;
        fail("cannot replace " + path.string());
    }
    // The rename itself must survive a crash too.
    auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

std::optional<std::string> readFileIfPresent(const std::filesystem::path& path, std::size_t limit) {
    // O_NOFOLLOW makes a symbolic link at the path an error, not an absent file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    if (fd < 0) fail("cannot read " + path.string());
    std::string text;
    char buffer[65536];
    while (text.size() <= limit) {
        // Reads at most one byte past the limit: with a limit of 10, a result of 11 bytes tells
        // the caller the file is too long.
        std::size_t want = std::min(sizeof buffer, limit + 1 - text.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            fail("cannot read " + path.string());
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace velmor
