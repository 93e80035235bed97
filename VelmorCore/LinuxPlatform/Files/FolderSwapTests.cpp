/*
 * Checks the folder and file steps on a real file system in a temporary folder: exact modes,
 * creation only where nothing is, and both ways of putting one folder in place of another. Small
 * marker files named "which" tell after a swap whose content lies under which path. The failure
 * cases also check what is left behind, not just that something was thrown.
 */
#include "LinuxPlatform/Files/FolderSwap.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TestSupport/FileChecks.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using testing::contents;
using testing::modeOf;
using testing::UmaskHeld;

TEST(FolderSwap, CreatesFoldersWithTheExactModeWhateverTheUmask) {
    testing::TempDir dir;
    {
        // Under this mask mkdir alone would make 0700 of the requested 0755, so the first folder
        // shows that the mode is set afterwards.
        UmaskHeld mask(077);
        createFolder(dir.path() / "open", 0755);
        createFolder(dir.path() / "closed", 0700);
    }
    EXPECT_EQ(modeOf(dir.path() / "open"), 0755u);
    EXPECT_EQ(modeOf(dir.path() / "closed"), 0700u);
    EXPECT_THROW(createFolder(dir.path() / "open", 0755), std::system_error);
    // Parents are not created on the way, so a missing one is an error.
    EXPECT_THROW(createFolder(dir.path() / "missing/child", 0755), std::system_error);
}

TEST(FolderSwap, NewFilesAreCreatedOnlyWhereNothingIs) {
    testing::TempDir dir;
    auto path = dir.path() / "verified.json";
    writeNewFile(path, "{}", 0644);
    EXPECT_EQ(contents(path), "{}");
    EXPECT_EQ(modeOf(path), 0644u);
    try {
        writeNewFile(path, "other", 0644);
        // Reached only when the second write did not throw.
        FAIL() << "an existing file was overwritten";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EEXIST);
    }
    EXPECT_EQ(contents(path), "{}");
    // A dangling link in the place is not followed to create its target.
    std::filesystem::create_symlink(dir.path() / "target", dir.path() / "link");
    // O_EXCL fails on a link even when its target is missing, so nothing is created at the far
    // end.
    EXPECT_THROW(writeNewFile(dir.path() / "link", "x", 0644), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));
}

TEST(FolderSwap, ExchangeSwapsTwoFoldersOrLeavesBothAlone) {
    testing::TempDir dir;
    auto a = dir.path() / "a";
    auto b = dir.path() / "b";
    std::filesystem::create_directory(a);
    std::filesystem::create_directory(b);
    std::ofstream(a / "which") << "a";
    std::ofstream(b / "which") << "b";
    // Either answer is right, since the temporary folder may lie on a file system that cannot
    // exchange. The content must agree with the answer: swapped after true, untouched after false.
    if (exchangePaths(a, b)) {
        EXPECT_EQ(contents(a / "which"), "b");
        EXPECT_EQ(contents(b / "which"), "a");
    } else {
        EXPECT_EQ(contents(a / "which"), "a");
        EXPECT_EQ(contents(b / "which"), "b");
    }
    // ENOENT is not among the errors that mean a lack of support, so it is thrown and not returned
    // as false.
    EXPECT_THROW(exchangePaths(a, dir.path() / "missing"), std::system_error);
}

TEST(FolderSwap, RenamesPutTheReplacementInPlaceAndTheOldAside) {
    testing::TempDir dir;
    auto fresh = dir.path() / "fresh";
    auto target = dir.path() / "target";
    auto aside = dir.path() / "aside";
    std::filesystem::create_directory(fresh);
    std::filesystem::create_directory(target);
    std::ofstream(fresh / "which") << "new";
    std::ofstream(target / "which") << "old";
    replaceByRenames(fresh, target, aside);
    EXPECT_EQ(contents(target / "which"), "new");
    EXPECT_EQ(contents(aside / "which"), "old");
    // The folder was moved, not copied, so its old name is gone.
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST(FolderSwap, AFailedSecondRenameMovesTheTargetBack) {
    testing::TempDir dir;
    auto target = dir.path() / "target";
    std::filesystem::create_directory(target);
    std::ofstream(target / "which") << "old";
    // The first move succeeds and the second fails for want of a replacement, which is what leads
    // to the move back.
    EXPECT_THROW(replaceByRenames(dir.path() / "missing", target, dir.path() / "aside"), std::system_error);
    EXPECT_EQ(contents(target / "which"), "old");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "aside"));
}

}  // namespace
}  // namespace velmor
