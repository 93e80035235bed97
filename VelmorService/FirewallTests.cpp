// The kill-switch firewall against a fake pfctl and a record folder of the test's own: restoring
// the record, arming, re-arming, rolling back and disarming, and the corporate VPN peers.

#include "Firewall.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Support/Failure.h"
#include "Support/Json.h"
#include "TestSupport/ConfigurationSamples.h"
#include "TestSupport/FakePfctl.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::FakePfctl;
using testing::TempDir;

// None means the file could not be opened, so a test can tell a record that is gone from one that
// is there but empty.
std::optional<std::string> fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Protection strict(std::vector<std::string> networks = {}) {
    return Protection(ProtectionMode::strict, {TrafficRule{TrafficRule::Kind::domain, "intranet.example", TrafficRule::Action::direct}},
                      std::move(networks));
}
Protection smart() { return Protection(ProtectionMode::smart, {}, {}); }

class FirewallTest : public ::testing::Test {
protected:
    // The firewall copies the record and token paths from platform() when it is built, so the
    // override has to stand before a test calls make().
    FirewallTest() : table_(table()) {}

    Platform table() {
        Platform p = platform();
        p.protectionRecord = dir.file("protection");
        p.pfToken = dir.file("pf-token");
        p.rulesStore = dir.file("rules");
        p.lsof = dir.write("lsof", "#!/bin/sh\ncat " + dir.file("lsof.out") + " 2>/dev/null\n", 0755);
        return p;
    }

    Firewall::Tools tools() {
        // The order follows the fields of Firewall::Tools: the pfctl runner, the group switch, the
        // tunnel device. The group is noted before the refusal, so a refused switch shows up in
        // adopted too.
        return {pf.runner(), [this](std::uint32_t group) {
                    adopted.push_back(group);
                    if (refuseGroup) throw Failure::filterEnable;
                },
                [this] { return tunnel; }};
    }

    // Each call reads the record anew, so a second make() on the same folder stands for a restart
    // of the service. The tools point into the fixture, so the firewall must not outlive it.
    std::unique_ptr<Firewall> make() { return std::make_unique<Firewall>(tools()); }

    // Has to be called before make(): the constructor is where the record is read.
    void record(const std::string& text) { dir.write("protection", text, 0600); }
    std::optional<std::string> recorded() const { return fileText(dir.file("protection")); }
    bool tokenFile() const { return std::filesystem::exists(dir.file("pf-token")); }

    // Catches Failure alone. An exception of another type leaves the helper and fails the test,
    // which checks that change() turns what goes wrong during an arm into a Failure.
    void expectFailure(const std::function<void()>& body, Failure expected) {
        try {
            body();
            ADD_FAILURE() << "no failure, expected " << message(expected);
        } catch (Failure f) {
            EXPECT_EQ(f, expected) << message(f);
        }
    }

    // Declared before table_ because members are built in this order, and table() already writes
    // the lsof script into this folder.
    TempDir dir;
    PlatformOverride table_;
    FakePfctl pf;
    // The groups handed to adoptGroup, in order. Taking the group is the first step of enforce, so
    // an empty list shows that no enforce was begun.
    std::vector<std::uint32_t> adopted;
    bool refuseGroup = false;
    // The own tunnel device the firewall sees.
    std::optional<std::string> tunnel;
};

// --- Restoring the record ----------------------------------------------------------------------

struct RestoreCase {
    std::string name;
    std::optional<std::string> record;  // none: no file
    std::optional<Protection> policy;
    bool damaged;
};
// Lets a failing case print its name in place of the raw bytes of the struct.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class Restore : public FirewallTest, public ::testing::WithParamInterface<RestoreCase> {};

// Restoring only reads the file and sets the policy and the damaged flag. Rules reach the filter
// later, through enforce, so neither pfctl nor the group switch may have run here.
TEST_P(Restore, DerivesTheStateFromTheRecordWithoutTouchingTheFilter) {
    const auto& c = GetParam();
    if (c.record) record(*c.record);
    auto firewall = make();
    EXPECT_EQ(firewall->policy(), c.policy);
    EXPECT_EQ(firewall->damaged(), c.damaged);
    EXPECT_TRUE(pf.calls.empty());
    EXPECT_TRUE(adopted.empty());
    // The drawn group has to lie between 1,000,000 and 90,000,000, both included.
    EXPECT_GE(firewall->group(), 1'000'000u);
    EXPECT_LE(firewall->group(), 90'000'000u);
}

