#pragma once

#include <filesystem>
#include <string>

namespace velmor::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Writes `content` to a file in the folder and returns its path.
    std::string write(const std::string& name, const std::string& content, unsigned mode = 0644) const;

private:
    std::filesystem::path path_;
};

// Folder of the built stand-in programs, and a platform table that uses them.
std::string standInDir();
std::string sourceDir();

bool runningAsRoot();

}  // namespace velmor::testing
