#pragma once

// Opening, examining and reading files for the core's readers, which make no system call of
// their own. Nothing here throws.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Process/FileDescriptor.h"

namespace velmor {

// Whether a symbolic link in the last place of a path is followed. A reader of our own state
// refuses one; system files (resolv.conf, os-release) are links by design.
enum class Links { follow, refuse };

// Whether a path names anything (links followed): yes, no, or cannot tell (a permission error).
enum class PathPresence { present, absent, unknown };
PathPresence pathPresence(const std::filesystem::path& path);

struct FileStatus {
    bool regular = false;
    std::uint32_t permissions = 0;  // the mode's permission bits
    std::uint32_t owner = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool writableByGroupOrOthers() const;
    bool sameFile(const FileStatus& other) const { return device == other.device && inode == other.inode; }
};

// Opens for reading, never becoming the controlling terminal and never blocking on a pipe or a
// device while opening. Holds nothing when the file cannot be opened.
[[nodiscard]] FileDescriptor openForReading(const std::filesystem::path& path, Links links);
// The same inside an open folder, and blocking like a plain open (a pipe waits for its writer).
[[nodiscard]] FileDescriptor openForReadingAt(const FileDescriptor& folder, const std::string& name);
[[nodiscard]] FileDescriptor openFolder(const std::filesystem::path& path);

[[nodiscard]] std::optional<FileStatus> fileStatus(const FileDescriptor& file);
// The file the name inside the folder leads to (links followed).
[[nodiscard]] std::optional<FileStatus> fileStatusAt(const FileDescriptor& folder, const std::string& name);

// The effective user of this process.
std::uint32_t effectiveUser();

// Reads the rest of the file in chunks, handing each to `chunk`; false on a read error or when
// `chunk` returns false.
[[nodiscard]] bool readChunks(const FileDescriptor& file, const std::function<bool(std::string_view)>& chunk);

// A whole small file, read with a size bound.
struct SmallFile {
    enum class Outcome { read, absent, tooLarge, notRegular, failed };
    Outcome outcome = Outcome::failed;
    // The file when read; for tooLarge its first limit + 1 bytes.
    std::string content;
    // The system's error number for absent and failed.
    int error = 0;

    bool read() const { return outcome == Outcome::read; }
};

// At most `limit` bytes of a regular file: anything else (a pipe, a device, a folder) is
// notRegular and is not read, so it cannot block the reader.
[[nodiscard]] SmallFile readSmallFile(const std::filesystem::path& path, std::size_t limit, Links links);
// At most `limit` bytes of the file the name inside the folder leads to, whatever its kind
// (the kernel's process files).
[[nodiscard]] SmallFile readSmallFileAt(const FileDescriptor& folder, const std::string& name, std::size_t limit);

}  // namespace velmor
