#pragma once

// Tests start the real service program against their own folders and stand-ins: the environment
// variable VELMOR_PLATFORM_FILE names a JSON object whose members replace fields of the platform
// table (texts by field name, e.g. {"pfctl": "/tmp/x/pfctl", "serviceSocket": "/tmp/x/control"}).
// The file is honoured only when it is a root-owned regular file that group and others cannot
// write, so only root can redirect a root program.

#include <optional>
#include <string>

#include "LinuxPlatform/PlatformTable/Platform.h"

namespace velmor {

inline constexpr const char* platformFileVariable = "VELMOR_PLATFORM_FILE";

// The table with the file's fields applied. Throws std::runtime_error for a file that is not
// honoured (owner, mode, a link in its place), does not parse, or names an unknown field or a
// field of the wrong type.
Platform platformFromFile(const std::string& path, Platform base = Platform::defaults());

// The file named by the environment, when set.
std::optional<std::string> platformFileFromEnvironment();

// Whether the path names, without a link in its place, a regular file owned by root that group
// and others cannot write.
bool rootOwnedFile(const std::string& path);

}  // namespace velmor
