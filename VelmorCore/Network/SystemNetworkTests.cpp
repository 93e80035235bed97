/*
 * Checks SystemNetwork against inputs the tests control, in three layers. Text parsers such as the
 * session judgement and the arp reader get strings straight from tables. Whole readings run on a
 * Platform table whose tools are small scripts and whose files lie in a temporary directory; a
 * PlatformOverride must be alive while SystemNetwork runs, so the fixtures wrap their calls in
 * one. The last group builds network namespaces with a router and tunnels and reads the kernel's
 * real state, which needs root. The boot id and the router identity outlive a single reading
 * within the process, so tests that depend on them choose their addresses and order with that in
 * mind.
 */
#include "Network/SystemNetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Process/ChildProcess.h"
#include "TestSupport/NetNamespace.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using testing::TempDir;

// Lower case on purpose: one row below passes the same id in capitals and must still be recognised
// as this boot.
constexpr const char* thisBoot = "6f1d7c2e-0b7a-4c55-9d7e-1f2a3b4c5d6e";
constexpr const char* otherBoot = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// --- Session record of the corporate DNS helper --------------------------------------------

std::string record(std::vector<std::string> fields) {
    // Fields are joined by single tabs with nothing after the last one. An empty field therefore
    // shows as two adjacent tabs and still counts, which the rows about empty fields rely on.
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\t" : "") + fields[i];
    return out;
}

// Version 1: version, boot, two unread fields, main pid, its start, second pid, its start, flag.
std::vector<std::string> v1(const std::string& boot = thisBoot, const std::string& pid = "4242",
                            const std::string& second = "0") {
    // Nine fields. By index: 0 version, 1 boot, 4 main pid, 5 its start, 6 second pid, 7 its
    // start, 8 flag; the calls to with() use these numbers. The two start times differ by one
    // second so that a mix-up of the two processes shows. A second pid of "0" stands for no second
    // process.
    return {"1", boot, "x", "y", pid, "Mon Dec 21 10:00:00 2026", second, "Mon Dec 21 10:00:01 2026", "1"};
}

// Takes the fields by value, so the caller's list stays unchanged and calls can be nested. The
// index must already exist, as operator[] does not check it or grow the list.
std::vector<std::string> with(std::vector<std::string> fields, std::size_t index, const std::string& value) {
    fields[index] = value;
    return fields;
}

struct SessionCase {
    const char* name;
    std::string record;
    bool mainAlive;
    bool secondAlive;
    bool expected;
    // The default lets rows leave the boot id out; NoBootId passes nullopt to stand for a machine
    // whose id could not be read.
    std::optional<std::string> boot = std::string(thisBoot);
};

class SessionRecord : public ::testing::TestWithParam<SessionCase> {};

TEST_P(SessionRecord, IsJudged) {
    const auto& c = GetParam();
    std::vector<std::pair<pid_t, std::string>> checks;
    auto check = [&](pid_t pid, const std::string& start) {
        checks.emplace_back(pid, start);
        return pid == 4242 ? c.mainAlive : c.secondAlive;
    };
    EXPECT_EQ(SystemNetwork::sessionIsLive(c.record, c.boot, check), c.expected);
    for (const auto& [pid, start] : checks)
        EXPECT_EQ(start, pid == 4242 ? "Mon Dec 21 10:00:00 2026" : "Mon Dec 21 10:00:01 2026");
}

// Turns a nine-field version 1 record into a version 2 record, which has one more field: 9 + 1 =
// 10. The mixed rows below pair a version with the other one's field count and expect the record
// to be unjudgeable.
std::vector<std::string> v2(std::vector<std::string> fields) {
    fields[0] = "2";
    fields.push_back("unread");
    return fields;
}

