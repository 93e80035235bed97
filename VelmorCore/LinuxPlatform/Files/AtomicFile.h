#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace velmor {

// Replaces the file with exactly `content` and `mode`: written to a temporary file beside it,
// flushed to disk and renamed over it, so a reader sees the old or the new file, never a part.
// Throws std::system_error; the old file is then untouched and no temporary file is left. The one
// exception is a folder that cannot be flushed after the rename: that is thrown as well, with the
// new file in place but not sure to survive a crash.
void writeFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Removes the temporary files that writes of `path` cut short by a kill left beside it (plain
// files only; links and anything else of that name pattern are left). Errors are ignored: a
// leftover costs only its room.
void removeLeftoverTemporaries(const std::filesystem::path& path);

// The whole content of a state file, none when it does not exist. A link in its place is not
// followed, and anything but a plain file is refused unread. Reads at most limit + 1 bytes, so a
// result longer than `limit` means a larger file. Throws std::system_error for any other failure.
[[nodiscard]] std::optional<std::string> readFileIfPresent(const std::filesystem::path& path, std::size_t limit);

}  // namespace velmor
