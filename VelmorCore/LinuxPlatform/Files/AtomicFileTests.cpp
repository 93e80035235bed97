#include "LinuxPlatform/Files/AtomicFile.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport/FileChecks.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using testing::contents;
using testing::modeOf;

TEST(AtomicFile, ReplacesContentAndMode) {
    testing::TempDir dir;
    auto path = dir.write("token", "old content", 0644);
    writeFileAtomically(path, "42", 0600);
    EXPECT_EQ(contents(path), "42");
    EXPECT_EQ(modeOf(path), 0600u);
    writeFileAtomically(path, "", 0600);
    EXPECT_EQ(contents(path), "");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFile, ReplacesALinkInsteadOfWritingThroughIt) {
    testing::TempDir dir;
    auto target = dir.write("elsewhere", "keep");
    auto path = dir.file("token");
    std::filesystem::create_symlink(target, path);
    writeFileAtomically(path, "42", 0600);
    EXPECT_EQ(contents(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(contents(path), "42");
}

TEST(AtomicFile, FailureLeavesTheOldEntryAndNoTemporaryFile) {
    testing::TempDir dir;
    EXPECT_THROW(writeFileAtomically(dir.file("missing/token"), "42", 0600), std::system_error);
    // A folder in the way cannot be renamed over.
    auto blocked = dir.file("token");
    std::filesystem::create_directory(blocked);
    std::ofstream(blocked + "/inside") << "x";
    EXPECT_THROW(writeFileAtomically(blocked, "42", 0600), std::system_error);
    EXPECT_EQ(contents(blocked + "/inside"), "x");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A folder we may write in but not open (no read permission): the file is replaced, but the
// rename cannot be flushed, and the caller hears of it. Root may open any folder, so as root the
// check runs in a child that has given up root.
TEST(AtomicFile, ReportsAFolderThatCannotBeFlushed) {
    testing::TempDir dir;
    auto folder = dir.path() / "blind";
    std::filesystem::create_directory(folder);
    auto path = (folder / "token").string();
    auto attempt = [&] {
        try {
            writeFileAtomically(path, "42", 0600);
            return 0;
        } catch (const std::system_error& e) {
            return e.code().value() == EACCES ? 1 : 2;
        }
    };
    int outcome;
    if (::geteuid() != 0) {
        ::chmod(folder.c_str(), 0300);
        outcome = attempt();
    } else {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        ::chmod(dir.path().c_str(), 0711);
        ::chmod(folder.c_str(), 0300);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(::setgid(65534) == 0 && ::setuid(65534) == 0 ? attempt() : 3);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        outcome = WEXITSTATUS(status);
    }
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(contents(path), "42");
}

TEST(AtomicFile, ReadsWholeFilesUpToOneByteOverTheLimit) {
    testing::TempDir dir;
    EXPECT_FALSE(readFileIfPresent(dir.file("absent"), 10));
    auto path = dir.write("state", std::string(70000, 'x') + "end");
    EXPECT_EQ(readFileIfPresent(path, 1 << 20), std::string(70000, 'x') + "end");
    EXPECT_EQ(readFileIfPresent(path, 70003)->size(), 70003u);
    // One byte past the limit tells the caller the file is larger.
    EXPECT_EQ(readFileIfPresent(path, 100)->size(), 101u);
    EXPECT_EQ(readFileIfPresent(dir.write("empty", ""), 10), "");
}

TEST(AtomicFile, ReadDoesNotFollowALink) {
    testing::TempDir dir;
    auto target = dir.write("target", "secret");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
    EXPECT_THROW(readFileIfPresent(dir.file("link"), 10), std::system_error);
    EXPECT_THROW(readFileIfPresent(dir.path(), 10), std::system_error);
    // A pipe in its place is refused at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    EXPECT_THROW(readFileIfPresent(dir.file("pipe"), 10), std::system_error);
}

}  // namespace
}  // namespace velmor
