/*
 * Builds the process-wide table on first use and lets a scope swap it. Overrides nest, each
 * restoring the table it found, so they must end in reverse order.
 */
#include "LinuxPlatform/PlatformTable/Platform.h"

#ifndef VELMOR_TOOLS_DIR
// Used only when the build defines no folder of its own.
#define VELMOR_TOOLS_DIR "/usr/local/libexec/velmor-connect"
#endif

namespace velmor {

Platform Platform::withToolsDir(const std::string& dir) {
    Platform p;
    p.netstat = dir + "/netstat";
    p.route = dir + "/route";
    p.arp = dir + "/arp";
    p.sysctl = dir + "/sysctl";
    p.pfctl = dir + "/pfctl";
    return p;
}

Platform Platform::defaults() { return withToolsDir(VELMOR_TOOLS_DIR); }

Platform& platform() {
    static Platform table = Platform::defaults();
    return table;
}

PlatformOverride::PlatformOverride(Platform replacement) : saved_(platform()) { platform() = std::move(replacement); }

PlatformOverride::~PlatformOverride() { platform() = std::move(saved_); }

// "wlan0" matches the prefix "wl"; an empty list matches nothing.
bool interfaceInClass(const std::string& name, const std::vector<std::string>& prefixes) {
    for (const auto& prefix : prefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

}  // namespace velmor
