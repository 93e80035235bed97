/*
 * Replaces a file as a whole by way of a temporary beside it, clears away temporaries left by an
 * interrupted replacement, and reads a file that may be missing. The new content is written,
 * flushed and closed before the rename, so a reader finds either the old file or the complete new
 * one. The clean-up knows temporaries only by their name pattern, so it and the writer must change
 * together.
 */
#include "LinuxPlatform/Files/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LinuxPlatform/Files/Files.h"
#include "Process/FileDescriptor.h"

namespace velmor {

namespace {

[[noreturn]] void fail(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }
[[noreturn]] void fail(const std::string& what) { fail(errno, what); }

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    // The temporary shares the target's folder because rename cannot cross file systems.
    std::string pattern = path.string() + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FileDescriptor file(::mkostemp(name.data(), O_CLOEXEC));
    if (!file) fail("cannot create a file beside " + path.string());
    auto discard = [&](const std::string& what) {
        // Saved first, since closing and unlinking may change errno before it is reported.
        int saved = errno;
        file.reset();
        ::unlink(name.data());
        fail(saved, what);
    };
    // mkostemp creates the file with mode 0600, and fchmod ignores the umask, so the file gets
    // exactly the mode asked for.
    if (::fchmod(file.get(), mode) != 0) discard("cannot set the mode of " + path.string());
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) discard("cannot write " + path.string());
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0) discard("cannot flush " + path.string());
    // A delayed write error can surface at close, so it is checked while the old file is still in
    // place.
    if (!file.reset()) discard("cannot write " + path.string());
    if (::rename(name.data(), path.c_str()) != 0) discard("cannot replace " + path.string());
    // The rename itself must survive a crash too; a folder that cannot be flushed is reported.
    auto folderPath = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    auto folder = openFolder(folderPath);
    // The new content is already in place here, so this exception does not mean that the old file
    // was kept.
    if (!folder || ::fsync(folder.get()) != 0) fail("cannot flush the folder of " + path.string());
}

void removeLeftoverTemporaries(const std::filesystem::path& path) {
    // mkostemp's names: the path, a dot and six letters or digits.
    const std::string prefix = path.filename().string() + ".";
    auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        // For "rules.json" the prefix has 11 characters, so only names of 17 go on to the check of
        // the last six.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            }))
            continue;
        std::error_code kind;
        // is_regular_file follows links, so links are ruled out first.
        if (!it->is_symlink(kind) && it->is_regular_file(kind)) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

std::optional<std::string> readFileIfPresent(const std::filesystem::path& path, std::size_t limit) {
    auto file = readSmallFile(path, limit, Links::refuse);
    switch (file.outcome) {
        case SmallFile::Outcome::read:
        case SmallFile::Outcome::tooLarge: return std::move(file.content);
        case SmallFile::Outcome::absent:
            // Only ENOENT counts as missing; any other error is thrown, so the caller cannot take
            // an unreachable file for an absent one.
            if (file.error == ENOENT) return std::nullopt;
            fail(file.error, "cannot read " + path.string());
        case SmallFile::Outcome::notRegular: fail(EINVAL, "not a plain file: " + path.string());
        case SmallFile::Outcome::failed: break;
    }
    fail(file.error, "cannot read " + path.string());
}

}  // namespace velmor
