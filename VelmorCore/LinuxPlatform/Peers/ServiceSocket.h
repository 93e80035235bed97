#pragma once

// The listening control socket of the service: handed over by systemd socket activation, or
// bound by the service itself where nothing hands one over.

#include <optional>
#include <string>

namespace velmor {

// The listening Unix stream socket systemd passed to this process, when it passed exactly that.
// The activation variables are cleared, so children never see them.
std::optional<int> activationSocket();

// Tells systemd that the service is up (READY=1 on the notify socket it named, if any), so that
// what is ordered after the service starts only then. The variable is cleared, so children never
// see it.
void notifyReady();

// Makes `folder` a root-owned folder of mode 0755 (created when missing; refused when it is
// anything else or owned by someone else), puts a fresh socket at `path` inside it that every
// local user may connect to, and listens on it, every connection naming the writer of each byte
// it carries (controlframe::passSenders). Returns the listening descriptor. Throws
// std::system_error.
int bindServiceSocket(const std::string& folder, const std::string& path);

}  // namespace velmor
