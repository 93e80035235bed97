/*
 * Checks the os-release reader at two levels. The parameterised cases pass literal text straight
 * to osReleaseField, so they need no file. The last test writes real files into a temporary
 * directory and points the platform table at them, which also covers the reading, the filter and
 * the fallback of operatingSystemVersion.
 */
#include "LinuxPlatform/SystemState/OsRelease.h"

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

struct FieldCase {
    const char* name;
    std::string text;
    std::string expected;
};

class OsReleaseField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(OsReleaseField, ReadsPrettyName) {
    EXPECT_EQ(osReleaseField(GetParam().text, "PRETTY_NAME"), GetParam().expected);
}

// LastWins also depends on the CR being trimmed before unquoting: with a CR still at the end, the
// closing quote would not be the last character and both quotes would stay in the value.
INSTANTIATE_TEST_SUITE_P(
    Quoting, OsReleaseField,
    ::testing::Values(FieldCase{"DoubleQuotes", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
                                "Debian GNU/Linux 12 (bookworm)"},
                      FieldCase{"SingleQuotes", "PRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40"},
                      FieldCase{"Bare", "PRETTY_NAME=Arch\n", "Arch"},
                      FieldCase{"Escapes", "PRETTY_NAME=\"A \\\"b\\\" \\$c\"\n", "A \"b\" $c"},
                      FieldCase{"BackslashKeptBeforeOtherCharactersInDoubleQuotes",
                                "PRETTY_NAME=\"It\\'s \\x\"\n", "It\\'s \\x"},
                      FieldCase{"BareEscapesAnyCharacter", "PRETTY_NAME=Velmor\\ OS\\'1\n", "Velmor OS'1"},
                      FieldCase{"CommentAndOtherKeys", "# PRETTY_NAME=\"no\"\nPRETTY_NAME_X=\"no\"\nID=x\n", ""},
                      FieldCase{"LastWins", "PRETTY_NAME=\"one\"\r\nPRETTY_NAME=\"two\"\r\n", "two"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OsRelease, FallsBackToLinuxAndDropsControlCharacters) {
    testing::TempDir dir;
    Platform table = Platform::defaults();
    table.osRelease = dir.file("missing");
    {
        // The block ends this override before the table is edited and the second one begins.
        PlatformOverride o(table);
        EXPECT_EQ(operatingSystemVersion(), "Linux");
    }
    // Both control characters sit inside the quotes, where trimming does not reach them. The tab
    // is removed, not turned into a blank, hence "VelmorOS 1".
    table.osRelease = dir.write("os-release", "PRETTY_NAME=\"Velmor\tOS 1\x7f\"\n");
    PlatformOverride o(table);
    EXPECT_EQ(operatingSystemVersion(), "VelmorOS 1");
}

}  // namespace
}  // namespace velmor