// In the rows with malformed records both processes are dead, so an expected true can only come
// from the record being unjudgeable. The rows with another boot have both alive, so their false
// comes from the boot id alone. The pid limits matter: 2147483648 is 2^31, one past the largest
// signed 32-bit value, and 4294967298 is 2^32 + 2, which would turn into pid 2 if it were cut to
// 32 bits. Zero is accepted for the second pid but not for the main one.
INSTANTIATE_TEST_SUITE_P(
    Records, SessionRecord,
    ::testing::Values(
        SessionCase{"DeadMainNoSecondIsStale", record(v1()), false, false, false},
        SessionCase{"OtherBootIsStale", record(v1(otherBoot)), true, true, false},
        SessionCase{"UpperCaseSameBootIsStaleWhenDead", record(v1("6F1D7C2E-0B7A-4C55-9D7E-1F2A3B4C5D6E")), false,
                    false, false},
        SessionCase{"LineBreaksAtEndsIgnored", "\r\n" + record(v1()) + "\n\n", false, false, false},
        SessionCase{"Version2With10Fields", record(v2(v1())), false, false, false},
        SessionCase{"EightFields", record({"1", thisBoot, "x", "y", "4242", "t", "0", "t"}), false, false, true},
        SessionCase{"Version2In9Fields", record(with(v1(), 0, "2")), false, false, true},
        SessionCase{"Version1In10Fields", record(with(v2(v1()), 0, "1")), false, false, true},
        SessionCase{"NoBootId", record(v1()), false, false, true, std::nullopt},
        SessionCase{"BootNotUuid", record(v1("not-a-uuid")), false, false, true},
        SessionCase{"MainPidOne", record(v1(thisBoot, "1")), false, false, true},
        SessionCase{"MainPidText", record(v1(thisBoot, "pid")), false, false, true},
        SessionCase{"MainPidPast32Bits", record(v1(thisBoot, "2147483648")), false, false, true},
        SessionCase{"EmptyMainStart", record(with(v1(), 5, "")), false, false, true},
        SessionCase{"SecondPidOne", record(v1(thisBoot, "4242", "1")), false, false, true},
        SessionCase{"SecondPidNegative", record(v1(thisBoot, "4242", "-7")), false, false, true},
        SessionCase{"SecondPidText", record(v1(thisBoot, "4242", "none")), false, false, true},
        SessionCase{"SecondPidPast32Bits", record(v1(thisBoot, "4242", "4294967298")), false, false, true},
        SessionCase{"MainPidZero", record(v1(thisBoot, "0")), false, false, true},
        SessionCase{"EmptyUnreadFieldsAreKept", record(with(with(v1(), 2, ""), 3, "")), false, false, false},
        SessionCase{"TrailingTabIsAnotherField", record(v1()) + "\t", false, false, true},
        SessionCase{"EmptySecondStart", record(with(v1(), 7, "")), false, false, true},
        SessionCase{"FlagNotBinary", record(with(v1(), 8, "2")), false, false, true},
        SessionCase{"MainAlive", record(v1()), true, false, true},
        SessionCase{"SecondAlive", record(v1(thisBoot, "4242", "777")), false, true, true},
        SessionCase{"BothDead", record(v1(thisBoot, "4242", "777")), false, false, false},
        SessionCase{"OtherBootBeatsLiveProcess", record(with(v1(otherBoot), 8, "0")), true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// LC_ALL=C keeps the day and month names English whatever the tester's locale. Reading word by
// word collapses the padding ps puts before one-digit days: "Mon Dec  7" becomes "Mon Dec 7", the
// form processMatches() compares. The result is empty when ps prints nothing, which callers have
// to check.
std::string startTimeOf(pid_t pid) {
    auto out = commandOutput("/usr/bin/env", {"LC_ALL=C", "/bin/ps", "-p", std::to_string(pid), "-o", "lstart="});
    std::istringstream in(out);
    std::string word, joined;
    while (in >> word) joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

// Uses the test process itself, which surely runs. The second expectation is the case of a reused
// pid: the process exists, but its start time is not the recorded one.
TEST(ProcessCheck, ComparesTheStartTimeOfALiveProcess) {
    auto started = startTimeOf(::getpid());
    ASSERT_FALSE(started.empty());
    EXPECT_TRUE(SystemNetwork::processMatches(::getpid(), started));
    EXPECT_FALSE(SystemNetwork::processMatches(::getpid(), "Thu Jan  1 00:00:00 1970"));
}

TEST(ProcessCheck, GoneProcessDoesNotMatch) {
    // Forking and reaping a child yields a pid that was valid a moment ago. Without waitpid the
    // child would stay a zombie, which still occupies its pid and could be found.
    pid_t child = ::fork();
    // _exit leaves without running the exit handlers or flushing the output buffers that the child
    // inherited from the test program.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(SystemNetwork::processMatches(child, "Mon Dec 21 10:00:00 2026"));
}

// The kernel's own id serves as the independent reference for bootID(). The extraction drops the
// line break, so the two texts can be compared directly.
std::string kernelBootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    in >> id;
    return id;
}

// The cases go from a missing file, which means no session, through things that exist but cannot
// be judged, which count as pending, to well-formed records about this very process.
TEST(PendingSession, FromTheFile) {
    TempDir dir;
    PlatformOverride o(Platform::withToolsDir(testing::standInDir()));
    // An assertion rather than an expectation: without a boot id no record can be judged, and the
    // cases below that expect false would fail for that reason instead of their own.
    ASSERT_EQ(SystemNetwork::bootID(), kernelBootId());

    EXPECT_FALSE(SystemNetwork::pendingSession(dir.file("missing")));
    EXPECT_TRUE(SystemNetwork::pendingSession(dir.write("bytes", "1\t\xff\xfe")));
    // Nobody ever writes to this pipe. An ordinary open for reading would wait for a writer and
    // hang the test.
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    EXPECT_TRUE(SystemNetwork::pendingSession(dir.file("pipe")));  // never blocks on a pipe
    std::filesystem::create_directories(dir.file("folder"));
    EXPECT_TRUE(SystemNetwork::pendingSession(dir.file("folder")));
    auto self = std::to_string(::getpid());
    auto started = startTimeOf(::getpid());
    // This process is alive, so only the other boot id can make the record stale; the line break
    // at the end must not matter. The last case pads the same record with 2^20 line breaks, so
    // there the opposite answer comes from the size alone.
    EXPECT_FALSE(SystemNetwork::pendingSession(dir.write("old", record(v1(otherBoot, self)) + "\n")));
    // Right boot and a live pid, but a different start time, as after the pid was given to another
    // process. The record is stale.
    auto restarted = with(v1(kernelBootId(), self), 5, "Thu Jan 1 00:00:00 1970");
    EXPECT_FALSE(SystemNetwork::pendingSession(dir.write("reused", record(restarted))));
    auto same = with(v1(kernelBootId(), self), 5, started);
    // Boot, pid and start time all agree, so the session is running. Together with the previous
    // case this shows that the start time decides.
    EXPECT_TRUE(SystemNetwork::pendingSession(dir.write("same", record(same) + "\n")));
    // Far larger than any record the helper writes: not read to its end, so it cannot be judged.
    EXPECT_TRUE(SystemNetwork::pendingSession(dir.write("huge", record(v1(otherBoot, self)) + std::string(1 << 20, '\n'))));
}

// A failure must not be remembered, while a success is kept for the life of the process. The order
// is therefore fixed: first the tool that fails, then the one that works.
TEST(BootId, AFailedReadingIsTriedAgain) {
    TempDir dir;
    Platform table = platform();
    table.sysctl = dir.write("failing", "#!/bin/sh\nexit 1\n", 0755);
    {
        PlatformOverride o(table);
        // Once a test in the same process has read the id, for example PendingSession, the failing
        // tool is no longer consulted and there is nothing left to observe. The rest only runs in
        // a process that has not read the id yet.
        if (SystemNetwork::bootID()) GTEST_SKIP() << "the id was read earlier in this process";
    }
    // Upper case, as another source may print it; the id is kept in lower case.
    table.sysctl = dir.write("working", "#!/bin/sh\ntr a-f A-F < /proc/sys/kernel/random/boot_id\n", 0755);
    PlatformOverride o(table);
    EXPECT_EQ(SystemNetwork::bootID(), kernelBootId());
}

// --- Router identity from arp ---------------------------------------------------------------

struct ArpCase {
    // One row: arp's output for a router and the identity expected from it, where "" means that
    // none was found.
    const char* name;
    const char* output;
    const char* identity;
};

class ArpOutput : public ::testing::TestWithParam<ArpCase> {};

TEST_P(ArpOutput, GivesIdentity) { EXPECT_EQ(SystemNetwork::arpIdentity(GetParam().output), GetParam().identity); }

// The address is returned as printed, without padding 0 to 00. Six non-empty parts are required:
// "0:11::22:33:44:55" splits into seven parts of which one is empty, so six remain and the text is
// accepted with its double colon, while five parts give nothing.
INSTANTIATE_TEST_SUITE_P(
    Lines, ArpOutput,
    ::testing::Values(
        ArpCase{"AsPrinted", "? (192.168.1.1) at 0:11:22:33:44:55 on en0 ifscope [ethernet]\n", "0:11:22:33:44:55"},
        ArpCase{"Incomplete", "? (192.168.1.1) at (incomplete) on en0 ifscope [ethernet]\n", ""},
        ArpCase{"NothingAfterAt", "? (192.168.1.1) at", ""},
        ArpCase{"FiveParts", "? (192.168.1.1) at 0:11:22:33:44 on en0", ""},
        ArpCase{"EmptyPartsDropped", "? (192.168.1.1) at 0:11::22:33:44:55 on en0", "0:11::22:33:44:55"},
        ArpCase{"NoEntry", "192.168.1.1 (192.168.1.1) -- no entry\n", ""},
        ArpCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Whole readings from fixtures -------------------------------------------------------------

std::string script(const TempDir& dir, const std::string& name, const std::string& textFile) {
    // The script ignores its arguments and reads the text file anew at each call, so a test
    // changes what the tool reports by rewriting that file. While the file is missing the output
    // is empty and the exit status is that of the failed cat. The path goes between single quotes
    // and must not contain one.
    return dir.write(name, "#!/bin/sh\ncat '" + textFile + "' 2>/dev/null\n", 0755);
}

constexpr const char* header =
    "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif Expire\n";

std::string defaultVia(const std::string& router) {
    return std::string(header) + "default            " + router + "        UGScg          en0\n" +
           "192.168.1          link#11            UCS            en0      !\n";
}

constexpr const char* foreignTunnelRoute = "10.20/16           10.8.0.1           UGSc         utun4\n";

// Both arguments are raw JSON and are inserted unquoted. `extra` holds further members without a
// leading comma, so entity("[]", "\"a\":1") gives {"ServerAddresses":[],"a":1}.
std::string entity(const std::string& servers, const std::string& extra = "") {
    return "{\"ServerAddresses\":" + servers + (extra.empty() ? "" : "," + extra) + "}";
}

// Gives each outside source of a reading a file in the temporary directory. A test writes the
// texts it needs and then calls read(); sources it leaves alone stay empty or absent.
class Reading : public ::testing::Test {
protected:
    TempDir dir;
    Platform table = Platform::withToolsDir(testing::standInDir());

    void SetUp() override {
        table.netstat = script(dir, "netstat", dir.file("netstat.txt"));
        table.arp = script(dir, "arp", dir.file("arp.txt"));
        table.corporateDnsJournal = dir.file("orvena/journal");
        table.corporateDnsSession = dir.file("orvena/session");
        table.dynamicStoreFixture = dir.file("store.json");
        // An empty but readable store. Without this start value a test about routes or arp would
        // depend on how an unreadable store is treated, which makes the work kind unknown.
        store("{}");
    }
    void netstat(const std::string& text) { dir.write("netstat.txt", text); }
    void arp(const std::string& text) { dir.write("arp.txt", text); }
    void store(const std::string& json) { dir.write("store.json", json); }
    // The override is made afresh for each reading and ends with it, so changes a test makes to
    // `table` between two readings take effect.
    Network read(bool running = false) {
        PlatformOverride o(table);
        return SystemNetwork::read(running);
    }
};

// One row: the contents of the sources and the kind of work network they must add up to.
struct WorkCase {
    const char* name;
    std::string store;
    std::string netstat;
    bool journal;
    std::string session;  // empty: no file
    Work expected;
};

class WorkKind : public Reading, public ::testing::WithParamInterface<WorkCase> {};

TEST_P(WorkKind, FollowsTheFirstRuleThatApplies) {
    const auto& c = GetParam();
    store(c.store);
    netstat(c.netstat);
    // The journal is created empty because its mere presence decides; nothing in the row depends
    // on its content.
    if (c.journal) dir.write("orvena/journal", "");
    if (!c.session.empty()) dir.write("orvena/session", c.session);
    EXPECT_EQ(read().work, c.expected);
}

// A service whose key names the corporate VPN and which has both a server and a match domain. The
// rows further down take one of these away to show that both are needed.
const std::string corporateVpn = R"({"State:/Network/Service/OrvenaVPN-utun4/DNS":)" +
                                 entity(R"(["10.20.0.53"])", R"("SupplementalMatchDomains":["corp.example"])") + "}";
const std::string officeDomains =
    R"({"State:/Network/Service/en0/DNS":)" + entity(R"(["192.168.1.1"])", R"("SearchDomains":["office.example"])") + "}";
const std::string plainDns = R"({"State:/Network/Service/en0/DNS":)" + entity(R"(["192.168.1.1"])") + "}";
// Three fields are too few for any version, so this record counts as a live session in the rows
// that use it.
const std::string unjudgeable = record({"1", thisBoot, "x"});

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkKind,
    ::testing::Values(
        WorkCase{"UnreadableStore", "null", defaultVia("192.168.1.1"), true, "", Work::unknown},
        WorkCase{"EntryNotADictionary", R"({"State:/Network/Service/en0/DNS":["192.168.1.1"]})",
                 defaultVia("192.168.1.1"), false, "", Work::unknown},
        WorkCase{"NoStoreSession", "{broken", defaultVia("192.168.1.1"), false, "", Work::unknown},
        WorkCase{"JournalAlone", "{}", defaultVia("192.168.1.1"), true, "", Work::managed},
        WorkCase{"JournalBeatsSplit", corporateVpn, defaultVia("192.168.1.1") + foreignTunnelRoute, true, "",
                 Work::managed},
        WorkCase{"SplitVpnWithTunnelRoutes", corporateVpn, defaultVia("192.168.1.1") + foreignTunnelRoute, false, "",
                 Work::split},
        WorkCase{"SplitVpnWithoutTunnelRoutes", corporateVpn, defaultVia("192.168.1.1"), false, "", Work::unknown},
        WorkCase{"ForeignTunnelAlone", plainDns, defaultVia("192.168.1.1") + foreignTunnelRoute, false, "",
                 Work::unknown},
        WorkCase{"LiveSession", plainDns, defaultVia("192.168.1.1"), false, unjudgeable, Work::unknown},
        WorkCase{"StaleSession", plainDns, defaultVia("192.168.1.1"), false, record(v1(otherBoot)), Work::none},
        // The order of the rows: each of these would match a later one too.
        WorkCase{"JournalBeatsLiveSession", plainDns, defaultVia("192.168.1.1"), true, unjudgeable, Work::managed},
        WorkCase{"SplitVpnBeatsLiveSession", corporateVpn, defaultVia("192.168.1.1") + foreignTunnelRoute, false,
                 unjudgeable, Work::split},
        WorkCase{"LiveSessionBeatsDomains", officeDomains, defaultVia("10.0.0.1"), false, unjudgeable, Work::unknown},
        WorkCase{"ForeignTunnelBeatsDomains", officeDomains, defaultVia("10.0.0.1") + foreignTunnelRoute, false, "",
                 Work::unknown},
        WorkCase{"Domains", officeDomains, defaultVia("192.168.1.1"), false, "", Work::office},
        WorkCase{"RouterInTen", plainDns, defaultVia("10.0.0.1"), false, "", Work::office},
        WorkCase{"Nothing", plainDns, defaultVia("192.168.1.1"), false, "", Work::none},
        WorkCase{"NoRoutes", plainDns, "", false, "", Work::none},
        // A corporate key without match domains or without servers is no split VPN.
        WorkCase{"CorporateWithoutMatch",
                 R"({"State:/Network/Service/OrvenaVPN-utun4/DNS":)" + entity(R"(["10.20.0.53"])") + "}",
                 defaultVia("192.168.1.1"), false, "", Work::none},
        WorkCase{"CorporateWithoutServers",
                 R"({"State:/Network/Service/OrvenaVPN-utun4/DNS":{"SupplementalMatchDomains":["corp.example"]}})",
                 defaultVia("192.168.1.1"), false, "", Work::office},
        // Names that break the label rule do not count as domains.
        WorkCase{"OnlyInvalidDomains",
                 R"({"State:/Network/Service/en0/DNS":)" +
                     entity(R"(["192.168.1.1"])",
                            R"("SearchDomains":["bad_name.example","trailing.","a..b",""],"DomainName":"-x.example")") +
                     "}",
                 defaultVia("192.168.1.1"), false, "", Work::none},
        // A match domain that is no valid name still marks the corporate VPN's service.
        WorkCase{"InvalidMatchDomainStillMarksTheCorporateVpn",
                 R"({"State:/Network/Service/OrvenaVPN-utun4/DNS":)" +
                     entity(R"(["10.20.0.53"])", R"("SupplementalMatchDomains":["corp_example"])") + "}",
                 defaultVia("192.168.1.1"), false, "", Work::unknown},
        WorkCase{"InvalidMatchDomainWithTunnelRoutesIsSplit",
                 R"({"State:/Network/Service/OrvenaVPN-utun4/DNS":)" +
                     entity(R"(["10.20.0.53"])", R"("SupplementalMatchDomains":["corp_example"])") + "}",
                 defaultVia("192.168.1.1") + foreignTunnelRoute, false, "", Work::split},
        // The empty match domain (every name) is no split DNS.
        WorkCase{"CorporateWithOnlyTheEmptyMatchDomain",
                 R"({"State:/Network/Service/OrvenaVPN-utun4/DNS":)" +
                     entity(R"(["10.20.0.53"])", R"("SupplementalMatchDomains":[""])") + "}",
                 defaultVia("192.168.1.1"), false, "", Work::none}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reading, CollectsServersAndDomainsSkippingTheOwnService) {
    store(R"({
        "State:/Network/Service/en0/DNS": {"ServerAddresses": ["192.0.2.1", "2001:db8::1", "fe80::1%en0", "dns.example"],
                                           "SearchDomains": ["home.example", "bad_name"],
                                           "SupplementalMatchDomains": ["", "lab.example"],
                                           "DomainName": "Corp.Example"},
        "State:/Network/Service/wrong/DNS": {"ServerAddresses": "192.0.2.9", "SearchDomains": [1, "x.example"],
                                             "DomainName": ["y.example"]},
        "State:/Network/Service/utun9/DNS": {"ServerAddresses": ["198.18.42.2", "192.0.2.77"],
                                             "SearchDomains": ["own.example"]},
        "State:/Network/Service/utun8/DNS": {"ServerAddresses": ["fdfe:dead:beef:42::2"],
                                             "DomainName": "own6.example"},
        "Setup:/Network/Service/en1/DNS": {"ServerAddresses": ["192.0.2.55"]}
    })");
    netstat(defaultVia("192.168.1.1"));
    auto network = read();
    EXPECT_EQ(network.dns, (std::set<std::string>{"192.0.2.1", "2001:db8::1"}));
    // "Corp.Example" keeps its capitals: domains are collected as written.
    EXPECT_EQ(network.domains, (std::set<std::string>{"home.example", "lab.example", "Corp.Example"}));
    EXPECT_EQ(network.work, Work::office);
    EXPECT_EQ(network.routes.uplink, (Uplink{"en0", "192.168.1.1"}));
    EXPECT_EQ(network.routes.attached, (std::set<std::string>{"192.168.1.0/24"}));
}

TEST_F(Reading, RouterIdentityFromArp) {
    netstat(defaultVia("192.168.1.1"));
    arp("? (192.168.1.1) at 0:11:22:33:44:55 on en0 ifscope [ethernet]\n");
    EXPECT_EQ(read().routerIdentity, "0:11:22:33:44:55");
    netstat("");
    EXPECT_EQ(read().routerIdentity, "");  // no uplink, arp is not asked
}

// A moment without an ARP entry must not make an unchanged network look different: a periodic
// reading would otherwise tear a healthy tunnel down.
TEST_F(Reading, KeepsTheRouterIdentityWhenArpGivesNothing) {
    // The router address occurs in no other test here. The identity is remembered beyond a single
    // reading, so a shared address could bring in a value left by another test.
    netstat(defaultVia("192.168.213.1"));
    arp("? (192.168.213.1) at 2:0:5e:10:0:1 on en0 ifscope [ethernet]\n");
    auto first = read();
    ASSERT_EQ(first.routerIdentity, "2:0:5e:10:0:1");
    arp("? (192.168.213.1) at (incomplete) on en0 ifscope [ethernet]\n");
    // Compares the whole Network, not just the identity, because any differing field would make
    // the unchanged network look new.
    EXPECT_EQ(read(), first);
    arp("");
    EXPECT_EQ(read(), first);
    // A new hardware address is taken as it comes.
    arp("? (192.168.213.1) at 2:0:5e:10:0:2 on en0 ifscope [ethernet]\n");
    EXPECT_EQ(read().routerIdentity, "2:0:5e:10:0:2");
    // Another router is another network.
    netstat(defaultVia("192.168.214.1"));
    arp("");
    EXPECT_EQ(read().routerIdentity, "");
}

TEST_F(Reading, IdentityMemoryIsSafeAcrossThreads) {
    netstat(defaultVia("192.168.215.1"));
    arp("? (192.168.215.1) at 2:0:5e:10:0:3 on en0 ifscope [ethernet]\n");
    // One override spans all threads. They call SystemNetwork::read() directly, as the fixture's
    // read() would install and remove an override in every thread at the same time.
    PlatformOverride o(table);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 3; ++j)
                if (SystemNetwork::read(false).routerIdentity != "2:0:5e:10:0:3") ++wrong;
        });
    // All threads must be joined before the counter is judged and before the locals they refer to
    // go away; destroying a joinable std::thread would end the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

// --- resolve ---------------------------------------------------------------------------------

class Resolving : public Reading {
protected:
    // Built by hand, so that resolve() is tested without a reading. The DNS server and the uplink
    // device are the values that the refusals below are checked against.
    Network network = [] {
        Network n;
        n.routes.uplink = Uplink{"en0", "192.168.1.1"};
        n.dns = {"192.0.2.53"};
        n.source = "192.168.1.20";
        return n;
    }();

    void route(const std::string& reply) {
        dir.write("route.txt", reply);
        table.route = dir.write("route",
                                "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir.file("route.log") + "'\ncat '" +
                                    dir.file("route.txt") + "'\n",
                                0755);
    }
    // Returns an empty list when the tool was never started, because the log does not exist then.
    std::vector<std::string> routeCalls() {
        std::ifstream in(dir.file("route.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::optional<std::string> resolve(const std::string& host, const Network& n) {
        PlatformOverride o(table);
        return SystemNetwork::resolve(host, n);
    }
};

TEST_F(Resolving, AddressRoutedThroughTheUplink) {
    route("   route to: 203.0.113.7\ndestination: default\n\tinterface: en0\n      flags: <UP,GATEWAY,DONE,STATIC>\n");
    EXPECT_EQ(resolve("203.0.113.7", network), "203.0.113.7");
    // Each address is asked about once, although the resolver lists it for several socket types.
    EXPECT_EQ(routeCalls(), std::vector<std::string>{"-n get -inet -ifscope en0 203.0.113.7"});
}

TEST_F(Resolving, RouteReportLinesEndAtAnyLineBreak) {
    // The replies separate the lines with a carriage return, the next-line character U+0085 and
    // the line separator U+2028, the last two in UTF-8. Blanks or tabs around the interface line
    // must not matter either.
    for (const char* reply : {"destination: default\rinterface: en0\r", "destination: default\xC2\x85 interface: en0\t",
                              "gateway: 192.168.1.1\xE2\x80\xA8interface: en0"}) {
        route(reply);
        EXPECT_EQ(resolve("203.0.113.7", network), "203.0.113.7") << reply;
    }
    // The device name has to match completely: neither "en0 x" nor "en00" is en0, so a mere prefix
    // comparison would wrongly accept them.
    route("interface: en0 x\ninterface: en00\n");
    EXPECT_EQ(resolve("203.0.113.7", network), std::nullopt);
}

// Runs `body` on a thread of its own whose /etc/hosts is `hosts` (in a private mount namespace).
template <class F>
auto withHostsFile(const std::string& hosts, F body) -> std::invoke_result_t<F&> {
    // Stays empty unless the body ran to its end, which tells a failed preparation apart from any
    // value the body may return.
    std::optional<std::invoke_result_t<F&>> result;
    std::string failure;
    // The new mount namespace belongs to the calling thread and the processes it starts, so the
    // replaced hosts file disappears with the thread and the rest of the test program keeps the
    // real one.
    std::thread([&] {
        // The order matters. The thread first gets its own mount namespace, then all mounts in it
        // are made private, and only then is the file bound over /etc/hosts; with shared mounts
        // the bind would spread to the rest of the system.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            failure = std::strerror(errno);
            return;
        }
        result = body();
    }).join();
    // Thrown here on the caller's thread, where the test framework can report it. An exception
    // leaving the thread's function would end the program.
    if (!result) throw std::runtime_error("cannot replace /etc/hosts: " + failure);
    return *result;
}

TEST_F(Resolving, SkipsAddressesThatAreNotPermittedOrLeaveElsewhere) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root for a mount namespace";
    // 10.1.2.3 is a local range, 203.0.113.8 leaves through another device.
    auto hosts = dir.write("hosts", "10.1.2.3 multi.velmor.test\n203.0.113.8 multi.velmor.test\n"
                                    "203.0.113.9 multi.velmor.test\n");
    dir.write("route.txt", "");
    // In the logged command "-n get -inet -ifscope en0 ADDRESS" the address is the sixth argument,
    // hence $6. The reply depends on it, so that one name can have addresses that leave through
    // different devices.
    table.route = dir.write("route",
                            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir.file("route.log") + "'\n"
                            "if [ \"$6\" = 203.0.113.8 ]; then echo 'interface: en1'; else echo 'interface: en0'; fi\n",
                            0755);
    auto resolved = withHostsFile(hosts, [&] { return resolve("multi.velmor.test", network); });
    EXPECT_EQ(resolved, "203.0.113.9");
    auto calls = routeCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "-n get -inet -ifscope en0 10.1.2.3"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "-n get -inet -ifscope en0 203.0.113.9"), 1);
    EXPECT_EQ(calls.size(), 2u) << "both 203.0.113 addresses are asked about, in the order listed";
}