// A missing file means off, and a valid one gives its policy back. Any other content ends in the
// catch of restore(), which locks and marks damage instead of starting open. An empty file counts
// as present: its text "" is no JSON, so it is damage and not "no record".
INSTANTIATE_TEST_SUITE_P(
    Records, Restore,
    ::testing::Values(
        RestoreCase{"NoRecord", std::nullopt, std::nullopt, false},
        RestoreCase{"ValidStrict", json::write(strict({"10.8.0.0/16"}).toJson()), strict({"10.8.0.0/16"}), false},
        RestoreCase{"ValidSmart", R"({"mode":"smart","rules":[],"networks":[]})", smart(), false},
        RestoreCase{"ModeOff", R"({"mode":"off","rules":[],"networks":[]})", Protection::locked(), true},
        RestoreCase{"Empty", "", Protection::locked(), true},
        RestoreCase{"NotJson", "{mode: strict", Protection::locked(), true},
        RestoreCase{"MissingKey", R"({"mode":"strict","rules":[]})", Protection::locked(), true},
        RestoreCase{"UnknownMode", R"({"mode":"paranoid","rules":[],"networks":[]})", Protection::locked(), true},
        RestoreCase{"PublicNetwork", R"({"mode":"strict","rules":[],"networks":["8.8.8.0/24"]})", Protection::locked(), true},
        RestoreCase{"BadRule", R"({"mode":"strict","rules":[{"type":"domain","value":"UPPER.example","action":"vpn"}],"networks":[]})",
                    Protection::locked(), true},
        RestoreCase{"TrailingGarbage", R"({"mode":"strict","rules":[],"networks":[]}x)", Protection::locked(), true}));

// A folder at the record's path has to count as unreadable, not as absent. Taken as absent, it
// would start the service with protection off.
TEST_F(FirewallTest, RecordInPlaceOfAFolderIsDamage) {
    std::filesystem::create_directory(dir.file("protection"));
    auto firewall = make();
    EXPECT_TRUE(firewall->damaged());
    EXPECT_EQ(firewall->policy(), Protection::locked());
}

// --- Arming ------------------------------------------------------------------------------------

TEST_F(FirewallTest, ArmingEnforcesThenRecordsForRootAlone) {
    auto firewall = make();
    firewall->change(strict({"10.8.0.0/16"}), testing::homeNetwork());
    EXPECT_EQ(firewall->policy(), strict({"10.8.0.0/16"}));
    EXPECT_FALSE(firewall->damaged());
    // Exactly one entry: a single arm runs enforce once, with the group this firewall drew.
    EXPECT_EQ(adopted, std::vector<std::uint32_t>{firewall->group()});
    // The tag in the loaded rules carries the group number, which ties the anchor to this instance
    // of the firewall.
    EXPECT_NE(pf.anchorText.find("VELMOR_" + std::to_string(firewall->group())), std::string::npos);
    EXPECT_TRUE(pf.enabled());
    EXPECT_EQ(recorded(), json::write(strict({"10.8.0.0/16"}).toJson()));
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("protection").c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so 0600 means none of those is set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // What was recorded is what a restart restores.
    EXPECT_EQ(make()->policy(), strict({"10.8.0.0/16"}));
}

TEST_F(FirewallTest, ReArmingReplacesTheRecordAndTheRules) {
    auto firewall = make();
    firewall->change(strict(), testing::homeNetwork());
    // Differs from the first policy in mode and in networks, so the two rule texts cannot be
    // equal. With no rule that needs a list, its standby can be built and the arm gets past that
    // check.
    const Protection next(ProtectionMode::smart, {}, {"10.8.0.0/16"});
    firewall->change(next, testing::homeNetwork());
    EXPECT_EQ(firewall->policy(), next);
    EXPECT_EQ(recorded(), json::write(next.toJson()));
    // One load for each arm. The trial run with -n that comes before a load is not counted in
    // loads.
    ASSERT_EQ(pf.loads.size(), 2u);
    EXPECT_NE(pf.loads[0], pf.loads[1]);
}

