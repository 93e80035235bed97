/*
 * Runs the store's public calls against real files under the sandbox's root, with releases signed
 * by a test key. A test sets up its state by writing packages.json and unpacking folders directly,
 * or by calling stage, then reads the file back with the fixture's own parser instead of the
 * store's private read. Two parameterised suites cover what stage accepts or refuses: one varies
 * what the store held before, the other damages the descriptor or the archive. Refusals are
 * checked by comparing the record and the folder list with snapshots taken beforehand.
 */
#include "Rules/RuleStore.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Rules/RuleBundle.h"
#include "Support/Failure.h"
#include "Support/Json.h"
#include "TestSupport/RuleArchives.h"
#include "TestSupport/RuleStoreSandbox.h"
#include "TestSupport/FileChecks.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using testing::SignedArchive;
using testing::SigningKey;

using testing::contents;
using testing::modeOf;
using testing::UmaskHeld;

// All three have the form that RuleStore::folder demands. They also sort in the order A, B, C,
// which the expected folder lists rely on.
const std::string versionA = "20270101-aaaaaaaaaaaa";
const std::string versionB = "20270202-bbbbbbbbbbbb";
const std::string versionC = "20270303-cccccccccccc";

// packages.json as its members' descriptors.
struct Recorded {
    // Stands in for the store's private Versions, which tests cannot name. The defaulted equality
    // lets one expectation check all three slots, including those that must be empty.
    std::optional<std::string> active, next, rejected;
    bool operator==(const Recorded&) const = default;
};

// The helpers are public because the set-up functions in the case table call them from outside the
// class.
class RuleStoreTest : public ::testing::Test, public testing::RuleStoreSandbox {
public:
    RuleStoreTest() { fs::create_directory(root()); }

    fs::path versionsFile() const { return root() / "packages.json"; }
    // A RuleStore holds nothing but its root, so making a new one for each call shows that the
    // state lives on disk.
    RuleStore store() const { return RuleStore::shared(); }

    // Tests rely on equal variants giving equal digests and different variants giving different
    // ones. Passing issued yields releases that differ in nothing but their time.
    SignedArchive release(std::int64_t serial, const std::string& version, int variant = 0,
                          std::int64_t issued = testing::nowSeconds()) {
        return testing::signedArchive(key, serial, version, variant, issued);
    }

    // Writes packages.json directly, and unpacks the folders of the releases it names.
    void record(const std::optional<SignedArchive>& active, const std::optional<SignedArchive>& next = {},
                const std::optional<SignedArchive>& rejected = {}) {
        // Goes round stage and its serial checks, so a test can start from a chosen state. The
        // whole file is replaced, and slots not passed are left out of it.
        json::Ordered out = json::Ordered::object();
        for (auto [key, release] : {std::pair{"active", &active}, {"next", &next}, {"rejected", &rejected}}) {
            if (!*release) continue;
            out[key] = json::base64Encode((*release)->descriptor);
            // When two slots share a version, the later unpack leaves its own descriptor in that
            // folder's receipt.
            RuleBundle::unpack((*release)->archive, root() / (*release)->release.version, (*release)->descriptor);
        }
        testing::writeFile(versionsFile(), json::write(out));
    }

    Recorded recorded() const {
        // A missing file gives three empty slots, just as the store reads it, so snapshots also
        // work on an empty store.
        if (!fs::exists(versionsFile())) return {};
        auto parsed = json::parse(contents(versionsFile()));
        json::Object object(parsed);
        auto member = [&](const char* key) -> std::optional<std::string> {
            if (auto v = object.find(key)) {
                auto bytes = json::bytes(*v);
                return std::string(bytes.begin(), bytes.end());
            }
            return std::nullopt;
        };
        return {member("active"), member("next"), member("rejected")};
    }

    std::vector<std::string> folders() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(root()))
            if (entry.is_directory()) out.push_back(entry.path().filename().string());
        // Directory iteration has no specified order, so the names are sorted before lists are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string receiptRecord(const std::string& version) const {
        return RuleBundle::Receipt::decode(contents(root() / version / "verified.json")).record;
    }

};