TEST_F(Resolving, IPv6AddressAsksForTheInet6Route) {
    route("interface: en0\n");
    EXPECT_EQ(resolve("2001:db8::7", network), "2001:db8::7");
    EXPECT_EQ(routeCalls(), std::vector<std::string>{"-n get -inet6 -ifscope en0 2001:db8::7"});
}

TEST_F(Resolving, NothingWhenNotRoutedViaTheUplinkOrNotPermitted) {
    route("interface: en1\n");
    EXPECT_EQ(resolve("203.0.113.7", network), std::nullopt);
    // From here on the route would be acceptable, so the refusals that follow are due to the
    // addresses themselves.
    route("interface: en0\n");
    EXPECT_EQ(resolve("10.1.2.3", network), std::nullopt);      // a local range
    EXPECT_EQ(resolve("192.0.2.53", network), std::nullopt);    // a DNS server of the network
    EXPECT_EQ(resolve("localhost", network), std::nullopt);     // loopback only
    // The single call is that of the first lookup. The three refused addresses never reached the
    // route tool.
    EXPECT_EQ(routeCalls().size(), 1u);
    Network noUplink = network;
    noUplink.routes.uplink.reset();
    EXPECT_EQ(resolve("203.0.113.7", noUplink), std::nullopt);
}

