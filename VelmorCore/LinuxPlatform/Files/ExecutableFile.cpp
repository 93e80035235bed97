/*
 * Finds the running program through the procfs link below the platform's procRoot, and judges
 * whether only root can have written a program file. That judgement asks the opened descriptor for
 * owner and mode, so a path changed in between cannot mix two files.
 */
#include "LinuxPlatform/Files/ExecutableFile.h"

#include <unistd.h>

#include <vector>

#include "LinuxPlatform/Files/Files.h"
#include "LinuxPlatform/PlatformTable/Platform.h"

namespace velmor {

std::optional<std::filesystem::path> ownExecutable() {
    const std::string link = platform().procRoot + "/self/exe";
    std::vector<char> buffer(4096);
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink cuts a long target silently, so a result that fills all 4096 bytes counts as cut
    // off.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    std::string target(buffer.data(), static_cast<std::size_t>(n));
    // A deleted or replaced program reads as "<path> (deleted)": no file to look beside.
    if (target.front() != '/' || target.ends_with(" (deleted)")) return std::nullopt;
    return std::filesystem::path(target);
}

bool rootOwnedProgram(const std::filesystem::path& path) {
    const auto& name = path.native();
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    auto file = openForReading(path, Links::refuse);
    if (!file) return false;
    auto status = fileStatus(file);
    return status && status->regular && status->owner == 0 && !status->writableByGroupOrOthers();
}

}  // namespace velmor
