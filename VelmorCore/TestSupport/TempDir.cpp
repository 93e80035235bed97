/*
 * Gives a test its own folder, writes files into it and removes the tree on destruction, alongside
 * small queries about the test environment.
 */
#include "TestSupport/TempDir.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace velmor::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // With an error code a failed removal is ignored instead of thrown from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content, unsigned mode) const {
    auto target = path_ / name;
    std::filesystem::create_directories(target.parent_path());
    {
        // The enclosing block closes the stream, so the content is flushed before the mode changes
        // and the path is returned.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + target.string());
    }
    ::chmod(target.c_str(), mode);
    return target.string();
}

std::string standInDir() { return VELMOR_STANDIN_DIR; }
std::string sourceDir() { return VELMOR_SOURCE_DIR; }

bool runningAsRoot() { return ::geteuid() == 0; }

}  // namespace velmor::testing