// --- Real readings inside network namespaces ---------------------------------------------------

class LiveReading : public ::testing::Test {
protected:
    TempDir dir;
    // Optional because the namespaces need root: they are created in SetUp() after the check for
    // it. home() and inside() may be used only after that; a skip in SetUp() keeps the test body
    // from running.
    std::optional<testing::NetNamespace> homeSpace, ispSpace;
    Platform table = Platform::withToolsDir(testing::standInDir());

    void SetUp() override {
        if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root for network namespaces";
        homeSpace.emplace("netread");
        ispSpace.emplace("netread");
        auto& home = *homeSpace;
        auto& isp = *ispSpace;
        table.resolvConf = dir.write("resolv.conf", "nameserver 192.168.77.1\nsearch home.example\n");
        // The fixture never creates this path, so no runtime files of the host's own resolver can
        // enter the reading.
        table.resolvedRuntimeDir = dir.file("no-resolved");
        table.corporateDnsJournal = dir.file("journal");
        table.corporateDnsSession = dir.file("session");
        // The pair of devices comes first, then the addresses, then the default route, since the
        // kernel accepts a gateway only once a connected subnet reaches it.
        home.addVeth("en0", isp, "r0");
        // A fixed hardware address keeps the router's identity the same from test to test,
        // although each test builds a new pair of devices.
        isp.setMac("r0", "02:00:5e:10:00:01");
        home.addAddress("en0", "192.168.77.2/24");
        // A second address after the first: the source is still the one on the router's subnet.
        home.addAddress("en0", "10.99.0.2/16");
        isp.addAddress("r0", "192.168.77.1/24");
        home.addRoute("default via 192.168.77.1 dev en0");
    }
    testing::NetNamespace& home() { return *homeSpace; }
    template <class F>
    auto inside(F body) {
        // The override has to outlive the call: the body runs inside the home namespace and finds
        // its tools and files through the table.
        PlatformOverride o(table);
        return homeSpace->within(body);
    }
};