TEST_F(RuleStoreTest, WithoutARecordTheBuiltInFolderIsActiveAndInUse) {
    auto builtIn = root() / RuleBundle::version;
    EXPECT_FALSE(store().current());
    EXPECT_FALSE(store().pending());
    EXPECT_EQ(store().activeFolder(), builtIn);
    // The folder does not exist yet and nothing is staged, so catalog falls back to the active
    // path anyway.
    EXPECT_EQ(store().catalog(), builtIn);
    fs::create_directory(builtIn);
    EXPECT_EQ(store().catalog(), builtIn);
    EXPECT_EQ(RuleStore::shared().root, fs::path(platform().rulesStore));
}

TEST_F(RuleStoreTest, TheStagedFolderIsInUseWhileTheActiveOneIsMissing) {
    auto a = release(5, versionA);
    auto b = release(6, versionB);
    record(a, b);
    EXPECT_EQ(store().current(), a.release);
    EXPECT_EQ(store().pending(), b.release);
    EXPECT_EQ(store().catalog(), root() / versionA);
    // Only the folder goes; the record still names A. activeFolder therefore keeps answering A,
    // while catalog checks the disk and moves on to the staged B.
    fs::remove_all(root() / versionA);
    EXPECT_EQ(store().activeFolder(), root() / versionA);
    EXPECT_EQ(store().catalog(), root() / versionB);
}

TEST_F(RuleStoreTest, InstalledIndexIsThePackageInUse) {
    auto a = release(5, versionA);
    record(a);
    EXPECT_EQ(RuleBundle::installedIndex(), a.index);
    // The receipt stays as it was and one rule set no longer matches, which must be enough to give
    // no index.
    testing::writeFile(root() / versionA / "sing-box/ads.srs", "changed");
    EXPECT_FALSE(RuleBundle::installedIndex());
    // Without the record the active folder is the built-in one, which this test never creates.
    fs::remove(versionsFile());
    EXPECT_FALSE(RuleBundle::installedIndex());
}

TEST_F(RuleStoreTest, StagingRecordsTheReleaseAndConfirmMakesItActive) {
    auto b = release(6, versionB);
    store().stage(b.descriptor, b.archive);
    EXPECT_EQ(recorded(), (Recorded{std::nullopt, b.descriptor, std::nullopt}));
    EXPECT_EQ(modeOf(versionsFile()), 0644u);
    EXPECT_EQ(receiptRecord(versionB), b.descriptor);
    EXPECT_EQ(store().pending(), b.release);
    EXPECT_EQ(store().folder(b.release), root() / versionB);

    store().confirm(b.release);
    EXPECT_EQ(recorded(), (Recorded{b.descriptor, std::nullopt, std::nullopt}));
    EXPECT_EQ(store().activeFolder(), root() / versionB);

    auto c = release(7, versionC);
    // B is active by now and the staged slot is empty, so stage has no earlier staged folder to
    // delete.
    store().stage(c.descriptor, c.archive);
    store().confirm(c.release);
    EXPECT_EQ(recorded(), (Recorded{c.descriptor, std::nullopt, std::nullopt}));
    // The former active folder stays.
    EXPECT_EQ(folders(), (std::vector<std::string>{versionB, versionC}));
}

TEST_F(RuleStoreTest, RejectKeepsTheActiveReleaseAndRemembersTheStagedOne) {
    auto a = release(5, versionA);
    auto b = release(6, versionB);
    record(a, b);
    store().reject(b.release);
    EXPECT_EQ(recorded(), (Recorded{a.descriptor, std::nullopt, b.descriptor}));
    // reject rewrites the record only, so the folder of the rejected release is still there and
    // can serve if it is staged again.
    EXPECT_EQ(folders(), (std::vector<std::string>{versionA, versionB}));
    // Staging the rejected release again makes it the staged one and clears the rejection.
    store().stage(b.descriptor, b.archive);
    EXPECT_EQ(recorded(), (Recorded{a.descriptor, b.descriptor, std::nullopt}));
}

