/*
 * Looks an id up through the C library's group functions and changes the effective group with
 * setegid.
 */
#include "LinuxPlatform/Peers/Groups.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmor {

bool groupExists(std::uint32_t id) {
    std::vector<char> buffer(4096);
    for (;;) {
        group entry{};
        group* found = nullptr;
        int error = ::getgrgid_r(static_cast<gid_t>(id), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit: the buffer doubles from 4096 bytes up to 1 MiB,
        // after which the error counts as a named id.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == 0 || error == ENOENT || error == ESRCH) return found != nullptr;
        return true;
    }
}

bool switchEffectiveGroup(std::uint32_t group) {
    if (::getegid() == static_cast<gid_t>(group)) return true;
    return ::setegid(static_cast<gid_t>(group)) == 0;
}

}  // namespace velmor
