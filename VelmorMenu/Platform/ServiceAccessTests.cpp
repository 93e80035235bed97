/*
 * Checks which refusal serviceRefusal() names for combinations of console user, installed hash and
 * asking user, and the text that goes with it. Each row writes its two files into a temporary
 * folder and points a copy of the platform table at them, so the real code reads them through its
 * usual path. The installed hash is compared with the test program itself, which plays the
 * application.
 */
#include "Platform/ServiceAccess.h"

#include <functional>

#include <gtest/gtest.h>

#include "LinuxPlatform/Files/ExecutableFile.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Records/ServiceIdentity.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

// Matches the "1000" the rows write as the console user.
constexpr unsigned user = 1000;

// The hash of the running test program, or an empty string when it cannot be found.
std::string ownHash() {
    auto program = ownExecutable();
    auto hash = program ? codeHash(*program) : std::nullopt;
    return hash.value_or("");
}

struct AccessRow {
    std::string name;
    // The console user file's text, none for no file at all; the hash file's text, likewise.
    std::optional<std::string> console;
    // A function, so the hash is worked out when the test runs and not while the rows are being
    // built.
    std::function<std::optional<std::string>()> installed;
    unsigned asUser;
    Refusal refusal;
};

class ServiceAccess : public ::testing::TestWithParam<AccessRow> {};

TEST_P(ServiceAccess, NamesTheFirstConditionTheServiceWouldRefuse) {
    testing::TempDir dir;
    Platform table = platform();
    // Nothing is written under "none", so that path stands for an absent file.
    table.consoleUserFile = GetParam().console ? dir.write("console", *GetParam().console) : dir.file("none");
    auto installed = GetParam().installed();
    table.clientHashFile = installed ? dir.write("client-hash", *installed) : dir.file("none");
    PlatformOverride override(table);
    // With an empty hash the installed line would be malformed and the program check skipped, so
    // the accepting rows could pass without comparing anything.
    ASSERT_FALSE(ownHash().empty());
    EXPECT_EQ(serviceRefusal(GetParam().asUser), GetParam().refusal);
    EXPECT_EQ(refusalText(GetParam().refusal).has_value(), GetParam().refusal != Refusal::none);
}

std::optional<std::string> theInstalledHash() { return "VELMOR_CLIENT_HASH=" + ownHash() + "\n"; }
// Forty characters make a well-formed hash, though not this program's, so the comparison runs and
// fails. The malformed row has 39, which yields no requirement and therefore no refusal.
std::optional<std::string> anotherHash() { return "VELMOR_CLIENT_HASH=" + std::string(40, '7') + "\n"; }

// The user is checked before the program, so the row where both are wrong expects notConsoleUser.
// In the root row the file and the asking user agree on 0, and it is still refused.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ServiceAccess,
    ::testing::Values(
        AccessRow{"ConsoleUserRunningTheInstalledProgram", "1000\n", theInstalledHash, user, Refusal::none},
        AccessRow{"HashInCapitals", "1000\n",
                  [] {
                      std::string hash = ownHash();
                      for (char& c : hash) c = char(std::toupper(static_cast<unsigned char>(c)));
                      // No newline at the end here, unlike the other rows: the reader strips one
                      // if present but does not need it.
                      return std::optional<std::string>("VELMOR_CLIENT_HASH=" + hash);
                  },
                  user, Refusal::none},
        AccessRow{"AnotherUserAtTheScreen", "1001\n", theInstalledHash, user, Refusal::notConsoleUser},
        AccessRow{"NobodyAtTheScreen", std::nullopt, theInstalledHash, user, Refusal::notConsoleUser},
        AccessRow{"RootIsNeverAdmitted", "0\n", theInstalledHash, 0, Refusal::notConsoleUser},
        AccessRow{"AnotherUserAndAnotherProgram", "1001\n", anotherHash, user, Refusal::notConsoleUser},
        AccessRow{"AnotherProgramThanTheInstalledOne", "1000\n", anotherHash, user, Refusal::notInstalled},
        // Without a readable installed hash nothing can be told about the program.
        AccessRow{"NoInstalledHash", "1000\n", [] { return std::optional<std::string>(); }, user, Refusal::none},
        AccessRow{"MalformedInstalledHash", "1000\n",
                  [] { return std::optional<std::string>("VELMOR_CLIENT_HASH=" + std::string(39, '7') + "\n"); }, user,
                  Refusal::none},
        AccessRow{"HashWithoutItsName", "1000\n", [] { return std::optional<std::string>(ownHash() + "\n"); }, user,
                  Refusal::none}),
    [](const auto& info) { return info.param.name; });

// Pins the exact wording the user sees, so a change of text has to be made here too.
TEST(RefusalText, SaysWhyInTheSystemsTerms) {
    EXPECT_EQ(refusalText(Refusal::notConsoleUser),
              "Служба Velmor отвечает только активному сеансу на экране компьютера. Запустите Velmor в нём.");
    EXPECT_EQ(refusalText(Refusal::notInstalled),
              "Служба Velmor не принимает эту сборку: она отличается от установленной. "
              "Запустите установленное приложение.");
    EXPECT_FALSE(refusalText(Refusal::none));
}

}  // namespace
}  // namespace velmor