TEST_F(RuleStoreTest, PackagesFileHasItsModeBeforeItIsInPlace) {
    // A reader must never meet the file with the umask's mode, not even between two steps.
    {
        // Under this mask a file created with 0644 would end up as 0600, so the expected mode
        // shows that the umask was overridden. The block ends the hold before the check.
        UmaskHeld mask(077);
        auto b = release(6, versionB);
        store().stage(b.descriptor, b.archive);
    }
    EXPECT_EQ(modeOf(versionsFile()), 0644u);
}

// --- Staging, by what the store held before ---

struct StageCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores, as GoogleTest requires.
    std::string name;
    // Records the store's state and returns the release to stage.
    std::function<SignedArchive(RuleStoreTest&)> setUp;
    bool accepted;
};

class Staging : public RuleStoreTest, public ::testing::WithParamInterface<StageCase> {};

const StageCase stageCases[] = {
    {"NewReleaseOnAnEmptyStore", [](RuleStoreTest& s) { return s.release(6, versionB); }, true},
    {"HigherSerialThanActive",
     [](RuleStoreTest& s) {
         s.record(s.release(5, versionA));
         return s.release(6, versionB);
     },
     true},
    {"SerialBelowActive",
     [](RuleStoreTest& s) {
         s.record(s.release(6, versionA));
         return s.release(5, versionB);
     },
     false},
    {"SerialBelowStaged",
     [](RuleStoreTest& s) {
         // 7 is above the active 5, so the staged 8 alone can cause the refusal.
         s.record(s.release(5, versionA), s.release(8, versionC));
         return s.release(7, versionB);
     },
     false},
    {"SerialBelowRejected",
     [](RuleStoreTest& s) {
         // The same numbers with 8 in the rejected slot: a rejected release still sets a floor for
         // later serials.
         s.record(s.release(5, versionA), std::nullopt, s.release(8, versionC));
         return s.release(7, versionB);
     },
     false},
    {"SameSerialAsActiveIssuedOtherwise",
     [](RuleStoreTest& s) {
         // Serial, version and variant agree and the issue times lie 50 seconds apart. The serial
         // is not lower, so the refusal comes from comparing the whole releases.
         s.record(s.release(6, versionA, 0, testing::nowSeconds() - 100));
         return s.release(6, versionA, 0, testing::nowSeconds() - 50);
     },
     false},
    {"ActiveVersionWithAnotherDigest",
     [](RuleStoreTest& s) {
         // Serial 6 passes against 5, which leaves the digest rule: variant 2 would put other
         // contents under a version already in use.
         s.record(s.release(5, versionA, 1));
         return s.release(6, versionA, 2);
     },
     false},
    {"ActiveVersionWithTheSameDigest",
     [](RuleStoreTest& s) {
         // Same version and same digest under a higher serial is a renewed descriptor, which stage
         // accepts.
         s.record(s.release(5, versionA, 1));
         return s.release(6, versionA, 1);
     },
     true},
    {"StoredDescriptorNoLongerVerifies",
     [](RuleStoreTest& s) {
         // Issued an hour ahead, so the stored descriptor fails inspection. stage must refuse
         // instead of skipping an active release whose serial it cannot compare.
         auto far = s.release(5, versionA, 0, testing::nowSeconds() + 3600);
         testing::writeFile(s.root() / "packages.json",
                            json::write(json::Ordered{{"active", json::base64Encode(far.descriptor)}}));
         return s.release(6, versionB);
     },
     false},
};

