#pragma once

// Unpacking zip archives that come from outside (rule releases): only plain folders and regular
// files, every name inside the destination, and bounded in what it may write.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace velmor {

// The archive is damaged, is not a zip, or holds something we do not unpack.
struct ArchiveRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ExtractLimits {
    // Bytes written in all, counted as they are written (not as the archive announces them).
    std::uint64_t maxBytes = 64ull << 20;
    // Entries of any kind.
    std::size_t maxEntries = 1024;
};

// Unpacks the zip archive in `archive` into `folder`, which must not exist yet; its parent must.
// The folder and every folder below it get mode 0755, every file 0644; files are flushed to disk
// before this returns. Refused, with ArchiveRefused: entries named absolutely, with an empty, "."
// or ".." component, links, devices and anything else that is no folder or regular file, a name
// given twice, a file where a folder is needed or the other way round, and more entries or bytes
// than the limits allow. File-system errors throw std::system_error. On any failure the folder is
// removed again with whatever was written into it.
void extractZip(std::string_view archive, const std::filesystem::path& folder, ExtractLimits limits = {});

}  // namespace velmor
