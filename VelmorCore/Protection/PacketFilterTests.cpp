/*
 * Drives PacketFilter against a fake pfctl held in memory and judges it mainly by the ordered list
 * of argument lines the fake records. Two tables, one for installing and one for removing, prepare
 * the fake and a token file in a temporary folder, run the operation, then compare the calls and
 * what is left in the file. The token file and the fake's set of references must agree for a token
 * to count as held, so many cases set both or deliberately only one. Separate tests cover
 * sequences across several operations, where the filter's memory of an earlier install matters.
 * The last table checks the static splitter of the combined reading and needs no fake.
 */
#include "Protection/PacketFilter.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <system_error>

#include <gtest/gtest.h>

#include "Support/Failure.h"
#include "TestSupport/FakePfctl.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

const std::string A(PacketFilter::anchor);
// The main ruleset an install accepts as untouched. Cases append a line to it to show that one
// foreign anchor or rule is enough to be refused with filterLayout.
const std::string stockMain = "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n";
// The number in the tag is the value of group below, and verification looks for it in the listing.
// Changing one without the other makes the successful installs fail with filterVerify.
const std::string text =
    "pass out on lo0 all no state tag VELMOR_1000000\nblock drop out quick all ! tagged VELMOR_1000000\n";
constexpr std::uint32_t group = 1000000;

// The stock main ruleset, and every dry run given the test's own rule text.
struct FakePf : testing::FakePfctl {
    FakePf() {
        main = stockMain;
        expectedCheck = text;
        strict = true;
    }
};