TEST_P(Staging, AcceptsOrRefusesWithoutChangingAnythingOnRefusal) {
    // The set-up writes the state, so it has to run before the snapshots below.
    auto staged = GetParam().setUp(*this);
    auto before = recorded();
    auto beforeFolders = folders();
    try {
        store().stage(staged.descriptor, staged.archive);
        // A wrong acceptance fails here and a wrong refusal fails in the handler. An exception of
        // another type is not caught, and GoogleTest reports it as a failure.
        EXPECT_TRUE(GetParam().accepted);
        // Acceptance leaves the active slot alone, fills the staged one and clears the rejection,
        // whatever the case began with.
        EXPECT_EQ(recorded(), (Recorded{before.active, staged.descriptor, std::nullopt}));
        EXPECT_EQ(store().pending(), staged.release);
        EXPECT_EQ(receiptRecord(staged.release.version), staged.descriptor);
    } catch (Failure f) {
        EXPECT_FALSE(GetParam().accepted);
        EXPECT_EQ(f, Failure::rules);
        EXPECT_EQ(recorded(), before);
        // An unchanged folder list shows that the refusal came before anything was unpacked.
        EXPECT_EQ(folders(), beforeFolders);
    }
}

INSTANTIATE_TEST_SUITE_P(Store, Staging, ::testing::ValuesIn(stageCases),
                         [](const auto& info) { return info.param.name; });

struct Damaged {
    std::string name;
    // Takes a good release and the right key, and returns the descriptor and archive to pass to
    // stage.
    std::function<std::pair<std::string, std::string>(const SignedArchive&, const SigningKey&)> change;
};

const Damaged damagedReleases[] = {
    {"SignedByAnotherKey",
     [](const SignedArchive& r, const SigningKey&) {
         // The release's fields are unchanged and just the signing key differs.
         return std::pair{testing::signedDescriptor(r.release, SigningKey::generate()), r.archive};
     }},
    {"IssuedInTheFuture",
     [](const SignedArchive& r, const SigningKey& key) {
         // Signed again with the right key, so the signature holds and the issue time is the one
         // thing wrong.
         auto future = r.release;
         future.issued = testing::nowSeconds() + 3600;
         return std::pair{testing::signedDescriptor(future, key), r.archive};
     }},
    {"DescriptorWithANewline", [](const SignedArchive& r, const SigningKey&) { return std::pair{r.descriptor + "\n", r.archive}; }},
    {"ArchiveOneByteShort",
     [](const SignedArchive& r, const SigningKey&) { return std::pair{r.descriptor, r.archive.substr(1)}; }},
    {"ArchiveChanged",
     [](const SignedArchive& r, const SigningKey&) {
         auto archive = r.archive;
         // Flipping one bit keeps the length, so a size comparison alone would not notice the
         // change.
         archive[archive.size() / 2] ^= 1;
         return std::pair{r.descriptor, archive};
     }},
};

class StagingDamaged : public RuleStoreTest, public ::testing::WithParamInterface<Damaged> {};

TEST_P(StagingDamaged, IsRefusedAndNothingIsWritten) {
    auto a = release(5, versionA);
    record(a);
    auto before = contents(versionsFile());
    // Undamaged, serial 6 over the active 5 would be accepted, so the refusal must come from the
    // damage.
    auto [descriptor, archive] = GetParam().change(release(6, versionB), key);
    try {
        store().stage(descriptor, archive);
        ADD_FAILURE() << "staged";
    } catch (Failure f) {
        EXPECT_EQ(f, Failure::rules);
    }
    EXPECT_EQ(contents(versionsFile()), before);
    EXPECT_EQ(folders(), std::vector<std::string>{versionA});
}

INSTANTIATE_TEST_SUITE_P(Store, StagingDamaged, ::testing::ValuesIn(damagedReleases),
                         [](const auto& info) { return info.param.name; });

TEST_F(RuleStoreTest, StagingTheActiveDescriptorAgainWritesNothing) {
    auto a = release(5, versionA);
    record(a);
    auto before = contents(versionsFile());
    // The receipt's modification time tells whether the folder was unpacked again, which its
    // contents alone could not show.
    auto stamp = fs::last_write_time(root() / versionA / "verified.json");
    store().stage(a.descriptor, a.archive);
    EXPECT_EQ(contents(versionsFile()), before);
    // Its folder already held it: not unpacked again.
    EXPECT_EQ(fs::last_write_time(root() / versionA / "verified.json"), stamp);

    // A folder whose receipt does not hold the descriptor is unpacked again.
    fs::remove_all(root() / versionA);
    // stage restores the folder before it returns early for the active descriptor, so a lost
    // folder comes back while the record keeps its bytes.
    store().stage(a.descriptor, a.archive);
    EXPECT_EQ(receiptRecord(versionA), a.descriptor);
    EXPECT_EQ(contents(versionsFile()), before);
}