TEST_F(LiveReading, HomeNetwork) {
    // The ping makes the kernel learn the router's hardware address; without that exchange arp
    // might have nothing to show.
    ASSERT_TRUE(home().ping("192.168.77.1"));
    auto network = inside([] { return SystemNetwork::read(false); });
    EXPECT_EQ(network.routes.uplink, (Uplink{"en0", "192.168.77.1"}));
    EXPECT_EQ(network.source, "192.168.77.2");
    EXPECT_EQ(network.dns, std::set<std::string>{"192.168.77.1"});
    EXPECT_EQ(network.domains, std::set<std::string>{"home.example"});
    EXPECT_EQ(network.work, Work::office);
    EXPECT_FALSE(network.routes.interfaceConflict);
    auto arp = home().run({table.arp, "-n", "192.168.77.1"});
    EXPECT_FALSE(network.routerIdentity.empty()) << arp.output;
    EXPECT_EQ(network.routerIdentity, SystemNetwork::arpIdentity(arp.output));
    EXPECT_EQ(network.conflict(), std::nullopt);

    // The ARP entry goes away; the reading of the unchanged network stays the same.
    home().ip("neigh flush dev en0");
    // Makes sure that arp really has no identity any more. Only then does the equality that
    // follows prove that the earlier one was kept.
    ASSERT_EQ(SystemNetwork::arpIdentity(home().run({table.arp, "-n", "192.168.77.1"}).output), "");
    EXPECT_EQ(inside([] { return SystemNetwork::read(false); }), network);

    auto resolved = inside([&] { return SystemNetwork::resolve("203.0.113.7", network); });
    EXPECT_EQ(resolved, "203.0.113.7");
}

