/*
 * Checks the bounded readers, the status calls and the descriptor's ownership against real files
 * in a temporary folder. The fixture reads with a limit of 8 bytes, so the test files lie just at
 * the limit or beyond it. Links, folders and pipes are there to show which outcome each gets.
 */
#include "LinuxPlatform/Files/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

class SmallFiles : public ::testing::Test {
protected:
    // Refuses links unless a test asks otherwise, as a reader of the program's own state does.
    SmallFile read(const std::string& name, Links links = Links::refuse) {
        return readSmallFile(dir_.file(name), 8, links);
    }
    testing::TempDir dir_;
};

TEST_F(SmallFiles, ReadsAWholeFileUpToTheLimit) {
    dir_.write("eight", "12345678");
    dir_.write("empty", "");
    auto file = read("eight");
    EXPECT_EQ(file.outcome, SmallFile::Outcome::read);
    EXPECT_EQ(file.content, "12345678");
    EXPECT_TRUE(read("empty").read());
    EXPECT_EQ(read("empty").content, "");
}

TEST_F(SmallFiles, StopsOneByteAfterTheLimit) {
    // A megabyte is many chunks long, so keeping just 9 bytes, the limit plus one, shows that the
    // surplus is dropped.
    dir_.write("nine", std::string(1 << 20, 'x'));
    auto file = read("nine");
    EXPECT_EQ(file.outcome, SmallFile::Outcome::tooLarge);
    EXPECT_EQ(file.content, std::string(9, 'x'));
}

TEST_F(SmallFiles, TellsAbsenceFromWhatIsNoPlainFile) {
    EXPECT_EQ(read("missing").outcome, SmallFile::Outcome::absent);
    dir_.write("file", "x");
    // Going below a plain file fails with ENOTDIR, not ENOENT, and must still count as absent.
    EXPECT_EQ(readSmallFile(dir_.file("file") + "/below", 8, Links::refuse).outcome, SmallFile::Outcome::absent);
    std::filesystem::create_directory(dir_.path() / "folder");
    EXPECT_EQ(read("folder").outcome, SmallFile::Outcome::notRegular);
    // A pipe without a writer would block a plain reader for ever.
    ASSERT_EQ(::mkfifo(dir_.file("pipe").c_str(), 0600), 0);
    EXPECT_EQ(read("pipe").outcome, SmallFile::Outcome::notRegular);
}

TEST_F(SmallFiles, FollowsALinkOnlyWhenAsked) {
    dir_.write("target", "content");
    std::filesystem::create_symlink(dir_.path() / "target", dir_.path() / "link");
    EXPECT_EQ(read("link", Links::follow).content, "content");
    auto refused = read("link", Links::refuse);
    EXPECT_EQ(refused.outcome, SmallFile::Outcome::failed);
    // ELOOP comes from O_NOFOLLOW and sets a refused link apart from a missing file, which would
    // be absent.
    EXPECT_EQ(refused.error, ELOOP);
}

TEST_F(SmallFiles, ReportsStatusOfTheOpenedFile) {
    auto path = dir_.write("shared", "x", 0664);
    auto file = openForReading(path, Links::refuse);
    ASSERT_TRUE(file);
    auto status = fileStatus(file);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->regular);
    EXPECT_TRUE(status->writableByGroupOrOthers());
    EXPECT_EQ(status->owner, effectiveUser());
    auto folder = openFolder(dir_.path());
    auto again = fileStatusAt(folder, "shared");
    ASSERT_TRUE(again);
    // Device and inode agree although one status came from the open file and the other from its
    // name in the folder.
    EXPECT_TRUE(again->sameFile(*status));
    // The length 3 keeps the NUL inside the string; without it the name would end after the first
    // letter.
    EXPECT_FALSE(openForReading(std::string("a\0b", 3), Links::follow));
}

TEST(FileDescriptor, ClosesWhatItHoldsOnceAndMovesOwnership) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    // From here the object closes the read end; the write end was closed by hand above.
    FileDescriptor first(fds[0]);
    FileDescriptor second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), fds[0]);
    EXPECT_TRUE(second.reset());
    EXPECT_FALSE(second);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed
    EXPECT_TRUE(second.reset());              // nothing left to close
}

}  // namespace
}  // namespace velmor