struct RefusalCase {
    std::string name;
    // Network and policy are functions so that they are built inside the test body, when the
    // fixture's platform table is already in place.
    std::function<Network()> network;
    std::function<Protection()> policy;
    Failure failure;
    std::string lsof = "";
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ArmRefusal : public FirewallTest, public ::testing::WithParamInterface<RefusalCase> {};

// All these refusals come from the checks in change() that precede writeRecord. Nothing has been
// written, adopted or loaded by then, so there is nothing to roll back and no pfctl call may
// appear.
TEST_P(ArmRefusal, ChangesNothing) {
    const auto& c = GetParam();
    dir.write("lsof.out", c.lsof);
    auto firewall = make();
    expectFailure([&] { firewall->change(c.policy(), c.network()); }, c.failure);
    EXPECT_EQ(firewall->policy(), std::nullopt);
    EXPECT_FALSE(firewall->damaged());
    EXPECT_TRUE(pf.calls.empty());
    EXPECT_TRUE(adopted.empty());
    EXPECT_FALSE(recorded());
}

Network withWork(Network network, Work work) {
    network.work = work;
    return network;
}
// Its work kind is still the office's, which by itself gives filterNetwork. Getting filterConflict
// for it shows which of the two checks runs first.
Network noUplink() {
    auto network = testing::officeNetwork();
    network.routes.uplink.reset();
    return network;
}
// Passes as a policy but names a rule list, and building the standby from it fails in this
// fixture. That places the refusal at the standby() call, before the record is written.
Protection smartWithList() {
    return Protection(ProtectionMode::smart, {TrafficRule{TrafficRule::Kind::set, TrafficRule::packageLists().front(), TrafficRule::Action::direct}},
                      {});
}

// The rows follow the order of checks in change(): conflict, work kind, validation, standby,
// peers. In the last row the listing holds just a listening socket, "n*:443", which has no "->"
// and so gives no peer; a split network without peers is refused, although its work kind is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Rows, ArmRefusal,
    ::testing::Values(
        // The conflict is looked at before the kind of work network.
        RefusalCase{"ConflictFirst", noUplink, [] { return strict(); }, Failure::filterConflict},
        RefusalCase{"Office", testing::officeNetwork, [] { return strict(); }, Failure::filterNetwork},
        RefusalCase{"Managed", [] { return withWork(testing::officeNetwork(), Work::managed); }, [] { return strict(); },
                    Failure::filterNetwork},
        RefusalCase{"Unknown", [] { return withWork(testing::splitNetwork(), Work::unknown); }, [] { return strict(); },
                    Failure::filterConflict},
        RefusalCase{"ModeOff", testing::homeNetwork, [] { return Protection(ProtectionMode::off, {}, {}); },
                    Failure::protection},
        RefusalCase{"PublicNetwork", testing::homeNetwork, [] { return strict({"8.8.8.0/24"}); }, Failure::localNetwork},
        RefusalCase{"UpperCaseRule", testing::homeNetwork,
                    [] {
                        return Protection(ProtectionMode::strict,
                                          {TrafficRule{TrafficRule::Kind::domain, "Intranet.example", TrafficRule::Action::vpn}},
                                          {});
                    },
                    Failure::rules},
        RefusalCase{"StandbyCannotBeBuilt", testing::homeNetwork, smartWithList, Failure::rules},
        RefusalCase{"SplitWithoutPeers", testing::splitNetwork, [] { return strict(); }, Failure::filterNetwork,
                    "p77\nn*:443\n"}));

TEST_F(FirewallTest, SplitWorkNetworkHandsThePeersToTheRules) {
    // Lines starting with p and c are skipped. In the first n line the text after the arrow is
    // "[fd00::5]:443"; cutting at the last colon and stripping the brackets leaves fd00::5. The
    // second line gives 198.51.100.9.
    dir.write("lsof.out", "p812\ncopenconnect\nn192.168.1.20:50514->[fd00::5]:443\nn192.168.1.20:50515->198.51.100.9:443\n");
    auto firewall = make();
    firewall->change(strict(), testing::splitNetwork());
    EXPECT_EQ(firewall->policy(), strict());
    EXPECT_NE(pf.anchorText.find("198.51.100.9"), std::string::npos) << pf.anchorText;
}

TEST_F(FirewallTest, ArmingWhileDamagedIsRefused) {
    record("garbage");
    auto firewall = make();
    expectFailure([&] { firewall->change(strict(), testing::homeNetwork()); }, Failure::filterStore);
    EXPECT_TRUE(firewall->damaged());
    EXPECT_EQ(firewall->policy(), Protection::locked());
    EXPECT_TRUE(pf.calls.empty());
    // The damaged record stays as it was, so a restart at this point comes up locked again and not
    // open.
    EXPECT_EQ(recorded(), "garbage");
}

// The record is written before enforce asks for the group, so it exists when the switch fails and
// the rollback has to delete it. No token file exists yet, so the rollback runs no pfctl command
// either.
TEST_F(FirewallTest, GroupThatCannotBeTakenFailsTheArm) {
    refuseGroup = true;
    auto firewall = make();
    expectFailure([&] { firewall->change(strict(), testing::homeNetwork()); }, Failure::filterEnable);
    EXPECT_EQ(firewall->policy(), std::nullopt);
    EXPECT_FALSE(recorded());
    EXPECT_TRUE(pf.calls.empty());
}

