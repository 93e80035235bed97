/*
 * Drives RuleBundle against a sandboxed store, partly through unpack with archives signed by a
 * test key and partly through install with the archive that ships with the build. A test puts a
 * package in place, then reads the folder back: names, modes, contents, the index, or inodes where
 * replacement itself is the question. The refusal cases share one table, whose rows build their
 * archive and record inside the running test. Helpers list and snapshot folders, so that before
 * and after can be compared as plain values.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Rules/RuleBundle.h"
#include "Rules/TrafficRule.h"
#include "Support/Failure.h"
#include "Support/Json.h"
#include "TestSupport/RuleArchives.h"
#include "TestSupport/RuleStoreSandbox.h"
#include "TestSupport/FileChecks.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveContent;
using testing::SigningKey;
using testing::ZipEntry;

using testing::contents;
using testing::modeOf;
using testing::UmaskHeld;

// directory_iterator gives no fixed order, so the names are sorted before a test compares them
// with a list. Hidden entries count too, so a leftover staging folder would show up. A missing
// folder throws.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Every path below the folder with its content (folders as "/").
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out[fs::relative(entry.path(), folder).string()] = entry.is_directory() ? "/" : contents(entry.path());
    return out;
}

class RuleBundleTest : public ::testing::Test, public testing::RuleStoreSandbox {
protected:
    std::string version = "20270101-0123456789ab";
    // Initialised from version, so the two members must stay in this order.
    fs::path target = root() / version;
};

TEST_F(RuleBundleTest, UnpackedReleaseCarriesItsReceiptAndFixedModes) {
    auto release = testing::signedArchive(key, 7, version);
    RuleBundle::unpack(release.archive, target, release.descriptor);

    EXPECT_EQ(names(root()), std::vector<std::string>{version});
    EXPECT_EQ(modeOf(root()), 0755u);
    auto receipt = RuleBundle::Receipt::decode(contents(target / "verified.json"));
    EXPECT_EQ(receipt.record, release.descriptor);
    EXPECT_EQ(receipt.manifest, RuleBundle::sha(contents(target / "manifest.json")));
    EXPECT_EQ(receipt.index, RuleBundle::sha(release.index));
    EXPECT_EQ(RuleBundle::index(target), release.index);
    EXPECT_NO_THROW(TrafficRule::checkPackage(target));
    // Folders are told from files by the slash that tree() stores as their content. target itself
    // is not in the map, so its mode has its own check below.
    for (const auto& [path, content] : tree(target))
        EXPECT_EQ(modeOf(target / path), content == "/" ? 0755u : 0644u) << path;
    EXPECT_EQ(modeOf(target), 0755u);
}

// One folder has an entry of its own in the archive, while docs and docs/a exist only as part of
// the path of b.txt. Both kinds must end up as 0755, or other users could not reach the files
// below them.
TEST_F(RuleBundleTest, EveryFolderOfThePackageStaysEnterable) {
    ArchiveContent content;
    content.version = version;
    content.extra = {{"sing-box/notes/", "", ZipEntry::Kind::folder}, {"sing-box/notes/read.me", "x"}, {"docs/a/b.txt", "y"}};
    auto archive = testing::packageArchive(content);
    // Built by hand because the archive has extra entries: size and digest are taken from the
    // finished bytes, so the signed record matches them.
    RuleRelease release{"velmor-rules/standard/v1", 7, version, testing::nowSeconds(),
                        static_cast<std::int64_t>(archive.size()), RuleBundle::sha(archive)};
    RuleBundle::unpack(archive, target, testing::signedDescriptor(release, key));
    for (auto folder : {"sing-box", "sing-box/notes", "docs", "docs/a"}) EXPECT_EQ(modeOf(target / folder), 0755u) << folder;
    EXPECT_EQ(contents(target / "sing-box/notes/read.me"), "x");
    EXPECT_EQ(modeOf(target / "docs/a/b.txt"), 0644u);
}

// Unpacks twice to the same target. The empty folder added in between belongs to neither archive,
// so its absence shows that the second package replaced the folder instead of being written over
// it, and the single name in root() shows that neither the old nor a staging copy stayed.
TEST_F(RuleBundleTest, ANewPackageIsSwappedInWholeAndTheOldOneRemoved) {
    auto first = testing::signedArchive(key, 7, version, 1);
    RuleBundle::unpack(first.archive, target, first.descriptor);
    fs::create_directory(target / "sing-box/stale-only-in-old");
    auto second = testing::signedArchive(key, 8, version, 2);
    RuleBundle::unpack(second.archive, target, second.descriptor);
    EXPECT_EQ(RuleBundle::index(target), second.index);
    EXPECT_FALSE(fs::exists(target / "sing-box/stale-only-in-old"));
    EXPECT_EQ(names(root()), std::vector<std::string>{version});
}

// One archive that unpack must refuse. make is a function because the signing key belongs to the
// running fixture and is not at hand when the static table is built.
struct UnpackRefusal {
    std::string name;
    // The archive and the record to unpack with, for the test's key and target version.
    std::function<std::pair<std::string, std::string>(const SigningKey&, const std::string&)> make;
    bool rules = true;  // Failure::rules; else an error of the platform's
};

// Signs a record whose size and digest fit the archive, whatever the archive holds. A refusal then
// comes from the content, not from a digest that fails first. version goes into the record and may
// differ from content.version.
std::pair<std::string, std::string> signedContent(const SigningKey& key, const ArchiveContent& content,
                                                  const std::string& version) {
    auto archive = testing::packageArchive(content);
    RuleRelease release{"velmor-rules/standard/v1", 9, version, testing::nowSeconds(),
                        static_cast<std::int64_t>(archive.size()), RuleBundle::sha(archive)};
    return {archive, testing::signedDescriptor(release, key)};
}

ArchiveContent named(const std::string& version, std::vector<ZipEntry> extra = {}) {
    ArchiveContent content;
    content.version = version;
    content.extra = std::move(extra);
    return content;
}

const UnpackRefusal unpackRefusals[] = {
    {"ManifestNamesAnotherVersion",
     [](const SigningKey& key, const std::string& version) {
         return signedContent(key, named("20270101-aaaaaaaaaaaa"), version);
     }},
    {"ManifestNotJson",
     [](const SigningKey& key, const std::string& version) {
         // The later entry of the same name is the one unpacked.
         return signedContent(key, named(version, {{"manifest.json", "not json"}}), version);
     }},
    {"ManifestWithoutVersion",
     [](const SigningKey& key, const std::string& version) { return signedContent(key, ArchiveContent{}, version); }},
    {"ArchiveBringsItsOwnReceipt",
     [](const SigningKey& key, const std::string& version) {
         // The name is the one unpack uses for its own receipt, so the two collide. The refusal is
         // an error other than Failure::rules, hence the false below.
         return signedContent(key, named(version, {{"verified.json", "{}"}}), version);
     },
     false},
    {"NoIndex",
     [](const SigningKey& key, const std::string& version) {
         auto content = named(version);
         content.index.reset();
         return signedContent(key, content, version);
     },
     false},
    {"CorruptZip",
     [](const SigningKey& key, const std::string& version) {
         auto pair = signedContent(key, named(version), version);
         // Cut after signing: the record still holds the size and digest of the whole archive, and
         // the zip directory at the end is gone.
         pair.first = pair.first.substr(0, pair.first.size() / 3);
         return pair;
     }},
    {"ParentStep",
     [](const SigningKey& key, const std::string& version) {
         return signedContent(key, named(version, {{"../escaped.txt", "x"}}), version);
     }},
    {"Symlink",
     [](const SigningKey& key, const std::string& version) {
         return signedContent(key, named(version, {{"sing-box/link", "/etc/passwd", ZipEntry::Kind::symlink}}), version);
     }},
    {"RuleSetUnlikeItsManifestEntry",
     [](const SigningKey& key, const std::string& version) {
         // A rule set the manifest does not describe: a second entry of the same name comes last.
         return signedContent(key, named(version, {{"sing-box/ads.srs", "other bytes"}}), version);
     }},
    {"RuleSetMissing",
     [](const SigningKey& key, const std::string& version) {
         auto content = named(version);
         content.files.lists.erase("allow");
         return signedContent(key, content, version);
     }},
    {"RecordOfAnotherKey",
     [](const SigningKey&, const std::string& version) {
         return signedContent(SigningKey::generate(), named(version), version);
     }},
    {"RecordOfAnotherVersion",
     [](const SigningKey& key, const std::string& version) {
         // Two halves that are each valid alone: the archive for this version, and a record under
         // the same key for another archive and version.
         auto pair = signedContent(key, named(version), version);
         auto other = testing::signedArchive(key, 9, "20270101-bbbbbbbbbbbb");
         return std::make_pair(pair.first, other.descriptor);
     }},
};

class UnpackRefused : public RuleBundleTest, public ::testing::WithParamInterface<UnpackRefusal> {};

TEST_P(UnpackRefused, LeavesTheTargetAndNoStagingFolder) {
    // A good package goes in first, so that a refusal has something to leave untouched.
    auto previous = testing::signedArchive(key, 7, version);
    RuleBundle::unpack(previous.archive, target, previous.descriptor);
    auto before = tree(target);
    auto [archive, record] = GetParam().make(key, version);
    try {
        RuleBundle::unpack(archive, target, record);
        ADD_FAILURE() << "unpacked";
    } catch (Failure f) {
        // Which handler runs must agree with the row: Failure for rows with rules set, a standard
        // exception for the others.
        EXPECT_TRUE(GetParam().rules);
        EXPECT_EQ(f, Failure::rules);
    } catch (const std::exception& e) {
        EXPECT_FALSE(GetParam().rules) << e.what();
    }
    EXPECT_EQ(tree(target), before);
    EXPECT_EQ(names(root()), std::vector<std::string>{version});
    // One step above target is root(), which the check before covers; this looks in the sandbox's
    // own folder as well.
    EXPECT_FALSE(fs::exists(temp.path() / "escaped.txt"));
}

INSTANTIATE_TEST_SUITE_P(Archives, UnpackRefused, ::testing::ValuesIn(unpackRefusals),
                         [](const auto& info) { return info.param.name; });

// The files stay as they were and only the key in force changes, so the second result depends on
// the receipt's signature. The index of a test archive is not the built-in one, so the fallback
// yields nothing either.
TEST_F(RuleBundleTest, IndexFallsBackToTheBuiltInDigestWhenTheReceiptNoLongerVerifies) {
    auto release = testing::signedArchive(key, 7, version);
    RuleBundle::unpack(release.archive, target, release.descriptor);
    ASSERT_TRUE(RuleBundle::index(target));
    RuleRelease::TrustOverride otherKey(SigningKey::generate().publicBase64());
    EXPECT_FALSE(RuleBundle::index(target));
}

// The index is changed, restored and checked again before the rule set goes, so each refusal has
// one cause.
TEST_F(RuleBundleTest, IndexRefusesAFolderWithAChangedIndexOrRuleSet) {
    auto release = testing::signedArchive(key, 7, version);
    RuleBundle::unpack(release.archive, target, release.descriptor);
    testing::writeFile(target / "lookup.json.gz", release.index + "!");
    EXPECT_FALSE(RuleBundle::index(target));
    testing::writeFile(target / "lookup.json.gz", release.index);
    ASSERT_TRUE(RuleBundle::index(target));
    fs::remove(target / "sing-box/allow.srs");
    EXPECT_FALSE(RuleBundle::index(target));
    EXPECT_FALSE(RuleBundle::index(root() / "absent"));
}

std::string shippedArchive() {
    return contents(fs::path(VELMOR_BUILTIN_RULES_DIR) / (std::string(RuleBundle::version) + ".zip"));
}

// Identifies a file or folder across a reinstall: the same number means the same object, not
// merely equal content. lstat looks at a link itself; 0 stands for a path that cannot be read.
ino_t inodeOf(const fs::path& path) {
    struct stat s {};
    return ::lstat(path.c_str(), &s) == 0 ? s.st_ino : 0;
}

TEST_F(RuleBundleTest, InstallRefusesAnyArchiveButTheShippedOneAndTouchesNothing) {
    auto shipped = shippedArchive();
    ASSERT_EQ(shipped.size(), RuleBundle::builtInArchiveLength());
    auto changed = shipped;
    changed[changed.size() / 2] ^= 1;
    auto release = testing::signedArchive(key, 7, std::string(RuleBundle::version));
    // One byte short, one byte long, the right length with one bit flipped, a signed archive for
    // the right version, and nothing at all.
    for (const auto& archive : {shipped.substr(1), shipped + "x", changed, release.archive, std::string()}) {
        try {
            RuleBundle::install(archive, RuleBundle::directory());
            ADD_FAILURE() << "installed";
        } catch (Failure f) {
            EXPECT_EQ(f, Failure::rules);
        }
    }
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(RuleBundleTest, InstallCreatesTheStoreAndMovesTheShippedPackageIn) {
    {
        // Under this mask new folders would come out as 0700 at most and files as 0600, so the
        // modes expected below hold only if they are set explicitly.
        UmaskHeld mask(077);
        RuleBundle::install(shippedArchive(), RuleBundle::directory());
    }
    EXPECT_EQ(RuleBundle::directory(), root() / RuleBundle::version);
    EXPECT_EQ(modeOf(root()), 0755u);
    EXPECT_EQ(names(root()), std::vector<std::string>{std::string(RuleBundle::version)});
    EXPECT_NO_THROW(TrafficRule::checkPackage(RuleBundle::directory()));
    // install gets no signed record, so there is no receipt, and the index is matched with the
    // built-in digest instead.
    EXPECT_FALSE(fs::exists(RuleBundle::directory() / "verified.json"));
    auto index = RuleBundle::index(RuleBundle::directory());
    ASSERT_TRUE(index);
    EXPECT_EQ(RuleBundle::sha(*index), RuleBundle::builtInIndexDigest());
    EXPECT_EQ(RuleBundle::installedIndex(), index);
    for (const auto& [path, content] : tree(RuleBundle::directory()))
        EXPECT_EQ(modeOf(RuleBundle::directory() / path), content == "/" ? 0755u : 0644u) << path;
}

TEST_F(RuleBundleTest, InstallLeavesAGoodPackageAlone) {
    RuleBundle::install(shippedArchive(), RuleBundle::directory());
    auto folder = inodeOf(RuleBundle::directory());
    auto manifest = inodeOf(RuleBundle::directory() / "manifest.json");
    // Adding, renaming or removing an entry changes the time of the parent folder, which the last
    // check relies on.
    auto stamp = fs::last_write_time(root());
    RuleBundle::install(shippedArchive(), RuleBundle::directory());
    EXPECT_EQ(inodeOf(RuleBundle::directory()), folder);
    EXPECT_EQ(inodeOf(RuleBundle::directory() / "manifest.json"), manifest);
    // No staging folder came and went.
    EXPECT_EQ(fs::last_write_time(root()), stamp);
}

TEST_F(RuleBundleTest, InstallReplacesADamagedPackageWhole) {
    RuleBundle::install(shippedArchive(), RuleBundle::directory());
    auto folder = inodeOf(RuleBundle::directory());
    testing::writeFile(RuleBundle::directory() / "sing-box/ru.srs", "damaged");
    testing::writeFile(RuleBundle::directory() / "stray.txt", "left by someone");
    RuleBundle::install(shippedArchive(), RuleBundle::directory());
    // A new inode shows that another folder took the name, rather than the damaged file being
    // repaired in place.
    EXPECT_NE(inodeOf(RuleBundle::directory()), folder);
    EXPECT_TRUE(RuleBundle::index(RuleBundle::directory()));
    EXPECT_FALSE(fs::exists(RuleBundle::directory() / "stray.txt"));
    EXPECT_EQ(names(root()), std::vector<std::string>{std::string(RuleBundle::version)});
}

}  // namespace
}  // namespace velmor
