/*
 * Checks the lookup of the running program and the ownership test for program files. The lookup is
 * tried against the real procfs and against an empty folder put in its place. The ownership cases
 * need files that belong to root, so they are skipped for any other user.
 */
#include "LinuxPlatform/Files/ExecutableFile.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

TEST(OwnExecutable, IsThisTestProgram) {
    auto self = ownExecutable();
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->is_absolute());
    // Holds only while the test binary has this name; renaming the build target means changing it
    // here.
    EXPECT_EQ(self->filename(), "LinuxPlatformTests");
}

TEST(OwnExecutable, UnreadableLinkIsNone) {
    testing::TempDir dir;
    Platform p = platform();
    // The temporary folder is empty, so there is no self/exe below it and readlink fails.
    p.procRoot = dir.path().string();
    PlatformOverride o(p);
    EXPECT_EQ(ownExecutable(), std::nullopt);
}

struct ProgramCase {
    std::string name;
    unsigned mode;
    bool trusted;
};
// GoogleTest finds this by its name and shows a failing case by its label.
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class RootOwnedProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(RootOwnedProgram, OnlyRootMayHaveWrittenIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
    testing::TempDir dir;
    auto path = dir.write("program", "#!/bin/sh\n", GetParam().mode);
    // Sets the mode outright, because a mode given at creation is cut by the umask: with 022, 0775
    // would become 0755 and GroupWritable would no longer be writable by the group.
    std::filesystem::permissions(path, std::filesystem::perms(GetParam().mode));
    EXPECT_EQ(rootOwnedProgram(path), GetParam().trusted);
}

INSTANTIATE_TEST_SUITE_P(Modes, RootOwnedProgram,
                         ::testing::Values(ProgramCase{"Plain", 0755, true}, ProgramCase{"OwnerOnly", 0700, true},
                                           ProgramCase{"GroupWritable", 0775, false},
                                           ProgramCase{"OthersWritable", 0757, false}));

TEST(RootOwnedProgramFile, LinksFoldersAndMissingFilesAreNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
    testing::TempDir dir;
    auto target = dir.write("program", "#!/bin/sh\n", 0755);
    std::filesystem::create_symlink(target, dir.path() / "link");
    EXPECT_FALSE(rootOwnedProgram(dir.path() / "link"));
    EXPECT_FALSE(rootOwnedProgram(dir.path()));
    EXPECT_FALSE(rootOwnedProgram(dir.path() / "missing"));
    EXPECT_FALSE(rootOwnedProgram(""));
}

TEST(RootOwnedProgramFile, AnotherOwnerIsNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    testing::TempDir dir;
    auto path = dir.write("program", "#!/bin/sh\n", 0755);
    // Mode 0755 passes the write check, so only the owner can cause the refusal.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(rootOwnedProgram(path));
}

}  // namespace
}  // namespace velmor