TEST_F(FirewallTest, UnwritableRecordRollsBackToOff) {
    // A copy of the fixture's table with one path changed: the folder of the record does not
    // exist, so writing it fails.
    Platform p = platform();
    p.protectionRecord = dir.file("missing-folder/protection");
    PlatformOverride inner(p);
    auto firewall = make();
    // The write is the first step of the arm, so enforce is not reached. The error of the file
    // system is no Failure, and change() reports it as filterStore.
    expectFailure([&] { firewall->change(strict(), testing::homeNetwork()); }, Failure::filterStore);
    EXPECT_EQ(firewall->policy(), std::nullopt);
    EXPECT_FALSE(firewall->damaged());
    // The rules it loaded are gone again, and so is its enable reference.
    EXPECT_TRUE(pf.anchorText.empty());
    EXPECT_FALSE(pf.enabled());
    EXPECT_FALSE(tokenFile());
}

TEST_F(FirewallTest, FailedArmWhoseRulesStayIsDamage) {
    // Loaded, but not read back as written; and the rollback cannot flush them.
    pf.listing = "";
    // Entries name a pfctl call by its arguments joined with spaces, with A standing for the
    // anchor's name.
    pf.failing = {"-a A -F rules"};
    auto firewall = make();
    // The caller gets the failure of the arm, filterVerify, and not that of the flush in the
    // rollback, which shows only as the damaged flag.
    expectFailure([&] { firewall->change(strict(), testing::homeNetwork()); }, Failure::filterVerify);
    EXPECT_FALSE(recorded());
    // Unlike damage found at a start, which puts the locked policy in place, this damage leaves no
    // policy set.
    EXPECT_EQ(firewall->policy(), std::nullopt);
    EXPECT_TRUE(firewall->damaged());
    // Damage refuses the next arm until a disarm.
    expectFailure([&] { firewall->change(strict(), testing::homeNetwork()); }, Failure::filterStore);
}

TEST_F(FirewallTest, RefusedRulesFromOffWithoutATokenRunNoRollback) {
    pf.refusedText = "VELMOR_";
    auto firewall = make();
    expectFailure([&] { firewall->change(strict(), testing::homeNetwork()); }, Failure::filterRules);
    EXPECT_EQ(firewall->policy(), std::nullopt);
    EXPECT_FALSE(firewall->damaged());
    EXPECT_FALSE(recorded());
    // The rollback calls the filter's removal only if the token file exists. Here it does not, so
    // no flush may be among the calls.
    for (const auto& call : pf.calls) EXPECT_EQ(call.find("-F"), std::string::npos) << call;
}

struct FilterFailureCase {
    std::string name;
    std::string failingCall;
    Failure failure;
};
void PrintTo(const FilterFailureCase& c, std::ostream* os) { *os << c.name; }

class FilterFailure : public FirewallTest, public ::testing::WithParamInterface<FilterFailureCase> {};

// Whichever pfctl step breaks, an arm from off ends at off: the record written beforehand is
// deleted, and the filter's own Failure reaches the caller unchanged.
TEST_P(FilterFailure, PassesOnAndArmsNothing) {
    pf.failing = {GetParam().failingCall};
    auto firewall = make();
    expectFailure([&] { firewall->change(strict(), testing::homeNetwork()); }, GetParam().failure);
    EXPECT_EQ(firewall->policy(), std::nullopt);
    EXPECT_FALSE(firewall->damaged());
    EXPECT_FALSE(recorded());
    EXPECT_TRUE(pf.anchorText.empty());
}

INSTANTIATE_TEST_SUITE_P(Calls, FilterFailure,
                         ::testing::Values(FilterFailureCase{"Readings", "-a A -s all", Failure::filterRead},
                                           FilterFailureCase{"Status", "-s info", Failure::filterRead},
                                           FilterFailureCase{"Enable", "-E", Failure::filterEnable},
                                           FilterFailureCase{"TestLoad", "-n -a A -f -", Failure::filterRules},
                                           FilterFailureCase{"Load", "-a A -f -", Failure::filterRules}));