TEST_F(LiveReading, OwnTunnelAddressAmongOthers) {
    home().addTun("utun7");
    home().addAddress("utun7", "198.18.42.1/30");
    home().addAddress("utun7", "198.18.43.9/32");  // listed after the tunnel address
    home().ip("addr add 192.168.77.3/24 dev en0 label en0:lab");  // a labelled address is en0's too

    EXPECT_EQ(inside([] { return SystemNetwork::ownInterface(); }), "utun7");
    auto addresses = inside([] { return SystemNetwork::addresses(); });
    // An assertion, because the lines below index into these lists. operator[] creates an empty
    // list for a missing device, so such a device shows up here as size 0.
    ASSERT_EQ(addresses["utun7"].size(), 2u);
    // Three: the two addresses from SetUp() and the labelled one, which the system lists last.
    ASSERT_EQ(addresses["en0"].size(), 3u);
    EXPECT_EQ(addresses["en0"][0].address, "192.168.77.2");
    EXPECT_EQ(addresses["en0"][0].prefixLength, 24);
    EXPECT_EQ(addresses["en0"][2].address, "192.168.77.3");
    EXPECT_EQ(addresses.count("en0:lab"), 0u);

    // Not expected to run, yet its address is there.
    auto stray = inside([] { return SystemNetwork::read(false); });
    EXPECT_TRUE(stray.routes.interfaceConflict);
    EXPECT_EQ(stray.conflict(), "Не удалось разделить рабочие и личные маршруты.");

    // Running: the own device's routes are no work routes.
    auto running = inside([] { return SystemNetwork::read(true); });
    // Same devices and addresses as in the stray reading; only the argument changed. The own
    // address is a conflict only while the own tunnel is not supposed to run.
    EXPECT_FALSE(running.routes.interfaceConflict);
    EXPECT_FALSE(running.routes.foreignTunnel);
    EXPECT_TRUE(running.routes.work.empty());
    EXPECT_EQ(running.routes.uplink, (Uplink{"en0", "192.168.77.1"}));
}

