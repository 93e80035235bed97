/*
 * Runs extractZip on archives built in memory and checks what is on disk afterwards. Each test
 * unpacks into "package" below its own temporary folder, so after a refusal that temporary folder
 * must be empty again. A table of named archives covers the refusals, and the limits are tried at
 * the exact bound and one step beyond it.
 */
#include "LinuxPlatform/Files/ArchiveExtract.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TestSupport/FileChecks.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Zip.h"

namespace velmor {
namespace {

using testing::makeZip;
using testing::ZipEntry;
using Kind = ZipEntry::Kind;

using testing::contents;
using testing::modeOf;
using testing::UmaskHeld;

bool empty(const std::filesystem::path& folder) { return std::filesystem::is_empty(folder); }


TEST(ArchiveExtract, UnpacksFoldersAndFilesWithFixedModes) {
    testing::TempDir dir;
    // This mask would cut 0755 to 0700 and 0644 to 0600, so the modes below hold only if they are
    // set apart from creation.
    UmaskHeld mask(077);
    auto zip = makeZip({{"manifest.json", "{}"},
                        {"sing-box/", "", Kind::folder},
                        {"sing-box/ads.srs", std::string(100000, 'a')},
                        {"deep/er/file.txt", "nested without folder entries"},
                        {"empty.bin", ""}});
    auto target = dir.path() / "package";
    extractZip(zip, target);
    EXPECT_EQ(contents(target / "manifest.json"), "{}");
    EXPECT_EQ(contents(target / "sing-box/ads.srs"), std::string(100000, 'a'));
    EXPECT_EQ(contents(target / "deep/er/file.txt"), "nested without folder entries");
    EXPECT_EQ(contents(target / "empty.bin"), "");
    // The empty name stands for the target itself; "deep" and "deep/er" have no entries and come
    // only from the file's path.
    for (auto folder : {"", "sing-box", "deep", "deep/er"}) EXPECT_EQ(modeOf(target / folder), 0755u) << folder;
    for (auto file : {"manifest.json", "sing-box/ads.srs", "deep/er/file.txt", "empty.bin"})
        EXPECT_EQ(modeOf(target / file), 0644u) << file;
}

// The archive is a function so that it is built when its test runs, not while the table is
// initialised.
struct Refusal {
    const char* name;
    std::function<std::string()> archive;
};

// Rewrites the type bits of "node" only. The plain file before it is unpacked first, so the
// refusal also has to remove finished work.
std::string deviceArchive(unsigned type) {
    return testing::withUnixMode(makeZip({{"ok.txt", "fine"}, {"node", "x"}}), "node", type | 0644);
}

const Refusal refusals[] = {
    {"ParentStep", [] { return makeZip({{"ok.txt", "fine"}, {"../escape.txt", "out"}}); }},
    {"ParentStepInside", [] { return makeZip({{"a/../../escape.txt", "out"}}); }},
    {"ParentStepAlone", [] { return makeZip({{"..", "", Kind::folder}}); }},
    {"Absolute", [] { return makeZip({{"/tmp/velmor-absolute.txt", "out"}}); }},
    {"DotStep", [] { return makeZip({{"./a.txt", "x"}}); }},
    {"EmptyStep", [] { return makeZip({{"a//b.txt", "x"}}); }},
    {"Symlink", [] { return makeZip({{"ok.txt", "fine"}, {"link", "/etc", Kind::symlink}}); }},
    {"SymlinkThenThrough", [] { return makeZip({{"link", "..", Kind::symlink}, {"link/escape.txt", "out"}}); }},
    {"CharacterDevice", [] { return deviceArchive(S_IFCHR); }},
    {"BlockDevice", [] { return deviceArchive(S_IFBLK); }},
    {"Socket", [] { return deviceArchive(S_IFSOCK); }},
    {"DuplicateFile", [] { return makeZip({{"a.txt", "first"}, {"a.txt", "second"}}); }},
    {"DuplicateFolder", [] { return makeZip({{"d/", "", Kind::folder}, {"d/", "", Kind::folder}}); }},
    {"FileThenFolderOfThatName", [] { return makeZip({{"x", "file"}, {"x/y.txt", "below"}}); }},
    {"FolderThenFileOfThatName", [] { return makeZip({{"x/y.txt", "below"}, {"x", "file"}}); }},
    {"NotAZip", [] { return std::string("this is no archive at all"); }},
    {"Empty", [] { return std::string(); }},
    {"Truncated",
     [] {
         // The directory of a zip stands at its end, so half the file has lost the record through
         // which it is found.
         auto zip = makeZip({{"a.txt", std::string(5000, 'a')}, {"b.txt", std::string(5000, 'b')}});
         return zip.substr(0, zip.size() / 2);
     }},
    {"DamagedData",
     [] {
         std::string noise;
         // Pseudo-random bytes hardly compress, so the data makes up nearly the whole archive and
         // its middle byte falls inside it. The fixed seed gives the same archive on each run.
         for (unsigned i = 0, x = 12345; i < 20000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
         auto zip = makeZip({{"a.bin", noise}});
         zip[zip.size() / 2] ^= 0x55;  // inside the deflated data of the one entry
         return zip;
     }},
};

class ArchiveRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ArchiveRefusals, LeaveNothingBehind) {
    testing::TempDir dir;
    auto target = dir.path() / "package";
    EXPECT_THROW(extractZip(GetParam().archive(), target), ArchiveRefused);
    // A name that climbs one step out of "package" would land here and be noticed; the two checks
    // after it look further out.
    EXPECT_TRUE(empty(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.txt"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/velmor-absolute.txt"));
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Archives, ArchiveRefusals, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArchiveExtract, CountsWrittenBytesAgainstTheLimit) {
    testing::TempDir dir;
    auto target = dir.path() / "package";
    auto zip = makeZip({{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(400, 'b')}});
    // 600 and 400 bytes meet the limit of 1000 exactly. With 401 the second file is refused after
    // the first was written, and both must be gone.
    extractZip(zip, target, {.maxBytes = 1000, .maxEntries = 10});
    // The target must not exist when the next extraction starts.
    std::filesystem::remove_all(target);
    auto over = makeZip({{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(401, 'b')}});
    EXPECT_THROW(extractZip(over, target, {.maxBytes = 1000, .maxEntries = 10}), ArchiveRefused);
    EXPECT_TRUE(empty(dir.path()));
}

TEST(ArchiveExtract, RefusesAHighlyCompressedFileBeyondTheDefaultLimit) {
    testing::TempDir dir;
    auto bomb = makeZip({{"zeros.bin", std::string(ExtractLimits{}.maxBytes + 1, '\0')}});
    // Shows that the archive itself is under 1 MiB, so the refusal must come from counting the
    // unpacked bytes, one more than the 64 MiB allowed.
    ASSERT_LT(bomb.size(), 1u << 20);
    EXPECT_THROW(extractZip(bomb, dir.path() / "package"), ArchiveRefused);
    EXPECT_TRUE(empty(dir.path()));
}

TEST(ArchiveExtract, CountsEntriesAgainstTheLimit) {
    testing::TempDir dir;
    auto target = dir.path() / "package";
    // The folder counts as an entry too, which makes three. The contents stay far below 100 bytes,
    // so only the entry limit can refuse the fourth.
    std::vector<ZipEntry> entries = {{"a/", "", Kind::folder}, {"a/b", "1"}, {"c", "2"}};
    extractZip(makeZip(entries), target, {.maxBytes = 100, .maxEntries = 3});
    std::filesystem::remove_all(target);
    entries.push_back({"d", "3"});
    EXPECT_THROW(extractZip(makeZip(entries), target, {.maxBytes = 100, .maxEntries = 3}), ArchiveRefused);
    EXPECT_TRUE(empty(dir.path()));
}

TEST(ArchiveExtract, NeverWritesIntoAnExistingFolder) {
    testing::TempDir dir;
    auto target = dir.path() / "package";
    std::filesystem::create_directory(target);
    std::ofstream(target / "keep.txt") << "mine";
    // The existing folder is a file system error, not a refused archive, and the clean-up after a
    // failure must not touch it.
    EXPECT_THROW(extractZip(makeZip({{"keep.txt", "theirs"}}), target), std::system_error);
    EXPECT_EQ(contents(target / "keep.txt"), "mine");
}

}  // namespace
}  // namespace velmor
