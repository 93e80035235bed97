#pragma once

// Unix stream sockets at a path, for tests that play the service or its client.

#include <string>

#include <sys/un.h>

namespace velmor::testing {

// The address of the socket at `path` (cut to the room of sun_path).
sockaddr_un unixAddress(const std::string& path);

// A listening socket bound at `path` (close-on-exec); -1 when that fails.
int listenAt(const std::string& path, int backlog = 1);

}  // namespace velmor::testing