TEST_F(FirewallTest, FailedReArmEnforcesThePreviousPolicyAgain) {
    auto firewall = make();
    firewall->change(strict(), testing::homeNetwork());
    const auto before = pf.anchorText;
    const auto stored = recorded();
    // Only the text of the new policy contains this network. The rollback can therefore load the
    // previous rules, which the same refusal would otherwise stop.
    pf.refusedText = "10.9.0.0/16";
    expectFailure([&] { firewall->change(strict({"10.9.0.0/16"}), testing::homeNetwork()); }, Failure::filterRules);
    EXPECT_EQ(firewall->policy(), strict());
    EXPECT_EQ(pf.anchorText, before);
    EXPECT_EQ(recorded(), stored);
}

// --- Disarming ---------------------------------------------------------------------------------

TEST_F(FirewallTest, DisarmingWithNothingToUndoRunsNothing) {
    auto firewall = make();
    firewall->change(std::nullopt, testing::homeNetwork());
    EXPECT_TRUE(pf.calls.empty());
}

// The constructor leaves a token without a record alone. Disarming must still act on it, although
// no policy is armed, because the token says that rules and an enable reference may remain.
TEST_F(FirewallTest, DisarmingAStaleTokenFlushesAndReleasesIt) {
    pf.tokens = {"777"};
    dir.write("pf-token", "777", 0600);
    auto firewall = make();
    firewall->change(std::nullopt, testing::homeNetwork());
    // The order matters: the rules are flushed and read back first, and only then is the enable
    // reference 777 released.
    EXPECT_EQ(pf.calls, (std::vector<std::string>{"-a A -F rules", "-a A -sr", "-X 777", "-s References"}));
    EXPECT_FALSE(tokenFile());
    EXPECT_FALSE(pf.enabled());
}

TEST_F(FirewallTest, DisarmingRemovesRulesAndRecord) {
    auto firewall = make();
    firewall->change(strict(), testing::homeNetwork());
    firewall->change(std::nullopt, testing::homeNetwork());
    EXPECT_EQ(firewall->policy(), std::nullopt);
    EXPECT_FALSE(recorded());
    EXPECT_TRUE(pf.anchorText.empty());
    EXPECT_FALSE(pf.enabled());
    EXPECT_FALSE(tokenFile());
}

TEST_F(FirewallTest, DisarmingClearsDamage) {
    // Valid JSON, but without the keys of a policy, so the start is locked and damaged.
    record("{}");
    auto firewall = make();
    ASSERT_TRUE(firewall->damaged());
    firewall->change(std::nullopt, testing::homeNetwork());
    EXPECT_FALSE(firewall->damaged());
    EXPECT_EQ(firewall->policy(), std::nullopt);
    EXPECT_FALSE(recorded());
    // Disarming is the way out of damage: the same arm would have been refused with filterStore
    // before it.
    firewall->change(strict(), testing::homeNetwork());
    EXPECT_EQ(firewall->policy(), strict());
}

TEST_F(FirewallTest, FailedRemovalLeavesTheArmedState) {
    auto firewall = make();
    firewall->change(strict(), testing::homeNetwork());
    // By the time the flush fails the record is already deleted, so finding it below shows that
    // change() wrote it back. The policy is reset only after a removal that succeeded.
    pf.failing = {"-a A -F rules"};
    expectFailure([&] { firewall->change(std::nullopt, testing::homeNetwork()); }, Failure::filterRemove);
    EXPECT_EQ(firewall->policy(), strict());
    EXPECT_TRUE(recorded());
}

TEST_F(FirewallTest, UndeletableRecordLeavesTheArmedState) {
    auto firewall = make();
    firewall->change(strict(), testing::homeNetwork());
    std::filesystem::remove(dir.file("protection"));
    std::filesystem::create_directory(dir.file("protection"));
    // An empty folder could be removed like a file. The file inside makes the removal fail, which
    // happens before the rules are touched, so protection stays armed.
    dir.write("protection/keep", "x");
    // The disarm branch passes this error on as it is; turning other errors into filterStore
    // belongs to the arm.
    EXPECT_THROW(firewall->change(std::nullopt, testing::homeNetwork()), std::filesystem::filesystem_error);
    EXPECT_EQ(firewall->policy(), strict());
}

// --- Kills between the record and the rules ---------------------------------------------------

// The record as it stands when pfctl is asked to do `call`.
struct RecordAtCall {
    std::string name;
    std::optional<Protection> before;  // armed first
    // None asks for a disarm.
    std::optional<Protection> change;
    std::string call;
    // The policy whose record must be on disk at that moment; none means there must be no file.
    std::optional<Protection> recorded;
};
void PrintTo(const RecordAtCall& c, std::ostream* os) { *os << c.name; }

class RecordFirst : public FirewallTest, public ::testing::WithParamInterface<RecordAtCall> {};