TEST_F(LiveReading, PointToPointAddressIsThisSidesOwn) {
    home().addTun("utun7");
    home().ip("addr add 198.18.42.1 peer 198.18.42.2/30 dev utun7");

    auto addresses = inside([] { return SystemNetwork::addresses(); });
    ASSERT_EQ(addresses["utun7"].size(), 1u);
    EXPECT_EQ(addresses["utun7"][0].address, "198.18.42.1");
    EXPECT_EQ(addresses["utun7"][0].prefixLength, 30);
    EXPECT_EQ(inside([] { return SystemNetwork::ownInterface(); }), "utun7");
}

TEST_F(LiveReading, RunningOwnTunnelLeavesTheScopedUplink) {
    home().addTun("utun7");
    home().addAddress("utun7", "198.18.42.1/30");
    // The default route is put back with metric 100 so that it can stand beside the tunnel's.
    // Linux prefers the lower metric, 10, and the /1 route is more specific than both, so ordinary
    // traffic goes into utun7 while the uplink's route remains in the table.
    home().ip("route del default");
    home().addRoute("default via 192.168.77.1 dev en0 metric 100");
    home().addRoute("default dev utun7 metric 10");
    home().addRoute("0.0.0.0/1 dev utun7");

    auto running = inside([] { return SystemNetwork::read(true); });
    // The uplink must be the physical device and not the preferred default route, which leads into
    // the own tunnel.
    EXPECT_EQ(running.routes.uplink, (Uplink{"en0", "192.168.77.1"}));
    EXPECT_FALSE(running.routes.fullTunnel);
    EXPECT_FALSE(running.routes.foreignTunnel);
    EXPECT_TRUE(running.routes.workRoutes.empty());
    EXPECT_EQ(running.source, "192.168.77.2");
    EXPECT_EQ(running.conflict(), std::nullopt);

    // The same table without the own tunnel expected: another VPN takes everything.
    auto stray = inside([] { return SystemNetwork::read(false); });
    EXPECT_TRUE(stray.routes.fullTunnel);
    EXPECT_EQ(stray.conflict(), "Весь трафик направлен через другой VPN.");
}

