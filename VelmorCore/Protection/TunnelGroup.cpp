/*
 * Draws the tunnel's group id and switches the process to it, refusing ids out of range or already
 * in use.
 */
#include "Protection/TunnelGroup.h"

#include "LinuxPlatform/Peers/Groups.h"
#include "Support/Crypto.h"
#include "Support/Failure.h"

namespace velmor {

std::uint32_t TunnelGroup::draw() {
    // The + 1 makes highest reachable: offsets run from 0 to 89000000.
    return lowest + static_cast<std::uint32_t>(crypto::randomBelow(highest - lowest + 1));
}

void TunnelGroup::adopt(std::uint32_t group) {
    if (group < lowest || group > highest || groupExists(group)) throw Failure::filterEnable;
    if (!switchEffectiveGroup(group)) throw Failure::filterEnable;
}

}  // namespace velmor
