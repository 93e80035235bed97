#pragma once

// The store of rule releases on disk, shared by both programs: which release is active, which is
// staged and waiting to be tried, which was last rejected (as their exact signed descriptors in
// packages.json), and the folders that hold each release's rule sets. Only the service writes it,
// one call at a time; the application reads the same files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Rules/RuleRelease.h"

namespace velmor {

struct RuleStore {
    std::filesystem::path root;

    // The store under the service's helper-tools folder (the platform table's).
    static RuleStore shared();

    // The active and the staged release, inspected afresh on every read; none when absent or when
    // packages.json or the descriptor cannot be read, decoded or verified. Never throw.
    std::optional<RuleRelease> current() const;
    std::optional<RuleRelease> pending() const;

    // Folder of the active release, or of the built-in package when none is active.
    std::filesystem::path activeFolder() const;
    // The folder whose rule sets are in use: the active (or built-in) folder when it exists, else
    // the staged release's, else the active one anyway.
    std::filesystem::path catalog() const;
    // Root plus the release's version; Failure::rules for a version of any other form, so that no
    // text of the descriptor's can name another path.
    std::filesystem::path folder(const RuleRelease& release) const;

    // Verifies the descriptor and the archive, holds the release to the serials and digests of
    // those stored, unpacks it unless its folder already holds it, and records it as staged.
    // Failure::rules for any refusal; errors reading packages.json, unpacking or writing as they
    // come. Nothing is recorded unless everything before succeeded. Like confirm and reject, it
    // first clears away what an interrupted call left behind.
    void stage(std::string_view descriptor, std::string_view archive) const;
    // Make the staged release active, or record it as rejected. Failure::rules when no release is
    // staged or it is not this one; errors reading or writing packages.json as they come.
    void confirm(const RuleRelease& release) const;
    void reject(const RuleRelease& release) const;

private:
    struct Versions {
        std::optional<std::string> active;
        std::optional<std::string> next;
        std::optional<std::string> rejected;
    };

    std::filesystem::path versionsPath() const;
    // Throws what reading or decoding throws; no file reads as all members absent.
    Versions read() const;
    void write(const Versions& versions) const;
    // Removes what an interrupted call left in the root: staging folders and unfinished copies of
    // packages.json.
    void sweep() const;
    std::optional<RuleRelease> inspected(const std::optional<std::string> Versions::*member) const;
    // The staged descriptor when it matches the release; Failure::rules otherwise.
    std::string stagedMatching(const Versions& versions, const RuleRelease& release) const;
};

}  // namespace velmor