TEST_F(LiveReading, ForeignTunnelIsUnknownWork) {
    home().addTun("utun4");
    home().addAddress("utun4", "10.8.0.2 peer 10.8.0.1/32");
    home().addRoute("10.20.0.0/16 via 10.8.0.1 dev utun4");
    auto network = inside([] { return SystemNetwork::read(false); });
    EXPECT_TRUE(network.routes.foreignTunnel);
    EXPECT_EQ(network.routes.work, (std::set<std::string>{"10.20.0.0/16", "10.8.0.1/32"}));
    // The search domain from SetUp() would make this an office network; the foreign tunnel
    // outranks it.
    EXPECT_EQ(network.work, Work::unknown);
    // The device has a name of the tunnel kind but not the own tunnel's address, and both are
    // required.
    EXPECT_EQ(inside([] { return SystemNetwork::ownInterface(); }), std::nullopt);
}

TEST_F(LiveReading, CorporateVpnLinkOfResolvedIsSplitWork) {
    home().addTun("utun4");
    home().addAddress("utun4", "10.8.0.2 peer 10.8.0.1/32");
    home().addRoute("10.20.0.0/16 via 10.8.0.1 dev utun4");
    // Interface indexes are counted per network namespace, so they are looked up inside the one
    // where the reading will take place.
    auto tunnel = home().within([] { return if_nametoindex("utun4"); });
    auto uplink = home().within([] { return if_nametoindex("en0"); });
    ASSERT_NE(tunnel, 0u);
    table.resolvConf = dir.write("resolv.conf", "nameserver 127.0.0.53\n");
    // The two links with their servers in the shape busctl prints as JSON: interface index,
    // address family 2 for IPv4, and the four address bytes. [10,20,0,53] has to come out as
    // 10.20.0.53.
    auto dns = R"j({"type":"a(iiay)","data":[[)j" + std::to_string(uplink) + R"j(,2,[192,168,77,1]],[)j" +
               std::to_string(tunnel) + R"j(,2,[10,20,0,53]]]})j";
    auto domains = R"j({"type":"a(isb)","data":[[)j" + std::to_string(tunnel) + R"j(,"corp.example",true]]})j";
    // The empty loop leaves the last argument in $last, which names the property asked for. Other
    // requests get no output, and the final exit 0 keeps a comparison that did not match from
    // turning into a failure status.
    table.busctl = dir.write("busctl",
                             "#!/bin/sh\nfor last; do :; done\n"
                             "[ \"$last\" = DNS ] && echo '" + dns + "'\n"
                             "[ \"$last\" = Domains ] && echo '" + domains + "'\nexit 0\n",
                             0755);
    auto network = inside([] { return SystemNetwork::read(false); });
    EXPECT_EQ(network.work, Work::split);
    // The servers come from the two links; the local stub address in resolv.conf must not appear
    // among them.
    EXPECT_EQ(network.dns, (std::set<std::string>{"192.168.77.1", "10.20.0.53"}));
    EXPECT_EQ(network.domains, std::set<std::string>{"corp.example"});
    EXPECT_EQ(network.conflict(), std::nullopt);
}

}  // namespace
}  // namespace velmor