TEST_F(RuleStoreTest, ANewerDescriptorOfTheActiveVersionUnpacksItsFolderAgain) {
    auto a = release(5, versionA, 1);
    record(a);
    auto again = release(6, versionA, 1);
    // Version and digest match the active release, but the receipt on disk holds the descriptor
    // with serial 5. That mismatch is what triggers the second unpack.
    store().stage(again.descriptor, again.archive);
    EXPECT_EQ(receiptRecord(versionA), again.descriptor);
    EXPECT_EQ(recorded(), (Recorded{a.descriptor, again.descriptor, std::nullopt}));
    // The newer receipt vouches for the same folder, which stays the one in use.
    EXPECT_EQ(store().catalog(), root() / versionA);
    EXPECT_TRUE(RuleBundle::index(root() / versionA));
}

TEST_F(RuleStoreTest, StagingTheStagedDescriptorAgainKeepsEveryFolder) {
    auto a = release(5, versionA);
    auto b = release(6, versionB);
    record(a, b);
    auto before = contents(versionsFile());
    // Here stage does write, since the early return is for the active descriptor only. The same
    // slots serialise to the same bytes, and B's folder stays because the old and new staged
    // versions are equal.
    store().stage(b.descriptor, b.archive);
    EXPECT_EQ(recorded(), (Recorded{a.descriptor, b.descriptor, std::nullopt}));
    EXPECT_EQ(contents(versionsFile()), before);
    EXPECT_EQ(folders(), (std::vector<std::string>{versionA, versionB}));
}

TEST_F(RuleStoreTest, StagingAnotherReleaseRemovesThePreviouslyStagedFolder) {
    auto a = release(5, versionA);
    auto b = release(6, versionB);
    record(a, b);
    auto c = release(7, versionC);
    // C takes B's place in the staged slot. B is neither the new version nor the active one, so
    // its folder is removed once the record is written.
    store().stage(c.descriptor, c.archive);
    EXPECT_EQ(recorded(), (Recorded{a.descriptor, c.descriptor, std::nullopt}));
    EXPECT_EQ(folders(), (std::vector<std::string>{versionA, versionC}));
}

TEST_F(RuleStoreTest, APreviouslyStagedFolderThatIsTheActiveOneStays) {
    auto a = release(5, versionA, 1);
    auto sameVersion = release(6, versionA, 1);
    // The active and the staged release both use versionA's folder. Replacing the staged one must
    // not delete it, although the staged version differs from the new one.
    record(a, sameVersion);
    auto c = release(7, versionC);
    store().stage(c.descriptor, c.archive);
    EXPECT_EQ(folders(), (std::vector<std::string>{versionA, versionC}));
}

TEST_F(RuleStoreTest, ConfirmAndRejectNeedTheStagedReleaseItself) {
    auto a = release(5, versionA);
    auto b = release(6, versionB);
    record(a);
    auto before = contents(versionsFile());
    // confirm and reject have the same signature and the same precondition, so a member pointer
    // runs both through one body.
    for (auto step : {&RuleStore::confirm, &RuleStore::reject}) {
        try {
            (store().*step)(b.release);
            ADD_FAILURE() << "no release was staged";
        } catch (Failure f) {
            EXPECT_EQ(f, Failure::rules);
        }
    }
    record(a, b);
    before = contents(versionsFile());
    // One second's difference in the issue time is enough: version, serial and digest still match,
    // yet the release is not the staged one.
    auto other = b.release;
    other.issued -= 1;
    for (auto step : {&RuleStore::confirm, &RuleStore::reject}) {
        try {
            (store().*step)(other);
            ADD_FAILURE() << "another release was confirmed or rejected";
        } catch (Failure f) {
            EXPECT_EQ(f, Failure::rules);
        }
        EXPECT_EQ(contents(versionsFile()), before);
    }
}

