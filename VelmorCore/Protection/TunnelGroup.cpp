#include "Protection/TunnelGroup.h"

#include <cerrno>
#include <vector>

#include <grp.h>
#include <unistd.h>

#include "Support/Failure.h"
#include "Support/Crypto.h"

namespace velmor {

std::uint32_t TunnelGroup::draw() {
    return lowest + static_cast<std::uint32_t>(crypto::randomBelow(highest - lowest + 1));
}

namespace {

// Whether the group database names this id. An unreadable database counts as naming it.
bool groupExists(std::uint32_t id) {
    std::vector<char> buffer(4096);
    for (;;) {
        group entry{};
        group* found = nullptr;
        int error = ::getgrgid_r(static_cast<gid_t>(id), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == 0 || error == ENOENT || error == ESRCH) return found != nullptr;
        return true;
    }
}

}  // namespace

void TunnelGroup::adopt(std::uint32_t group) {
    if (group < lowest || group > highest || groupExists(group)) throw Failure::filterEnable;
    if (::getegid() == static_cast<gid_t>(group)) return;
    if (::setegid(static_cast<gid_t>(group)) != 0) throw Failure::filterEnable;
}

}  // namespace velmor
