#pragma once

// The system's group database and the process's effective group.

#include <cstdint>

namespace velmor {

// Whether the group database names this id. An unreadable database counts as naming it.
bool groupExists(std::uint32_t id);

// Makes `group` the effective group of the process (nothing to do when it already is); false
// when the system refuses.
[[nodiscard]] bool switchEffectiveGroup(std::uint32_t group);

}  // namespace velmor