// The temporary stream is closed at the end of the statement, so the content is on disk before the
// filter looks at the file.
void writeText(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Keeps a missing file apart from an empty one: the first gives no value, the second an empty
// string. The expected tokenAfter relies on that difference, as in EmptyTokenFile, where the file
// must survive with nothing in it.
std::optional<std::string> fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The complete order: read the state, test the rules without loading them, take a reference that
// enables pf, load, list the anchor back, and confirm that pf is enabled. The dry run comes before
// the reference, so refused rules leave nothing to give back.
const std::vector<std::string> fullInstall = {"-a A -s all", "-n -a A -f -",
                                              "-E",       "-a A -f -", "-a A -sr", "-s info"};
// The same procedure without -E, because a reference already held is reused. Taking another would
// leave one that the single stored token cannot release.
const std::vector<std::string> loadWithToken = {"-a A -s all", "-n -a A -f -",
                                                "-a A -f -", "-a A -sr", "-s info"};
// Where an install ends when the listing does not verify: the status is no longer asked for, but
// the reference has been taken and stored.
const std::vector<std::string> loadAndList = {"-a A -s all", "-n -a A -f -",
                                              "-E",  "-a A -f -", "-a A -sr"};
// A single reading and nothing else. It stands for two opposite outcomes, an install that finds
// its rules already in place and one refused before pf is changed.
const std::vector<std::string> reads = {"-a A -s all"};
// Enabled without a stored token: the references listed are given back before a fresh one.
const std::vector<std::string> staleFirst = {"-a A -s all", "-s References", "-n -a A -f -",
                                             "-E",  "-a A -f -", "-a A -sr", "-s info"};

// One row of the install table. The setup may be null, which leaves pf disabled with the stock
// ruleset and no token file.
struct InstallCase {
    std::string name;
    std::function<void(FakePf&, const std::string& token)> setup;
    // Absent means the install must succeed, and then the anchor text and the enabled state are
    // checked as well.
    std::optional<Failure> failure;
    std::vector<std::string> calls;         // of the last install
    std::optional<std::string> tokenAfter;  // file content; absent: no file
    // Counts the install under test, so 2 means one ordinary install first and the checked one
    // after it.
    int installs = 1;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class Installation : public ::testing::TestWithParam<InstallCase> {};

// Runs one row: the setup first, then any preparatory installs, then the install whose calls and
// result are compared. The token file is checked after failures too, since a refused install must
// leave it in a defined state.
TEST_P(Installation, FollowsTheProcedure) {
    const auto& c = GetParam();
    testing::TempDir dir;
    auto token = dir.file("pf-token");
    FakePf pf;
    if (c.setup) c.setup(pf, token);
    // Passed by reference so that calls and state changes land in this pf; with a copy the
    // expectations below would look at an object the filter never touched.
    PacketFilter filter(group, token, std::ref(pf));
    // Starts at 1 because the checked install follows separately: with installs = 2 the body runs
    // once, with the default 1 not at all.
    for (int i = 1; i < c.installs; ++i) filter.install(text);
    // Drops the calls of the preparatory installs, so the expected list describes the last one
    // alone.
    pf.calls.clear();
    if (c.failure) {
        try {
            filter.install(text);
            FAIL() << "installed";
        } catch (Failure f) {
            EXPECT_EQ(f, *c.failure) << message(f);
        }
    } else {
        filter.install(text);
        EXPECT_EQ(pf.anchorText, text);
        EXPECT_TRUE(pf.enabled());
    }
    EXPECT_EQ(pf.calls, c.calls);
    if (std::filesystem::is_directory(token)) return;
    EXPECT_EQ(fileText(token), c.tokenAfter);
}

// The failure and the length of the call list together show how far each install got.
// filterLayout, filterBusy, filterRead and filterStore stop here after the first reading,
// filterRules after the dry run, filterEnable after -E, and filterVerify after the listing or the
// final status. A token appears in the file only from the point where -E has answered with a
// usable one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Installation,
    ::testing::Values(
        InstallCase{"StockLayoutDisabled", nullptr, std::nullopt, fullInstall, "4242"},
        InstallCase{"EveryStockLine",
                    [](FakePf& pf, const std::string&) {
                        // Notices about ALTQ, a carriage return, leading spaces, a trailing tab
                        // and an empty line must all be tolerated, as must the internet-sharing
                        // anchors. SharingAnchorOnly below shows that those anchors do not suffice
                        // without the general ones.
                        pf.main = "No ALTQ support in kernel\nALTQ related functions disabled\n"
                                  "scrub-anchor \"com.apple/*\" all fragment reassemble\r\n"
                                  "  scrub-anchor \"com.apple.internet-sharing\" all fragment reassemble\t\n\n"
                                  "anchor \"com.apple/*\" all\nanchor \"com.apple.internet-sharing\" all\n";
                    },
                    std::nullopt, fullInstall, "4242"},
        InstallCase{"ExtraAnchor",
                    [](FakePf& pf, const std::string&) { pf.main = stockMain + "anchor \"mine\" all\n"; },
                    Failure::filterLayout, {"-a A -s all"}, std::nullopt},
        InstallCase{"PlainRule",
                    [](FakePf& pf, const std::string&) { pf.main = stockMain + "block drop out all\n"; },
                    Failure::filterLayout, {"-a A -s all"}, std::nullopt},
        InstallCase{"SharingAnchorOnly",
                    [](FakePf& pf, const std::string&) { pf.main = "anchor \"com.apple.internet-sharing\" all\n"; },
                    Failure::filterLayout, {"-a A -s all"}, std::nullopt},
        InstallCase{"EnabledByOtherWithoutStates",
                    [](FakePf& pf, const std::string&) { pf.enabledByOther = true; },
                    std::nullopt, staleFirst, "4242"},
        // A run killed between taking its reference and storing it.
        InstallCase{"ReferenceOfAKilledRun",
                    [](FakePf& pf, const std::string&) { pf.tokens.insert("4000"); },
                    std::nullopt,
                    {"-a A -s all", "-s References", "-X 4000", "-n -a A -f -", "-E", "-a A -f -",
                     "-a A -sr", "-s info"},
                    "4242"},
        InstallCase{"EnabledByOtherWithStates",
                    [](FakePf& pf, const std::string&) {
                        pf.enabledByOther = true;
                        // Twelve live states are what turns this into filterBusy; the same setup
                        // without them, in EnabledByOtherWithoutStates, installs normally.
                        pf.states = 12;
                    },
                    Failure::filterBusy, reads, std::nullopt},
        InstallCase{"EnabledByOtherUnreadableStates",
                    [](FakePf& pf, const std::string&) { pf.info = "Status: Enabled\nState Table\n"; },
                    Failure::filterRead, reads, std::nullopt},
        InstallCase{"EnabledByOtherHugeStates",
                    [](FakePf& pf, const std::string&) {
                        // The count exceeds 18446744073709551615, the largest unsigned 64-bit
                        // value. A number that cannot be read is reported as filterRead, not as a
                        // busy filter and not as zero states.
                        pf.info = "Status: Enabled\n  current entries 99999999999999999999\n";
                    },
                    Failure::filterRead, reads, std::nullopt},
        InstallCase{"StatusUnknown", [](FakePf& pf, const std::string&) { pf.info = "Status: Unknown\n"; },
                    Failure::filterRead, reads, std::nullopt},
        InstallCase{"OurTokenHeld",
                    [](FakePf& pf, const std::string& token) {
                        pf.tokens.insert("77");
                        // The file and the fake's reference name the same token, so the install
                        // skips -E and leaves 77 in place. In StaleTokenWhileDisabled the file
                        // alone is not enough: pf is off, a fresh reference is taken and 4242
                        // replaces 77.
                        writeText(token, "77");
                    },
                    std::nullopt, loadWithToken, "77"},
        InstallCase{"StaleTokenWhileDisabled",
                    [](FakePf&, const std::string& token) { writeText(token, "77"); },
                    std::nullopt, fullInstall, "4242"},
        InstallCase{"BadTokenFileEnabled",
                    [](FakePf& pf, const std::string& token) {
                        pf.tokens.insert("77");
                        // One trailing character makes the whole content invalid; it is not read
                        // as 77. The install stops before changing pf and leaves the file as it
                        // was, and a mere trailing newline is treated the same way in the next
                        // case.
                        writeText(token, "77x");
                    },
                    Failure::filterStore, reads, "77x"},
        InstallCase{"BadTokenFileDisabled",
                    [](FakePf&, const std::string& token) { writeText(token, "77\n"); },
                    Failure::filterStore, reads, "77\n"},
        // A sign is part of an integer; nothing at all is not one.
        InstallCase{"SignedTokenFile",
                    [](FakePf& pf, const std::string& token) {
                        pf.tokens.insert("+77");
                        writeText(token, "+77");
                    },
                    std::nullopt, loadWithToken, "+77"},
        InstallCase{"EmptyTokenFile",
                    [](FakePf& pf, const std::string& token) {
                        pf.tokens.insert("77");
                        writeText(token, "");
                    },
                    Failure::filterStore, reads, ""},
        InstallCase{"SecondIdenticalInstall", nullptr, std::nullopt, reads, "4242", 2},
        InstallCase{"EnableWithoutToken",
                    [](FakePf& pf, const std::string&) { pf.enableOutput = "pf enabled\n"; },
                    Failure::filterEnable, {"-a A -s all", "-n -a A -f -", "-E"}, std::nullopt},
        InstallCase{"EnableTokenNotDigits",
                    [](FakePf& pf, const std::string&) { pf.enableOutput = "pf enabled\nToken : x4242\n"; },
                    Failure::filterEnable, {"-a A -s all", "-n -a A -f -", "-E"}, std::nullopt},
        InstallCase{"DryRunRefused", [](FakePf& pf, const std::string&) { pf.failing = {"-n -a A -f -"}; },
                    Failure::filterRules, {"-a A -s all", "-n -a A -f -"}, std::nullopt},
        InstallCase{"BlockWithoutDropVerifies",
                    [](FakePf& pf, const std::string&) {
                        // The listing may leave out the word drop, so verification must accept a
                        // bare block rule as long as the tag is there.
                        pf.listing = "pass out on lo0 all no state tag VELMOR_1000000\n"
                                     "block out quick all ! tagged VELMOR_1000000\n";
                    },
                    std::nullopt, fullInstall, "4242"},
        InstallCase{"ListingWithoutTag",
                    [](FakePf& pf, const std::string&) {
                        // A block rule is listed, but its tag is one above the group's 1000000, so
                        // it does not count. The token stays in the file after this failure, which
                        // lets a later removal give the reference back.
                        pf.listing = "block drop out quick all ! tagged VELMOR_1000001\n";
                    },
                    Failure::filterVerify, loadAndList, "4242"},
        InstallCase{"ListingWithoutBlock",
                    [](FakePf& pf, const std::string&) {
                        // The reverse of the previous case: the right tag but no block rule. Both
                        // are required, since a pass rule alone would stop no traffic.
                        pf.listing = "pass out on lo0 all no state tag VELMOR_1000000\n";
                    },
                    Failure::filterVerify, loadAndList, "4242"},
        InstallCase{"NotEnabledAfterLoad",
                    [](FakePf& pf, const std::string&) { pf.enableOutput = "Token : 99\n"; },
                    Failure::filterVerify, fullInstall, "99"},
        // Answers far longer than any pfctl gives are read in linear time, without recursion.
        InstallCase{"LongStatusAnswer",
                    [](FakePf& pf, const std::string&) {
                        // The vertical tab counts as white space between the label and the number,
                        // so the answer reads as zero states and the install goes ahead.
                        pf.info = "Status: Enabled\n  current entries" + std::string(200'000, ' ') + "\v0\n";
                    },
                    std::nullopt, staleFirst, "4242"},
        InstallCase{"LongEnableAnswer",
                    [](FakePf& pf, const std::string&) {
                        // Token 99 is found behind the filler and stored. The failure comes only
                        // from the last status reading, because the replaced answer leaves pf
                        // disabled in the fake, as in NotEnabledAfterLoad.
                        pf.enableOutput = std::string(200'000, '#') + "\nToken" + std::string(200'000, ' ') + ": 99\n";
                    },
                    Failure::filterVerify, fullInstall, "99"}),
    [](const auto& info) { return info.param.name; });

// The token's folder does not exist, so storing fails right after the reference was taken. Without
// the release, pf would keep a reference whose token is recorded nowhere.
TEST(PacketFilter, FailedTokenWriteGivesTheReferenceBack) {
    testing::TempDir dir;
    FakePf pf;
    PacketFilter filter(group, dir.file("missing/pf-token"), std::ref(pf));
    try {
        filter.install(text);
        FAIL() << "installed";
    } catch (Failure f) {
        EXPECT_EQ(f, Failure::filterStore);
    }
    // No load appears between -E and -X: the token must be stored before any rule goes into the
    // anchor. The extra parentheses keep the commas in the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(pf.calls, (std::vector<std::string>{"-a A -s all", "-n -a A -f -", "-E", "-X 4242"}));
    EXPECT_TRUE(pf.tokens.empty());
    EXPECT_TRUE(pf.anchorText.empty());
    // The absent folder must not be created, nor may a partly written file stay behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The release is attempted, but its own error must not replace the one that caused it; the caller
// still sees filterStore.
TEST(PacketFilter, FailedTokenWriteIsAStoreFailureEvenWhenTheReleaseFails) {
    testing::TempDir dir;
    FakePf pf;
    pf.failing = {"-X 4242"};
    PacketFilter filter(group, dir.file("missing/pf-token"), std::ref(pf));
    try {
        filter.install(text);
        FAIL() << "installed";
    } catch (Failure f) {
        EXPECT_EQ(f, Failure::filterStore) << message(f);
    }
    EXPECT_EQ(pf.calls.back(), "-X 4242");
}

TEST(PacketFilter, ChangedAnchorIsLoadedAgain) {
    testing::TempDir dir;
    FakePf pf;
    PacketFilter filter(group, dir.file("pf-token"), std::ref(pf));
    filter.install(text);
    // Simulates another program rewriting the anchor between two identical installs. The text the
    // filter loaded last is unchanged, so only comparing it with what the anchor holds now reveals
    // the difference.
    pf.anchorText = "something else";
    pf.calls.clear();
    filter.install(text);
    EXPECT_EQ(pf.calls, loadWithToken);
    EXPECT_EQ(pf.anchorText, text);
}

// After a load has failed, the next install of the same text must load again and not settle for
// the single reading of SecondIdenticalInstall. It needs no -E, because the failed attempt had
// already taken and stored its reference.
TEST(PacketFilter, FailedLoadKeepsTheShortcutOff) {
    testing::TempDir dir;
    FakePf pf;
    PacketFilter filter(group, dir.file("pf-token"), std::ref(pf));
    filter.install(text);
    filter.remove();
    // Only the real load fails. The dry run has its own argument line, starting with -n, and still
    // passes, so the attempt gets as far as the load.
    pf.failing = {"-a A -f -"};
    EXPECT_THROW(filter.install(text), Failure);
    pf.failing.clear();
    pf.calls.clear();
    filter.install(text);
    EXPECT_EQ(pf.calls, loadWithToken);
}

// One row of the removal table. An absent failure means success, and an absent tokenAfter means
// that the token file must be gone.
struct RemoveCase {
    std::string name;
    std::function<void(FakePf&, const std::string& token)> setup;
    std::optional<Failure> failure;
    std::vector<std::string> calls;
    std::optional<std::string> tokenAfter;
};

void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class Removal : public ::testing::TestWithParam<RemoveCase> {};

// Rules must leave the anchor, and the listing must confirm it, before any reference is given
// back. If either step fails, the token file stays, so the removal can be repeated.
TEST_P(Removal, FlushesFirst) {
    const auto& c = GetParam();
    testing::TempDir dir;
    auto token = dir.file("pf-token");
    FakePf pf;
    // Filled beforehand, so that the empty anchor expected after a successful removal shows that
    // the flush took effect.
    pf.anchorText = text;
    if (c.setup) c.setup(pf, token);
    PacketFilter filter(group, token, std::ref(pf));
    if (c.failure) {
        try {
            filter.remove();
            FAIL() << "removed";
        } catch (Failure f) {
            EXPECT_EQ(f, *c.failure) << message(f);
        }
    } else {
        filter.remove();
        EXPECT_TRUE(pf.anchorText.empty());
    }
    EXPECT_EQ(pf.calls, c.calls);
    EXPECT_EQ(fileText(token), c.tokenAfter);
}

// Sets both halves of a held reference, the one inside the fake and the token on disk.
void holdToken(FakePf& pf, const std::string& token) {
    pf.tokens.insert("4242");
    writeText(token, "4242");
}

// A token that is missing, damaged or refused does not fail a removal: with 4242x no -X is sent
// for it, with 777 one is sent and turned down, and both times the file is deleted. Leftover
// references are then listed and released.
INSTANTIATE_TEST_SUITE_P(
    Cases, Removal,
    ::testing::Values(
        RemoveCase{"TokenHeld", holdToken, std::nullopt,
                   {"-a A -F rules", "-a A -sr", "-X 4242", "-s References"}, std::nullopt},
        RemoveCase{"NoTokenFile", nullptr, std::nullopt, {"-a A -F rules", "-a A -sr", "-s References"}, std::nullopt},
        RemoveCase{"DamagedTokenFile",
                   [](FakePf&, const std::string& token) { writeText(token, "4242x"); },
                   std::nullopt, {"-a A -F rules", "-a A -sr", "-s References"}, std::nullopt},
        RemoveCase{"TokenRefused",
                   [](FakePf&, const std::string& token) { writeText(token, "777"); },
                   std::nullopt, {"-a A -F rules", "-a A -sr", "-X 777", "-s References"}, std::nullopt},
        // References that runs killed before storing them left: nothing else would give them back.
        RemoveCase{"ReferencesOfKilledRuns",
                   [](FakePf& pf, const std::string& token) {
                       holdToken(pf, token);
                       pf.tokens.insert("4000");
                       // The filter's own token goes first, then the remaining references one by
                       // one, which the order of the expected calls fixes.
                       pf.tokens.insert("4001");
                   },
                   std::nullopt, {"-a A -F rules", "-a A -sr", "-X 4242", "-s References", "-X 4000", "-X 4001"},
                   std::nullopt},
        RemoveCase{"ReferencesUnreadable",
                   [](FakePf& pf, const std::string& token) {
                       holdToken(pf, token);
                       // Clearing leftover references is best effort. The removal still succeeds
                       // when they cannot be listed, since its own reference has been released by
                       // then.
                       pf.failing = {"-s References"};
                   },
                   std::nullopt, {"-a A -F rules", "-a A -sr", "-X 4242", "-s References"}, std::nullopt},
        RemoveCase{"AnchorStillTagged",
                   [](FakePf& pf, const std::string& token) {
                       holdToken(pf, token);
                       // The tag carries 5, not this filter's 1000000, and still makes the removal
                       // fail: rules tagged for another group number in the anchor would keep
                       // blocking traffic.
                       pf.listing = "block drop out quick all ! tagged VELMOR_5\n";
                   },
                   Failure::filterRemove, {"-a A -F rules", "-a A -sr"}, "4242"},
        RemoveCase{"FlushFails",
                   [](FakePf& pf, const std::string& token) {
                       holdToken(pf, token);
                       pf.failing = {"-a A -F rules"};
                   },
                   Failure::filterRemove, {"-a A -F rules"}, "4242"}),
    [](const auto& info) { return info.param.name; });

// Separates a pfctl that could not be started from one that ran and refused. A refusal lets the
// file go, as in TokenRefused, but here the reference is still held and the file is the record of
// its token.
TEST(PacketFilter, ReleaseThatCannotRunKeepsTheToken) {
    testing::TempDir dir;
    auto token = dir.file("pf-token");
    FakePf pf;
    holdToken(pf, token);
    pf.anchorText = text;
    auto fake = std::ref(pf);
    PacketFilter filter(group, token, [&](const std::vector<std::string>& args, const std::optional<std::string>& input) {
        // Only the release fails to start; the flush and the listing still reach the fake, so the
        // anchor ends up empty although remove() throws.
        if (args.front() == "-X") throw std::system_error(ENOENT, std::generic_category(), "cannot start pfctl");
        return fake(args, input);
    });
    EXPECT_THROW(filter.remove(), std::system_error);
    EXPECT_TRUE(pf.anchorText.empty());
    EXPECT_EQ(fileText(token), "4242");
    // The next removal gives the reference back after all.
    PacketFilter(group, token, std::ref(pf)).remove();
    EXPECT_TRUE(pf.tokens.empty());
    EXPECT_EQ(fileText(token), std::nullopt);
}

// A removal must clear both the stored token and the shortcut for identical text. The second
// install runs the full procedure and gets 4243, which proves that 4242 was not reused.
TEST(PacketFilter, RemoveThenInstallTakesAFreshReference) {
    testing::TempDir dir;
    auto token = dir.file("pf-token");
    FakePf pf;
    PacketFilter filter(group, token, std::ref(pf));
    filter.install(text);
    filter.remove();
    EXPECT_FALSE(pf.enabled());
    pf.calls.clear();
    filter.install(text);
    EXPECT_EQ(pf.calls, fullInstall);
    EXPECT_EQ(fileText(token), "4243");
}

// The one reading of an install: three sections, each the single reading's answer byte for byte.
struct ReadingsCase {
    std::string name;
    std::string answer;
    std::optional<std::vector<std::string>> sections;  // main, anchor, info; none: filterRead
};
void PrintTo(const ReadingsCase& c, std::ostream* os) { *os << c.name; }

class InstallReadings : public ::testing::TestWithParam<ReadingsCase> {};

// Valid answers are compared section by section, with line ends intact; malformed ones must throw
// and return no partial result.
TEST_P(InstallReadings, SplitAtTheirHeaderLines) {
    const auto& c = GetParam();
    if (!c.sections) {
        // EXPECT_THROW checks the type alone, so the inner handler compares the value and rethrows
        // for the outer check to see.
        EXPECT_THROW(
            try { PacketFilter::readings(c.answer); } catch (Failure f) {
                EXPECT_EQ(f, Failure::filterRead);
                throw;
            },
            Failure);
        return;
    }
    auto read = PacketFilter::readings(c.answer);
    EXPECT_EQ((std::vector<std::string>{read.main, read.anchor, read.info}), *c.sections);
}

// A header counts only at the start of a line. In HeaderInsideALine the first INFO: is even
// followed by a line break, but a quote stands before it, so it stays in the anchor section. An
// empty section is valid, while a missing or misplaced header, or text before the first one, is
// not.
INSTANTIATE_TEST_SUITE_P(
    Answers, InstallReadings,
    ::testing::Values(
        ReadingsCase{"AllThree", "MAIN RULES:\n" + stockMain + "ANCHOR RULES:\n" + text + "INFO:\nStatus: Enabled\n",
                     std::vector<std::string>{stockMain, text, "Status: Enabled\n"}},
        ReadingsCase{"EmptyAnchor", "MAIN RULES:\n" + stockMain + "ANCHOR RULES:\nINFO:\nStatus: Disabled\n",
                     std::vector<std::string>{stockMain, "", "Status: Disabled\n"}},
        // A header's text inside a line is no header.
        ReadingsCase{"HeaderInsideALine",
                     "MAIN RULES:\n" + stockMain + "ANCHOR RULES:\npass out all label \"INFO:\n\"\nINFO:\nStatus: Enabled\n",
                     std::vector<std::string>{stockMain, "pass out all label \"INFO:\n\"\n", "Status: Enabled\n"}},
        ReadingsCase{"NoInfo", "MAIN RULES:\n" + stockMain + "ANCHOR RULES:\n" + text, std::nullopt},
        ReadingsCase{"OutOfOrder", "MAIN RULES:\n" + stockMain + "INFO:\nStatus: Enabled\nANCHOR RULES:\n" + text,
                     std::nullopt},
        ReadingsCase{"TextBeforeTheFirst", "pfctl: warning\nMAIN RULES:\n" + stockMain + "ANCHOR RULES:\nINFO:\n",
                     std::nullopt},
        ReadingsCase{"SingleReadingsAnswer", stockMain, std::nullopt}));

}  // namespace
}  // namespace velmor
