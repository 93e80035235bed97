#pragma once

// The file-system steps of putting a finished folder in place: exact modes, create-only
// writes, flushing, and exchanging two paths in one step.

#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace velmor {

// Creates the folder (its parent must exist) with exactly `mode`, whatever the umask.
// Throws std::system_error, EEXIST when anything is already there.
void createFolder(const std::filesystem::path& path, mode_t mode);

// A folder of mode 0700 made at construction (createFolder's errors) and removed with everything
// in it when the scope ends, however it ends.
class WorkFolder {
public:
    explicit WorkFolder(std::filesystem::path path);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Creates the file with `content` and exactly `mode`, refusing (EEXIST) when anything is already
// there, a link included; flushed to disk. Throws std::system_error; a failed write leaves no file.
void writeNewFile(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Flushes a folder's entries to disk. Throws std::system_error.
void syncFolder(const std::filesystem::path& path);

// Swaps what two existing paths name, in one atomic step; both must lie on one file system.
// False when the file system cannot exchange (some, overlay among them, refuse it); any other
// failure throws std::system_error. Nothing changes unless it returns true.
bool exchangePaths(const std::filesystem::path& first, const std::filesystem::path& second);

// Where no exchange is possible: the target moves to `aside` (which must not exist), then the
// replacement to the target; when that second move fails the target is moved back. Readers may
// find the target absent between the two moves. Throws std::system_error.
void replaceByRenames(const std::filesystem::path& replacement, const std::filesystem::path& target,
                      const std::filesystem::path& aside);

}  // namespace velmor
