/*
 * Reads file contents and modes for tests and swaps the process umask for a scope.
 */
#include "TestSupport/FileChecks.h"

#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace velmor::testing {

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned modeOf(const std::filesystem::path& path) {
    struct stat s {};
    if (::lstat(path.c_str(), &s) != 0) return 0;
    // Keeps the set-ID and sticky bits too, and drops the file type.
    return s.st_mode & 07777;
}

// umask returns the mask it replaces.
UmaskHeld::UmaskHeld(mode_t mask) : saved_(::umask(mask)) {}

UmaskHeld::~UmaskHeld() { ::umask(saved_); }

}  // namespace velmor::testing
