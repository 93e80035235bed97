#pragma once

// Who sits at the machine: the user of the active session on seat0, as systemd-logind knows it.

#include <cstdint>

namespace velmor {

// The uid that matches nobody.
inline constexpr std::uint32_t noConsoleUser = 4294967295u;

// The uid of the active user session on seat0; noConsoleUser when there is none (no seat, the
// login screen, a failed query). With Platform::consoleUserFile set, the decimal uid in that file
// instead, honoured only while it is a root-owned file group and others cannot write (anything
// else: noConsoleUser).
std::uint32_t consoleUser();

}  // namespace velmor