TEST_F(RuleStoreTest, AnUndecodableRecordReadsAsNoReleaseAndStopsEveryWriter) {
    auto b = release(6, versionB);
    // Broken syntax, a value that is not base64, a top level that is not an object, and a member
    // of the wrong type. All three slots are decoded on each read, so one bad member hides the
    // others as well.
    for (std::string text : {"{not json", "{\"active\":\"not base64!\"}", "[]", "{\"next\":5}"}) {
        testing::writeFile(versionsFile(), text);
        EXPECT_FALSE(store().current()) << text;
        EXPECT_FALSE(store().pending()) << text;
        // The writers throw the decoding error itself and not Failure::rules, which keeps a
        // damaged record distinct from a refused release.
        EXPECT_THROW(store().stage(b.descriptor, b.archive), json::DecodeError) << text;
        EXPECT_THROW(store().confirm(b.release), json::DecodeError) << text;
        EXPECT_THROW(store().reject(b.release), json::DecodeError) << text;
        EXPECT_EQ(contents(versionsFile()), text);
    }
    // The record is read before unpacking, so the failed calls leave no folder behind.
    EXPECT_FALSE(fs::exists(root() / versionB));
}

TEST_F(RuleStoreTest, WhatAnInterruptedCallLeftIsClearedByTheNext) {
    auto a = release(5, versionA);
    record(a);
    // A staging folder with a half-unpacked package, and an unfinished copy of packages.json.
    auto staging = root() / "6F9619FF-8B86-4011-B42D-00C04FC964FF";
    testing::writeFile(staging / versionB / "manifest.json", "{");
    testing::writeFile(root() / "packages.json.Ab3xYz", "{\"act");
    auto b = release(6, versionB);
    // The sweep in this call must recognise both leftovers: a UUID in uppercase, and the record's
    // name followed by a dot and six characters.
    store().stage(b.descriptor, b.archive);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(root() / "packages.json.Ab3xYz"));
    EXPECT_EQ(folders(), (std::vector<std::string>{versionA, versionB}));

    // Interrupted after unpacking, before recording: the next call records without unpacking.
    auto c = release(7, versionC);
    RuleBundle::unpack(c.archive, root() / versionC, c.descriptor);
    testing::writeFile(root() / "0A0B0C0D-0000-4000-8000-000000000000/x", "left");
    auto stamp = fs::last_write_time(root() / versionC / "verified.json");
    // confirm sweeps as well. The folder of C survives although the record does not name it,
    // because a version is not a UUID.
    store().confirm(b.release);
    EXPECT_FALSE(fs::exists(root() / "0A0B0C0D-0000-4000-8000-000000000000"));
    store().stage(c.descriptor, c.archive);
    // An unchanged receipt shows that stage found the finished folder and went straight to
    // recording it.
    EXPECT_EQ(fs::last_write_time(root() / versionC / "verified.json"), stamp);
    EXPECT_EQ(recorded(), (Recorded{b.descriptor, c.descriptor, std::nullopt}));
}

TEST_F(RuleStoreTest, FolderNamesOnlyWellFormedVersions) {
    auto r = release(5, versionA).release;
    EXPECT_EQ(store().folder(r), root() / versionA);
    // In turn: a path that climbs out of the root, uppercase hex digits, one character too few, a
    // letter among the first eight digits, and an empty text.
    for (std::string version : {"../../etc", "20270101-AAAAAAAAAAAA", "20270101-aaaaaaaaaaa", "2027010a-aaaaaaaaaaaa", ""}) {
        r.version = version;
        EXPECT_THROW(store().folder(r), Failure) << version;
    }
}

}  // namespace
}  // namespace velmor
