#pragma once

// The program file of this process, and whether a program file may be run as root.

#include <filesystem>
#include <optional>

namespace velmor {

// This process's executable as the system knows it (the procfs link, never argv[0]); none when
// the link cannot be read.
std::optional<std::filesystem::path> ownExecutable();

// A regular file (no link in its place) owned by root that group and others cannot write.
bool rootOwnedProgram(const std::filesystem::path& path);

}  // namespace velmor
