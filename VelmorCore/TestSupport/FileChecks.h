#pragma once

// What file tests look at: a file's bytes, a path's mode, and a umask held for a scope.

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace velmor::testing {

// The whole file; empty when it cannot be read.
std::string contents(const std::filesystem::path& path);

// The permission bits of what the path names, a link itself rather than its target; 0 when
// nothing is there.
unsigned modeOf(const std::filesystem::path& path);

// Holds the process's umask at `mask` until the scope ends, however it ends.
class UmaskHeld {
public:
    explicit UmaskHeld(mode_t mask);
    ~UmaskHeld();
    UmaskHeld(const UmaskHeld&) = delete;
    UmaskHeld& operator=(const UmaskHeld&) = delete;

private:
    mode_t saved_;
};

}  // namespace velmor::testing
