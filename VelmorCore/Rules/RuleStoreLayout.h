#pragma once

// The names of the rules store on disk, in one place: the store writes under them, and every
// reader of its folders takes them from here.

#include <filesystem>
#include <string_view>

namespace velmor {

struct RuleStoreLayout {
    // Under root: the record of the active, staged and rejected releases.
    static constexpr std::string_view versionsFile = "packages.json";

    // The store's root folder, from the platform table.
    static std::filesystem::path root();
    // The folder of one release: root plus its version.
    static std::filesystem::path folder(std::string_view version);
};

}  // namespace velmor
