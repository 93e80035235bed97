#pragma once

// What the application checks before it trusts the end of the service's socket: only root may
// have made the folder the socket lies in, and only root may be listening on it.

#include <sys/types.h>

#include <optional>
#include <string>

namespace velmor {

// Whether `path` is a folder (not a symbolic link) owned by root that neither group nor others may
// write, so no other user can have put a socket there.
bool rootOnlyFolder(const std::string& path);

// The user id of the process at the other end of a connected Unix socket, as the kernel recorded
// it when that end listened; none when the kernel does not say.
std::optional<uid_t> peerUid(int fd);

}  // namespace velmor
