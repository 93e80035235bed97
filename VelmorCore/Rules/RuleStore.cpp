/*
 * Keeps three descriptors in one JSON file and moves a release from staged to active or rejected
 * by rewriting that file whole. The writing calls follow one order: read the record, sweep
 * leftovers, check, then replace the file. A folder is unpacked before the record names it, and a
 * superseded one is deleted only after the record has dropped it, so an interruption leaves spare
 * files rather than a record without its folder. Queries turn a damaged record into no release,
 * while writers let the error out before changing anything. There is no lock here, so callers must
 * serialise the writers.
 */
#include "Rules/RuleStore.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "LinuxPlatform/Files/AtomicFile.h"
#include "Rules/RuleBundle.h"
#include "Rules/RuleStoreLayout.h"
#include "Support/Failure.h"
#include "Support/Json.h"

namespace velmor {

namespace {

// Three descriptors of at most 4,096 bytes, in base64, with room to spare.
constexpr std::size_t maxVersionsBytes = 64 * 1024;

// Eight digits, a dash and twelve lowercase hex digits, 21 characters in all, as in
// 20270101-aaaaaaaaaaaa. Neither a slash nor a dot can pass, which keeps root / version a direct
// child of the root.
bool versionWellFormed(std::string_view version) {
    if (version.size() != 21 || version[8] != '-') return false;
    for (std::size_t i = 0; i < version.size(); ++i) {
        char c = version[i];
        if (i < 8 && !(c >= '0' && c <= '9')) return false;
        if (i > 8 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<RuleRelease> inspectedOrNone(std::string_view descriptor) {
    try {
        return RuleRelease::inspect(descriptor);
    } catch (...) {
        return std::nullopt;
    }
}

RuleRelease inspectedOrRefused(std::string_view descriptor) {
    auto release = inspectedOrNone(descriptor);
    if (!release) throw Failure::rules;
    return *release;
}

// Whether the folder's receipt holds exactly this descriptor and vouches for the folder.
bool holds(const std::filesystem::path& folder, std::string_view descriptor) {
    // The descriptor is compared byte for byte, so a newer one for the same version makes this
    // false and the folder is unpacked again. An exception also counts as false: a damaged folder
    // is replaced instead of blocking the stage.
    try {
        if (!RuleBundle::index(folder)) return false;
        auto text = readFileIfPresent(folder / "verified.json", RuleRelease::maxDescriptorBytes * 4);
        if (!text) return false;
        auto receipt = RuleBundle::Receipt::decode(*text);
        auto release = inspectedOrNone(receipt.record);
        return release && release->version == folder.filename().string() && receipt.record == descriptor;
    } catch (...) {
        return false;
    }
}

// A staging folder's name: a UUID in its canonical text.
bool stagingName(std::string_view name) {
    if (name.size() != 36) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Refuses both a missing dash and a dash out of place.
        if (dash != (name[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

}  // namespace

RuleStore RuleStore::shared() { return RuleStore{RuleStoreLayout::root()}; }

std::filesystem::path RuleStore::versionsPath() const { return root / RuleStoreLayout::versionsFile; }

RuleStore::Versions RuleStore::read() const {
    auto text = readFileIfPresent(versionsPath(), maxVersionsBytes);
    if (!text) return {};
    if (text->size() > maxVersionsBytes) throw json::DecodeError("packages.json is too large");
    auto parsed = json::parse(*text);
    json::Object object(parsed);
    auto descriptor = [&](std::string_view key) -> std::optional<std::string> {
        // An absent key is an empty slot, but a value that does not decode throws, so damage is
        // not taken for an empty slot.
        if (auto value = object.find(key)) {
            auto bytes = json::bytes(*value);
            return std::string(bytes.begin(), bytes.end());
        }
        return std::nullopt;
    };
    return Versions{descriptor("active"), descriptor("next"), descriptor("rejected")};
}

void RuleStore::sweep() const {
    // Only the service writes, one call at a time: whatever a call leaves aside is a crash's.
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    if (error) return;
    auto temporaryPrefix = std::string(RuleStoreLayout::versionsFile) + ".";
    for (const auto& entry : entries) {
        auto name = entry.path().filename().string();
        // is_directory follows links, so the symlink test is what keeps a link with a UUID name
        // from being swept.
        bool staging = stagingName(name) && entry.is_directory(error) && !entry.is_symlink(error);
        // The prefix has 14 characters, so packages.json.Ab3xYz with its 20 matches and
        // packages.json itself does not.
        bool temporary = name.size() == temporaryPrefix.size() + 6 && name.starts_with(temporaryPrefix);
        if (staging || temporary) std::filesystem::remove_all(entry.path(), error);
    }
}

void RuleStore::write(const Versions& versions) const {
    json::Ordered out = json::Ordered::object();
    if (versions.active) out["active"] = json::base64Encode(*versions.active);
    if (versions.next) out["next"] = json::base64Encode(*versions.next);
    if (versions.rejected) out["rejected"] = json::base64Encode(*versions.rejected);
    // The mode is the file's before it takes the place of the old one: readers never meet it
    // with any other.
    writeFileAtomically(versionsPath(), json::write(out), 0644);
}

std::optional<RuleRelease> RuleStore::inspected(const std::optional<std::string> Versions::*member) const {
    try {
        auto versions = read();
        if (auto descriptor = versions.*member) return inspectedOrNone(*descriptor);
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<RuleRelease> RuleStore::current() const { return inspected(&Versions::active); }

std::optional<RuleRelease> RuleStore::pending() const { return inspected(&Versions::next); }

std::filesystem::path RuleStore::folder(const RuleRelease& release) const {
    if (!versionWellFormed(release.version)) throw Failure::rules;
    return root / release.version;
}

std::filesystem::path RuleStore::activeFolder() const {
    auto active = current();
    return active ? folder(*active) : root / RuleBundle::version;
}

std::filesystem::path RuleStore::catalog() const {
    auto candidate = activeFolder();
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link still counts as present.
    if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ignored))) return candidate;
    if (auto staged = pending()) return folder(*staged);
    return candidate;
}

void RuleStore::stage(std::string_view descriptor, std::string_view archive) const {
    auto release = inspectedOrRefused(descriptor);
    release.check(archive);
    // Reading comes before sweeping, so an undecodable record throws while the disk is still
    // untouched.
    auto versions = read();
    sweep();

    // With 5 active and 8 rejected, serial 7 is refused, and 8 passes only as the identical
    // release. A version names a folder, so it must keep its digest. A stored descriptor that no
    // longer verifies refuses the new release too.
    for (const auto* stored : {&versions.active, &versions.next, &versions.rejected}) {
        if (!*stored) continue;
        auto known = inspectedOrRefused(**stored);
        if (release.serial < known.serial) throw Failure::rules;
        if (release.serial == known.serial && !(release == known)) throw Failure::rules;
        if (release.version == known.version && release.sha256 != known.sha256) throw Failure::rules;
    }

    auto target = folder(release);
    if (!holds(target, descriptor)) RuleBundle::unpack(archive, target, descriptor);

    if (versions.active == descriptor) return;
    std::optional<RuleRelease> previous;
    if (versions.next) previous = inspectedOrRefused(*versions.next);
    // Dropping the old staged and rejected entries does not lower the serial floor, because the
    // new serial is at least as high as theirs.
    write(Versions{versions.active, std::string(descriptor), std::nullopt});

    // Two releases may share a version and so a folder, which must survive while the new or the
    // active release uses it.
    if (previous && previous->version != release.version) {
        auto active = current();
        if (!active || active->version != previous->version) {
            std::error_code ignored;
            std::filesystem::remove_all(folder(*previous), ignored);
        }
    }
}

std::string RuleStore::stagedMatching(const Versions& versions, const RuleRelease& release) const {
    if (!versions.next) throw Failure::rules;
    if (!(inspectedOrRefused(*versions.next) == release)) throw Failure::rules;
    // Hands back the stored bytes, so the signed text moves between slots unchanged.
    return *versions.next;
}

void RuleStore::confirm(const RuleRelease& release) const {
    auto versions = read();
    sweep();
    auto staged = stagedMatching(versions, release);
    write(Versions{staged, std::nullopt, std::nullopt});
}

void RuleStore::reject(const RuleRelease& release) const {
    auto versions = read();
    sweep();
    auto staged = stagedMatching(versions, release);
    write(Versions{versions.active, std::nullopt, staged});
}

}  // namespace velmor