TEST_P(RecordFirst, NamesWhatTheFilterIsAboutToHold) {
    const auto& c = GetParam();
    // The outer optional tells whether the call came at all, the inner one whether a record
    // existed then. A plain optional could not tell a missing call from a missing record.
    std::optional<std::optional<std::string>> seen;
    auto tools = this->tools();
    // Looks at the record before passing the call on to the fake, so what it sees is what a kill
    // just before this command would leave behind.
    tools.pfctl = [&](const std::vector<std::string>& args, const std::optional<std::string>& input) {
        std::string key;
        // Builds the same short form the cases use: the arguments -a, the anchor's name, -F and
        // rules become "-a A -F rules".
        for (const auto& a : args) key += (key.empty() ? "" : " ") + (a == PacketFilter::anchor ? std::string("A") : a);
        if (key == c.call && !seen) seen = recorded();
        return pf(args, input);
    };
    Firewall firewall(tools);
    if (c.before) firewall.change(*c.before, testing::homeNetwork());
    // Arming the first policy makes some of the same calls, such as "-a A -f -". Forgetting them
    // leaves the calls of the change under test.
    seen.reset();
    firewall.change(c.change, testing::homeNetwork());
    ASSERT_TRUE(seen) << "no call " << c.call;
    EXPECT_EQ(*seen, c.recorded ? std::optional<std::string>(json::write(c.recorded->toJson())) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RecordFirst,
    ::testing::Values(RecordAtCall{"ArmBeforeTheReference", std::nullopt, strict(), "-E", strict()},
                      RecordAtCall{"ArmBeforeTheLoad", std::nullopt, strict(), "-a A -f -", strict()},
                      RecordAtCall{"ReArmBeforeTheLoad", strict(), strict({"10.8.0.0/16"}), "-a A -f -",
                                   strict({"10.8.0.0/16"})},
                      RecordAtCall{"DisarmBeforeTheFlush", strict(), std::nullopt, "-a A -F rules", std::nullopt},
                      RecordAtCall{"DisarmBeforeTheRelease", strict(), std::nullopt, "-X 4242", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(FirewallTest, FailedReArmPutsThePreviousRecordBack) {
    auto firewall = make();
    firewall->change(strict(), testing::homeNetwork());
    // When the load is refused the record already names this network, so the old text can be there
    // afterwards only because the rollback wrote it back.
    pf.refusedText = "10.8.0.0/16";
    EXPECT_THROW(firewall->change(strict({"10.8.0.0/16"}), testing::homeNetwork()), Failure);
    EXPECT_EQ(recorded(), json::write(strict().toJson()));
    EXPECT_FALSE(firewall->damaged());
}

TEST_F(FirewallTest, RefusedArmFromOffLeavesNoRecord) {
    pf.refusedText = "VELMOR_";
    auto firewall = make();
    EXPECT_THROW(firewall->change(strict(), testing::homeNetwork()), Failure);
    EXPECT_FALSE(recorded());
    EXPECT_FALSE(firewall->damaged());
}

// What a start finds after a kill: a token without a record is a disarm cut short.
struct SettleCase {
    std::string name;
    bool record;
    bool token;
    bool flushFails;
    // The exact pfctl calls settle() may make, in order; an empty list means it has to return at
    // once.
    std::vector<std::string> calls;
    bool damaged;
};
void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class Settle : public FirewallTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(Settle, MakesTheReportedStateTrue) {
    const auto& c = GetParam();
    if (c.record) record(json::write(strict().toJson()));
    if (c.token) {
        pf.tokens = {"4242"};
        // The tag belongs to a group outside the range a firewall draws from, as after an earlier
        // run. settle() clears the anchor whatever group its rules name.
        pf.anchorText = "block drop out quick all ! tagged VELMOR_5\n";
        dir.write("pf-token", "4242", 0600);
    }
    if (c.flushFails) pf.failing = {"-a A -F rules"};
    auto firewall = make();
    if (c.damaged)
        EXPECT_THROW(firewall->settle(), Failure);
    else
        firewall->settle();
    EXPECT_EQ(pf.calls, c.calls);
    EXPECT_EQ(firewall->damaged(), c.damaged);
    // Checked only where settle() had to end at off. With a record the rules stay for the armed
    // policy, and after a failed flush they are still loaded.
    if (!c.record && !c.damaged) {
        EXPECT_FALSE(tokenFile());
        EXPECT_FALSE(pf.enabled());
        EXPECT_TRUE(pf.anchorText.empty());
    }
}

// In the last row the failed flush is the only call: the reference is not released while rules may
// remain, and settle() sets the damaged flag and throws.
INSTANTIATE_TEST_SUITE_P(
    Starts, Settle,
    ::testing::Values(SettleCase{"Nothing", false, false, false, {}, false},
                      SettleCase{"TokenWithoutRecord", false, true, false,
                                 {"-a A -F rules", "-a A -sr", "-X 4242", "-s References"}, false},
                      // Armed: the upkeep enforces it.
                      SettleCase{"RecordAndToken", true, true, false, {}, false},
                      SettleCase{"RulesThatStay", false, true, true, {"-a A -F rules"}, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(FirewallTest, StartClearsTemporaryFilesOfCutShortWrites) {
    // A leftover is the record's or the token's name, a dot and six letters or digits. "notes" and
    // "Ab3dE" have five characters, and "other" is neither of the two names, so those files have
    // to survive.
    for (const char* name : {"protection.Ab3dE9", "pf-token.xY12zq", "protection.notes", "protection.Ab3dE", "other.Ab3dE9"})
        dir.write(name, "x", 0600);
    // "Folder" has six letters and fits the pattern, but it is a directory, and those are kept.
    std::filesystem::create_directory(dir.file("protection.Folder"));
    record(json::write(strict().toJson()));
    auto firewall = make();
    EXPECT_EQ(firewall->policy(), strict());
    for (const char* gone : {"protection.Ab3dE9", "pf-token.xY12zq"}) EXPECT_FALSE(std::filesystem::exists(dir.file(gone))) << gone;
    for (const char* kept : {"protection.notes", "protection.Ab3dE", "other.Ab3dE9", "protection.Folder", "protection"})
        EXPECT_TRUE(std::filesystem::exists(dir.file(kept))) << kept;
    EXPECT_TRUE(pf.calls.empty());
}

// --- Work peers --------------------------------------------------------------------------------

struct PeersCase {
    std::string name;
    std::string listing;
    std::vector<std::string> peers;
};
void PrintTo(const PeersCase& c, std::ostream* os) { *os << c.name; }

class Peers : public ::testing::TestWithParam<PeersCase> {};

TEST_P(Peers, AreTheRemoteAddressesOfNameLines) {
    auto peers = Firewall::peersFromListing(GetParam().listing);
    // Sorted here so that the cases compare the set of addresses and do not depend on the order of
    // the answer.
    std::sort(peers.begin(), peers.end());
    EXPECT_EQ(peers, GetParam().peers);
}

// The host ends at the last colon, so the colons inside an IPv6 address do no harm. In
// NotAnAddress the first line names a host that is no IP address and the second has no port after
// the peer, so both are dropped.
INSTANTIATE_TEST_SUITE_P(
    Listings, Peers,
    ::testing::Values(PeersCase{"Bracketed", "n[fd00::1]:50000->[fd00::5]:443\n", {"fd00::5"}},
                      PeersCase{"Plain", "p1\nn10.0.0.2:5000->198.51.100.9:443\n", {"198.51.100.9"}},
                      PeersCase{"Listening", "n*:443\nn127.0.0.1:80\n", {}},
                      PeersCase{"Duplicates", "n1.2.3.4:1->198.51.100.9:443\nn1.2.3.4:2->198.51.100.9:8443\n", {"198.51.100.9"}},
                      PeersCase{"NotAnAddress", "nhost:1->vpn.example:443\nn1.2.3.4:1->198.51.100.9\n", {}},
                      PeersCase{"OtherFields", "f4\ntIPv4\nc openconnect\n", {}},
                      PeersCase{"EmptyLinesNoFinalBreak", "\n\nn1.2.3.4:1->203.0.113.5:443", {"203.0.113.5"}}));

TEST_F(FirewallTest, PeersAreAskedOnlyOnSplitAndManagedNetworks) {
    // The listing holds a peer throughout, so the empty answers for home and office come from the
    // work kind and not from an empty listing.
    dir.write("lsof.out", "n1.2.3.4:1->203.0.113.5:443\n");
    EXPECT_TRUE(Firewall::peers(testing::homeNetwork()).empty());
    EXPECT_TRUE(Firewall::peers(testing::officeNetwork()).empty());
    EXPECT_EQ(Firewall::peers(testing::splitNetwork()), std::vector<std::string>{"203.0.113.5"});
    EXPECT_EQ(Firewall::peers(withWork(testing::splitNetwork(), Work::managed)), std::vector<std::string>{"203.0.113.5"});
}

// At rest an enforce of the armed policy reads nothing until a change is counted: a notice (an
// overrun watch reports one too), a change the service counts itself, or the backstop.
struct RestCase {
    std::string name;
    // Between the arm and the enforce: the watch's next answer, the clock, the firewall's side.
    std::function<void(bool& notice, ChangeEpoch::Clock::time_point& now, ChangeEpoch&, FakePfctl&,
                       std::optional<std::string>& tunnel)>
        between;
    std::vector<std::string> calls;  // of the enforce
};
void PrintTo(const RestCase& c, std::ostream* os) { *os << c.name; }

class EnforceAtRest : public FirewallTest, public ::testing::WithParamInterface<RestCase> {};

// When the anchor still holds the expected rules, this single reading is all that an enforce
// costs.
const std::vector<std::string> reading = {"-a A -s all"};
// The reading found a difference: the new text is tried with -n, loaded and read back, and the
// filter's status is checked. There is no -E, since the arm already holds the enable reference.
const std::vector<std::string> reload = {"-a A -s all", "-n -a A -f -", "-a A -f -", "-a A -sr", "-s info"};

TEST_P(EnforceAtRest, ReadsTheFilterOnlyAfterAChange) {
    bool notice = false;
    // The epoch reads this variable as its clock, so time passes only when a case moves it.
    auto now = ChangeEpoch::Clock::time_point{} + std::chrono::hours(1);
    auto epoch = std::make_shared<ChangeEpoch>([&] { return now; });
    // Reading the notice clears it, so one notice counts as one change and the second enforce
    // below can rest.
    epoch->follow([&] { return std::exchange(notice, false); });
    auto firewall = make();
    firewall->followChanges(epoch);
    // The fake raises no notice for its own load, so the arm leaves a verified entry whose count
    // is still current.
    firewall->change(strict(), testing::homeNetwork());
    GetParam().between(notice, now, *epoch, pf, tunnel);
    pf.calls.clear();
    firewall->enforce(strict(), testing::homeNetwork());
    EXPECT_EQ(pf.calls, GetParam().calls);
    // And rests again.
    pf.calls.clear();
    // The enforce before this one stored the current count with the rules it verified; same count
    // and same text mean an early return.
    firewall->enforce(strict(), testing::homeNetwork());
    EXPECT_EQ(pf.calls, std::vector<std::string>{});
    EXPECT_EQ(pf.anchorText, pf.loads.back());
}

// Time alone forces a reading at 60 seconds but not yet at 50. A new tunnel device changes the
// rules text, so the comparison with the verified text fails even though the count stands still.
INSTANTIATE_TEST_SUITE_P(
    Changes, EnforceAtRest,
    ::testing::Values(
        RestCase{"Quiet", [](bool&, auto&, ChangeEpoch&, FakePfctl&, auto&) {}, {}},
        RestCase{"Notice", [](bool& notice, auto&, ChangeEpoch&, FakePfctl&, auto&) { notice = true; }, reading},
        RestCase{"CountedChange", [](bool&, auto&, ChangeEpoch& epoch, FakePfctl&, auto&) { epoch.changed(); }, reading},
        RestCase{"BeforeTheBackstop",
                 [](bool&, ChangeEpoch::Clock::time_point& now, ChangeEpoch&, FakePfctl&, auto&) { now += 50s; }, {}},
        RestCase{"Backstop",
                 [](bool&, ChangeEpoch::Clock::time_point& now, ChangeEpoch&, FakePfctl&, auto&) { now += 60s; },
                 reading},
        // The rules for the network now differ: loaded without waiting for any count.
        RestCase{"NewTunnelDevice",
                 [](bool&, auto&, ChangeEpoch&, FakePfctl&, std::optional<std::string>& tunnel) { tunnel = "utun3"; },
                 reload},
        // Flushed behind the service's back, and the notice of it.
        RestCase{"Tampered",
                 [](bool& notice, auto&, ChangeEpoch&, FakePfctl& pf, auto&) {
                     // The notice is what brings this to light: with the count unchanged, enforce
                     // would return without looking at the emptied anchor.
                     pf.anchorText.clear();
                     notice = true;
                 },
                 reload}));

TEST_F(FirewallTest, WithoutAWatchEveryEnforceReads) {
    auto firewall = make();
    // Nothing is followed here, so no notice could ever report a change. The count must then not
    // let an enforce rest, and each one reads the anchor again, without a reload because the rules
    // still match.
    firewall->followChanges(std::make_shared<ChangeEpoch>());
    firewall->change(strict(), testing::homeNetwork());
    for (int i = 0; i < 2; ++i) {
        pf.calls.clear();
        firewall->enforce(strict(), testing::homeNetwork());
        EXPECT_EQ(pf.calls, reading);
    }
}

}  // namespace
}  // namespace velmor
