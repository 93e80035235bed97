// The on-disk half of RuleBundle (declared in RuleBundle.h): proving a package folder, unpacking
// a release archive beside its target and moving or swapping it in whole, and installing the
// shipped archive.

#include <cerrno>
#include <system_error>

#include "LinuxPlatform/Files/ArchiveExtract.h"
#include "LinuxPlatform/Files/AtomicFile.h"
#include "LinuxPlatform/Files/FolderSwap.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Rules/RuleBundle.h"
#include "Rules/RuleRelease.h"
#include "Rules/RuleStore.h"
#include "Rules/TrafficRule.h"
#include "Support/Crypto.h"
#include "Support/Failure.h"
#include "Support/Json.h"

namespace velmor {

namespace {

// What one package may hold: its rule sets, manifest and index are a few megabytes; an archive
// that unpacks to more is refused before it can fill the disk.
constexpr ExtractLimits packageLimits{.maxBytes = 64ull << 20, .maxEntries = 256};
constexpr std::size_t maxFileBytes = 64u << 20;

std::string lastComponent(const std::filesystem::path& folder) {
    auto path = folder;
    if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
    return path.filename().string();
}

// The whole file; a missing one is an error like any other.
std::string readWhole(const std::filesystem::path& path) {
    auto content = readFileIfPresent(path, maxFileBytes);
    if (!content) throw std::system_error(ENOENT, std::generic_category(), "cannot read " + path.string());
    if (content->size() > maxFileBytes) throw std::system_error(EFBIG, std::generic_category(), path.string());
    return *content;
}

// The digest a folder's index must have: its receipt's when the receipt vouches for this folder.
std::string expectedIndexDigest(const std::filesystem::path& folder) {
    try {
        auto text = readFileIfPresent(folder / "verified.json", RuleRelease::maxDescriptorBytes * 4);
        if (text) {
            auto receipt = RuleBundle::Receipt::decode(*text);
            if (RuleRelease::inspect(receipt.record).version == lastComponent(folder)) return receipt.index;
        }
    } catch (...) {
        // Any problem with the receipt only means that the built-in digest applies.
    }
    return std::string(RuleBundle::builtInIndexDigest());
}

// Creates the missing folders of the path, each 0755; existing ones keep their mode.
void createFolders(const std::filesystem::path& path) {
    if (path.empty() || std::filesystem::is_directory(path)) return;
    createFolders(path.parent_path());
    try {
        createFolder(path, 0755);
    } catch (const std::system_error& e) {
        if (e.code().value() != EEXIST || !std::filesystem::is_directory(path)) throw;
    }
}

// Folders 0755 so that every one of them stays enterable, files 0644.
void settleModes(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    fs::permissions(folder, fs::perms(0755));
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        auto status = entry.symlink_status();
        if (fs::is_directory(status))
            fs::permissions(entry.path(), fs::perms(0755));
        else if (fs::is_regular_file(status))
            fs::permissions(entry.path(), fs::perms(0644));
        else
            throw Failure::rules;
    }
}

}  // namespace

std::filesystem::path RuleBundle::directory() { return std::filesystem::path(platform().rulesStore) / version; }

std::optional<std::string> RuleBundle::index(const std::filesystem::path& folder) {
    try {
        auto lookup = readFileIfPresent(folder / "lookup.json.gz", maxFileBytes);
        if (!lookup || lookup->size() > maxFileBytes) return std::nullopt;
        if (sha(*lookup) != expectedIndexDigest(folder)) return std::nullopt;
        TrafficRule::checkPackage(folder);
        return lookup;
    } catch (...) {
        return std::nullopt;
    }
}

void RuleBundle::unpack(std::string_view archive, const std::filesystem::path& target,
                        std::optional<std::string_view> record) {
    auto name = lastComponent(target);
    auto folder = target;
    if (!folder.has_filename()) folder = folder.parent_path();
    auto parent = folder.parent_path();
    createFolders(parent);

    // Beside the target, so the final move or swap stays on one file system.
    WorkFolder staging(parent / crypto::randomUuid());
    auto extraction = staging.path() / name;
    try {
        extractZip(archive, extraction, packageLimits);
    } catch (const ArchiveRefused&) {
        throw Failure::rules;
    }

    if (record) {
        auto manifest = readWhole(extraction / "manifest.json");
        auto lookup = readWhole(extraction / "lookup.json.gz");
        json::Value parsed;
        try {
            parsed = json::parse(manifest);
        } catch (const json::DecodeError&) {
            throw Failure::rules;
        }
        if (!parsed.is_object()) throw Failure::rules;
        auto found = parsed.find("version");
        if (found == parsed.end() || !found->is_string() || found->get<std::string>() != name) throw Failure::rules;
        Receipt receipt{std::string(*record), sha(manifest), sha(lookup)};
        // Create-only: an archive that brings its own receipt is refused here.
        writeNewFile(extraction / "verified.json", receipt.encode(), 0644);
    }

    if (!index(extraction)) throw Failure::rules;
    settleModes(extraction);
    syncFolder(extraction);

    if (std::filesystem::exists(std::filesystem::symlink_status(folder))) {
        // The previous package ends in the staging folder and goes with it.
        try {
            if (!exchangePaths(extraction, folder)) replaceByRenames(extraction, folder, staging.path() / "previous");
        } catch (const std::system_error&) {
            throw Failure::rules;
        }
    } else {
        std::filesystem::rename(extraction, folder);
    }
    syncFolder(parent);
}

void RuleBundle::install(std::string_view archive, const std::filesystem::path& target) {
    if (archive.size() != builtInArchiveLength()) throw Failure::rules;
    if (sha(archive) != builtInArchiveDigest()) throw Failure::rules;
    if (index(target)) return;
    unpack(archive, target, std::nullopt);
}

std::optional<std::string> RuleBundle::installedIndex() {
    try {
        return index(RuleStore::shared().catalog());
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velmor
