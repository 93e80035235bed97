#pragma once

// Zip archives made in tests, including forms no honest writer produces.

#include <string>
#include <vector>

namespace velmor::testing {

struct ZipEntry {
    enum class Kind { file, folder, symlink };
    std::string name;
    std::string content{};  // the file's bytes, or the link's target
    Kind kind = Kind::file;
};

// A zip archive (deflate) of the entries in order; a name may repeat.
std::string makeZip(const std::vector<ZipEntry>& entries);

// The archive with the Unix mode of every central-directory entry named `name` replaced, so an
// entry can claim to be a device or a fifo.
std::string withUnixMode(std::string zip, const std::string& name, unsigned mode);

}  // namespace velmor::testing
