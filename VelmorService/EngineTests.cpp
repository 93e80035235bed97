// The engine's tunnel operations against scripted runners: sing-box is the stand-in behind a
// logging wrapper, curl and dig are scripts, the network reader and the clock are the test's.
// Everything runs inside a network namespace of the test's own, so the fixed proxy port is ours.

#include "Engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Process/FileDescriptor.h"
#include "Rules/RuleStore.h"
#include "Support/Failure.h"
#include "TestSupport/EngineHarness.h"
#include "TestSupport/Failures.h"
#include "TestSupport/RuleArchives.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::EngineHarness;
using testing::SingBoxControl;
using testing::ToolAnswer;
using Modes = std::vector<std::string>;

// GTEST_SKIP returns just from the function it expands in. Used in SetUp it ends that SetUp, and a
// derived SetUp still goes on, which is why the derived fixtures ask IsSkipped() before they touch
// the harness.
#define REQUIRE_ROOT() \
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root: a root-owned sing-box and network namespaces"

// Status and seconds as curl's --write-out prints them. 0.153917 s comes back from start as 153,
// since digits after the milliseconds are cut and not rounded.
const ToolAnswer good{"204 0.153917"};

// The whole curl command line, compared as one string, so a changed, added or reordered option
// fails the tests that use it. curl honours -q just as its first argument, and socks5h leaves
// resolving the probe's host name to the proxy. The two spaces after --noproxy are an empty
// argument between its separators.
std::string probeArguments(int port, int limit) {
    return "-q --silent --max-time " + std::to_string(limit) + " --output /dev/null --write-out %{http_code} " +
           "%{time_appconnect} --proxy socks5h://127.0.0.1:" + std::to_string(port) + " --noproxy  " +
           "https://probe.test/generate_204";
}

// A TCP listener on 127.0.0.1 of the calling thread's namespace.
class Listener {
public:
    // If bind or listen fails the constructor throws. socket_ is already built by then, so its
    // destructor still runs.
    explicit Listener(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Lets the port be bound while old connections on it linger in TIME_WAIT. It does not let
        // two listeners share the port on Linux, so the busy-port test still finds a real
        // conflict.
        int on = 1;
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_.get(), 8) != 0)
            throw std::runtime_error("cannot listen on the port");
    }
private:
    // Holds the port for as long as the Listener lives.
    FileDescriptor socket_;
};

using testing::failureOf;

// Each test gets its own harness, so scripted answers, recorded runs and queued readings start
// afresh. Engine calls that launch, probe or stop go through h->inside, because a socket belongs
// to the network namespace of the thread that opens it.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT();
        h = std::make_unique<EngineHarness>();
    }

    // Returns the probe's latency in milliseconds. For a start expected to succeed; a Failure is
    // not caught here.
    std::int64_t start(const Plan& plan) {
        return h->inside([&] { return h->engine().start(plan, h->network); });
    }
    // The Failure becomes a value within the lambda, before inside returns. nullopt means that the
    // start succeeded.
    std::optional<Failure> startFailure(const Plan& plan) {
        return h->inside([&] { return failureOf([&] { h->engine().start(plan, h->network); }); });
    }
    // Also called after starts that left no child, so stopping with nothing running has to be
    // harmless.
    void stop() {
        h->inside([&] { h->engine().stop(); });
    }

    // Null until SetUp has passed the root check, so a skipped test has no harness.
    std::unique_ptr<EngineHarness> h;
};

// --- Launch ---------------------------------------------------------------------------------------

TEST_F(EngineTest, ProxyPlanIsCheckedRunAndProbedOnTheFixedPort) {
    // Tool answers are numbered from 1 in the order of the runs, counted over the whole test and
    // not per engine call.
    h->curl(1, good);
    EXPECT_EQ(start(testing::samplePlan(true)), 153);
    EXPECT_EQ(h->singBoxModes(), (Modes{"check", "run"}));
    // Comparing the full list proves both the arguments and that there was a single run: the first
    // attempt gets 6 seconds.
    EXPECT_EQ(h->curlRuns(), Modes{probeArguments(8082, 6)});
    EXPECT_TRUE(h->engine().running());
    EXPECT_EQ(h->engine().rulesPort(), 8082);
    // The re-read before "run" regards the own tunnel as down.
    EXPECT_EQ(h->readFlags, std::vector<bool>{false});
    // The server's name is looked up once for the whole start.
    EXPECT_EQ(h->resolved, Modes{testing::sampleServer().host});
    stop();
    EXPECT_FALSE(h->engine().running());
    EXPECT_EQ(h->engine().rulesPort(), std::nullopt);
}

TEST_F(EngineTest, WholeMachinePlanWaitsForItsTunnelDevice) {
    // The device the engine waits for after launching sing-box. Without it the same plan fails, as
    // the next test shows.
    h->device = "utun42";
    h->curl(1, good);
    start(testing::samplePlan(false));
    ASSERT_EQ(h->curlRuns().size(), 1u);
    // A whole-machine plan gets a port of its own choosing instead of 8082, so the expected probe
    // arguments have to be built from the port the engine reports.
    auto port = *h->engine().rulesPort();
    EXPECT_NE(port, 8082);
    EXPECT_EQ(h->curlRuns()[0], probeArguments(static_cast<int>(port), 6));
    stop();
}

TEST_F(EngineTest, WholeMachinePlanWithoutItsDeviceFailsAfterThePolls) {
    // No device is set, so the wait runs out and the start ends before any probe.
    EXPECT_EQ(startFailure(testing::samplePlan(false)), Failure::engine);
    EXPECT_TRUE(h->curlRuns().empty());
    // The child stays set until the session stops it.
    EXPECT_TRUE(h->engine().running());
    stop();
    EXPECT_FALSE(h->engine().running());
}

TEST_F(EngineTest, BusyProxyPortStartsNothing) {
    // Another program's listener on 8082 inside the namespace, held for the whole start.
    auto failure = h->inside([&] {
        // Built inside the lambda so that the socket lands in the namespace where the engine will
        // bind. It must outlive the start call, or the port would be free again.
        Listener other(8082);
        return failureOf([&] { h->engine().start(testing::samplePlan(true), h->network); });
    });
    EXPECT_EQ(failure, Failure::busy);
    // Not even "check" ran: the port is tested before sing-box is used at all.
    EXPECT_TRUE(h->singBoxModes().empty());
    EXPECT_FALSE(h->engine().running());
}

// One way for a proxy start to fail, with the sing-box runs that should have happened by then. The
// modes show how far the start got, which the Failure alone does not: three rows share
// Failure::engine.
struct LaunchFailureCase {
    std::string name;
    SingBoxControl control;
    std::optional<Failure> failure;
    Modes modes;
    bool network = false;  // the network changes before "run"
    // Whether the engine still holds a child after the failure. A failed "check" or a moved
    // network leaves none, while a failure after "run" leaves one for stop.
    bool childLeft = false;
};
// googletest finds this by argument-dependent lookup and prints a row by its name instead of its
// bytes.
void PrintTo(const LaunchFailureCase& c, std::ostream* os) { *os << c.name; }

class LaunchFailure : public EngineTest, public ::testing::WithParamInterface<LaunchFailureCase> {};

TEST_P(LaunchFailure, EndsTheStart) {
    const auto& c = GetParam();
    h->control(c.control);
    if (c.network) {
        // A changed copy is queued as the engine's next reading while start still gets the
        // unchanged h->network. The differing source address alone makes the two conflict.
        auto moved = h->network;
        moved.source = "192.168.1.21";
        h->reads.push_back(moved);
    }
    // A good answer waits in every row, so a start that wrongly reached the probe would succeed
    // and show up as a missing failure.
    h->curl(1, good);
    EXPECT_EQ(startFailure(testing::samplePlan(true)), c.failure);
    EXPECT_EQ(h->singBoxModes(), c.modes);
    EXPECT_EQ(h->engine().running(), c.childLeft);
    stop();
}

// The delays have to exceed the engine's own waits: a "check" held for 4 s is given up as refused,
// and a "run" that opens its port after 5 s counts as not listening. Shortening them could turn
// these rows into successful starts.
INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchFailure,
    ::testing::Values(LaunchFailureCase{"CheckRefuses", {.failCheck = true}, Failure::engine, {"check"}},
                      LaunchFailureCase{"CheckHangs", {.checkDelay = 4000ms}, Failure::engine, {"check"}},
                      LaunchFailureCase{"NetworkMoved", {}, Failure::conflict, {"check"}, true},
                      LaunchFailureCase{"NeverListens", {.startDelay = 5000ms}, Failure::engine, {"check", "run"}, false,
                                        true}));

TEST_F(EngineTest, DyingDuringTheProbeIsTheEnginesFailure) {
    // The child exits at 1.5 s while the scripted curl still waits out its 3 s. curl's answer
    // would pass by itself, so Failure::engine shows that the child's death outweighs it.
    h->control({.exitAfter = 1500ms});
    h->curl(1, {"204 0.1", 3.0});
    EXPECT_EQ(startFailure(testing::samplePlan(true)), Failure::engine);
    EXPECT_EQ(h->curlRuns().size(), 1u);
}

TEST_F(EngineTest, ConfigurationTheBuilderRefusesIsNeverRun) {
    // Without an uplink no configuration can be built. The start ends with Failure::path before
    // "check", so sing-box sees nothing of it.
    h->network.routes.uplink.reset();
    EXPECT_EQ(startFailure(testing::samplePlan(true)), Failure::path);
    EXPECT_TRUE(h->singBoxModes().empty());
}

TEST_F(EngineTest, UntrustedProgramIsNotRun) {
    // 0775 gives the group write permission, and that is enough for the engine to refuse the
    // program before its first run.
    std::filesystem::permissions(h->engineDir() / "sing-box", std::filesystem::perms(0775));
    EXPECT_EQ(startFailure(testing::samplePlan(true)), Failure::engine);
    EXPECT_TRUE(h->singBoxModes().empty());
}

// --- The probe ------------------------------------------------------------------------------------

struct ProbeCase {
    std::string name;
    // Answer i is given to curl run i + 1.
    std::vector<ToolAnswer> answers;
    // Queued for successive clock readings: {0ms, 6500ms} leaves the first alone and moves the
    // clock 6.5 s at the second.
    std::vector<std::chrono::milliseconds> jumps;  // the clock moves at its readings
    std::optional<std::int64_t> latency;           // none: Failure::verify
    // Its length is also the expected number of runs, so {6} means that no second attempt was
    // made.
    std::vector<int> limits;                       // --max-time of each curl run
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probe : public EngineTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, AnswersOrRetriesWithinItsBudget) {
    const auto& c = GetParam();
    for (std::size_t i = 0; i < c.answers.size(); ++i) h->curl(static_cast<int>(i + 1), c.answers[i]);
    for (auto jump : c.jumps) h->jumps.push_back(jump);
    if (c.latency) {
        EXPECT_EQ(start(testing::samplePlan(true)), *c.latency);
    } else {
        EXPECT_EQ(startFailure(testing::samplePlan(true)), Failure::verify);
    }
    Modes expected;
    for (int limit : c.limits) expected.push_back(probeArguments(8082, limit));
    EXPECT_EQ(h->curlRuns(), expected);
    // Needed in the failing rows too: a failed probe leaves the child set.
    stop();
}

// A second attempt follows when curl itself failed and time is left, and it gets 3 seconds instead
// of 6. An answer that arrived but is wrong, such as 302 or an unreadable time, is final at once.
// A 2 s jump still leaves room for the second attempt, a 6.5 s jump does not.
INSTANTIATE_TEST_SUITE_P(
    Rows, Probe,
    ::testing::Values(
        ProbeCase{"Latency", {{"204 0.153917"}}, {}, 153, {6}},
        ProbeCase{"WholeSeconds", {{"204 2"}}, {}, 2000, {6}},
        ProbeCase{"OtherStatusAtOnce", {{"302 0.2"}}, {}, std::nullopt, {6}},
        ProbeCase{"GarbledTime", {{"204 fast"}}, {}, std::nullopt, {6}},
        ProbeCase{"FailedTwice", {{"", 0, 7}, {"", 0, 7}}, {}, std::nullopt, {6, 3}},
        ProbeCase{"SecondAttemptAnswers", {{"", 0, 7}, {"204 0.05"}}, {}, 50, {6, 3}},
        // The first attempt ran into its limit: no time left for another.
        ProbeCase{"FirstAttemptTimedOut", {{"", 0, 28}}, {0ms, 6500ms}, std::nullopt, {6}},
        // The test clock also runs with real time, so the jump leaves room for a slow scripted curl.
        ProbeCase{"InsideTheWindow", {{"", 0, 7}, {"204 0.001"}}, {0ms, 2000ms}, 1, {6, 3}}));

// A plain TEST without the fixture, so it runs without root.
TEST(ProbeLatency, ReadsCurlsAnswer) {
    EXPECT_EQ(probeLatency("204 0.153917"), 153);
    EXPECT_EQ(probeLatency("204 0.153"), 153);
    // The fraction is scaled by its place: .5 is 500 ms, not 5.
    EXPECT_EQ(probeLatency("204 1.5"), 1500);
    // Zero is a valid latency and must stay distinct from nullopt, the sign of an unusable answer.
    EXPECT_EQ(probeLatency("204 0.000000"), 0);
    EXPECT_EQ(probeLatency("204 0"), 0);
    // The format is strict: one space after the status, digits on both sides of a dot, no sign and
    // nothing after the number.
    EXPECT_EQ(probeLatency("2040.1"), std::nullopt);
    EXPECT_EQ(probeLatency("204 "), std::nullopt);
    EXPECT_EQ(probeLatency("204 .5"), std::nullopt);
    EXPECT_EQ(probeLatency("204 1."), std::nullopt);
    EXPECT_EQ(probeLatency("204 1.5 "), std::nullopt);
    EXPECT_EQ(probeLatency("204 -1"), std::nullopt);
    // A well-formed answer with another status is refused, even a successful 200.
    EXPECT_EQ(probeLatency("200 0.1"), std::nullopt);
}

// --- Proxy plans with rules ----------------------------------------------------------------------

TrafficRule rule(TrafficRule::Action action) {
    // The match is the same for every caller; the action alone decides whether a second instance
    // is needed.
    return TrafficRule{TrafficRule::Kind::domain_suffix, "example.org", action};
}

TEST_F(EngineTest, ProxyPlanWithRulesIsProvedThroughACleanSecondInstance) {
    h->curl(1, {"204 0.042"});
    EXPECT_EQ(start(testing::samplePlan(true, {rule(TrafficRule::Action::vpn)})), 42);
    // The second "run" is the instance that is probed, and it gets no "check" of its own.
    EXPECT_EQ(h->singBoxModes(), (Modes{"check", "run", "run"}));
    ASSERT_EQ(h->curlRuns().size(), 1u);
    // The probe must use another port than the rule-bound proxy. The space after 8082 ends the
    // number, so a port such as 80821 would not match by accident.
    EXPECT_EQ(h->curlRuns()[0].find("socks5h://127.0.0.1:8082 "), std::string::npos) << h->curlRuns()[0];
    // The network is read again before each of the two runs, both times with the own tunnel
    // regarded as down.
    EXPECT_EQ(h->readFlags, (std::vector<bool>{false, false}));
    EXPECT_TRUE(h->engine().running());
    // The reported port stays that of the first instance, not of the one used for the proof.
    EXPECT_EQ(h->engine().rulesPort(), 8082);
    stop();
}

TEST_F(EngineTest, SecondInstanceFailingItsProbeFailsTheStart) {
    h->curl(1, {"503 0.1"});
    EXPECT_EQ(startFailure(testing::samplePlan(true, {rule(TrafficRule::Action::block)})), Failure::verify);
    EXPECT_EQ(h->singBoxModes(), (Modes{"check", "run", "run"}));
    // The main child outlives the failed proof and needs the stop below.
    EXPECT_TRUE(h->engine().running());
    stop();
}

TEST_F(EngineTest, SecondInstanceSeesTheNetworkMove) {
    auto moved = h->network;
    moved.dns = {"192.168.1.2"};
    // Readings are used in order: the first matches and lets the main instance run, the second has
    // another DNS server and stops the second instance before its "run".
    h->reads = {h->network, moved};
    EXPECT_EQ(startFailure(testing::samplePlan(true, {rule(TrafficRule::Action::direct)})), Failure::conflict);
    EXPECT_EQ(h->singBoxModes(), (Modes{"check", "run"}));
    stop();
}

TEST_F(EngineTest, ProxyPlanWithOnlySkipRulesIsProbedOnItsOwnPort) {
    h->curl(1, good);
    // A skip rule alone does not call for a second instance, so the main proxy is probed directly.
    start(testing::samplePlan(true, {rule(TrafficRule::Action::skip)}));
    EXPECT_EQ(h->singBoxModes(), (Modes{"check", "run"}));
    EXPECT_EQ(h->curlRuns(), Modes{probeArguments(8082, 6)});
    stop();
}

// --- Server test ----------------------------------------------------------------------------------

TEST_F(EngineTest, ServerTestRunsATemporaryProxyAndLeavesNothing) {
    h->curl(1, good);
    // The plan is for the whole machine and no device is set, yet the test passes: a server test
    // goes through a proxy whatever the plan says.
    h->inside([&] { h->engine().checkEndpoint(testing::samplePlan(false), h->network); });
    EXPECT_EQ(h->singBoxModes(), Modes{"run"});
    // Read with the own tunnel regarded as running.
    EXPECT_EQ(h->readFlags, std::vector<bool>{true});
    ASSERT_EQ(h->curlRuns().size(), 1u);
    EXPECT_EQ(h->curlRuns()[0].find("127.0.0.1:8082 "), std::string::npos);
    EXPECT_FALSE(h->engine().running());
    EXPECT_EQ(h->engine().rulesPort(), std::nullopt);
}

TEST_F(EngineTest, ServerTestLeavesTheRunningTunnel) {
    h->curl(1, good);
    // Run 1 belongs to the start, so the server test gets answer 2 and fails.
    h->curl(2, {"302 0.1"});
    start(testing::samplePlan(true));
    auto failure = h->inside([&] {
        return failureOf([&] { h->engine().checkEndpoint(testing::samplePlan(true), h->network); });
    });
    EXPECT_EQ(failure, Failure::verify);
    // The failed test cleans up its own instance and leaves the tunnel's child and port alone.
    EXPECT_TRUE(h->engine().running());
    EXPECT_EQ(h->engine().rulesPort(), 8082);
    stop();
}

TEST_F(EngineTest, ServerTestOnAMovedNetworkRunsNothing) {
    auto moved = h->network;
    // Addresses and routes are unchanged; another router identity is enough to count as a
    // different network.
    moved.routerIdentity = "aa:bb:cc:dd:ee:ff";
    h->reads.push_back(moved);
    auto failure = h->inside([&] {
        return failureOf([&] { h->engine().checkEndpoint(testing::samplePlan(true), h->network); });
    });
    EXPECT_EQ(failure, Failure::conflict);
    EXPECT_TRUE(h->singBoxModes().empty());
}

// --- Stop -----------------------------------------------------------------------------------------

TEST_F(EngineTest, StopThatFailsKeepsTheChild) {
    h->curl(1, good);
    start(testing::samplePlan(true));
    // Holds for one stop: the first is refused, the second goes through. Child and port are kept
    // together after the refusal, so that the stop can be tried again.
    h->refusedStops = {true};
    stop();
    EXPECT_TRUE(h->engine().running());
    EXPECT_EQ(h->engine().rulesPort(), 8082);
    stop();
    EXPECT_FALSE(h->engine().running());
    EXPECT_EQ(h->engine().rulesPort(), std::nullopt);
}

TEST_F(EngineTest, StaleChildIsClearedByStop) {
    // Must leave time for the start and its probe to finish, and end well before the 2.5 s sleep
    // does.
    h->control({.exitAfter = 1500ms});
    h->curl(1, good);
    start(testing::samplePlan(true));
    std::this_thread::sleep_for(2500ms);
    // running() follows the process, while the port is kept until stop clears it. The two
    // therefore disagree between a child's death and the next stop.
    EXPECT_FALSE(h->engine().running());
    EXPECT_EQ(h->engine().rulesPort(), 8082);
    stop();
    EXPECT_EQ(h->engine().rulesPort(), std::nullopt);
}

// --- Server addresses -----------------------------------------------------------------------------

class ArmedEngineTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The base SetUp returns normally after a skip, with h still null.
        if (IsSkipped()) return;
        // A stored strict policy is what switches name lookups from the system resolver to dig. It
        // is written before the test's first engine call.
        h->dir.write("protection", R"({"mode":"strict","rules":[],"networks":[]})", 0600);
    }
};

TEST_F(ArmedEngineTest, NamesGoToThePublicResolverFromTheUplink) {
    // An alias line followed by three addresses, as dig +short prints them. The alias must be
    // passed over.
    h->dig(1, {"cdn.example.net.\n198.51.100.1\n203.0.113.7\n203.0.113.8\n"});
    h->addresses["198.51.100.1"] = std::nullopt;  // its route does not leave by the uplink
    h->curl(1, good);
    h->inside([&] { h->engine().checkEndpoint(testing::samplePlan(true), h->network); });
    // -b binds the query to the uplink's source address, so it does not leave by another
    // interface.
    EXPECT_EQ(h->digRuns(), Modes{"@192.0.2.53 +short +time=1 +tries=1 -b 192.168.1.20 -q ams.example.net -t A"});
    // Addresses are tried in dig's order until one is usable: the first has no route by the
    // uplink, the second is taken, and the third is not looked at.
    EXPECT_EQ(h->resolved, (Modes{"198.51.100.1", "203.0.113.7"}));
}

TEST_F(ArmedEngineTest, NoUsableAnswerIsAPathFailure) {
    h->dig(1, {"", 0, 9});
    EXPECT_EQ(startFailure(testing::samplePlan(true)), Failure::path);
    // A failed dig is not repeated.
    EXPECT_EQ(h->digRuns().size(), 1u);
    EXPECT_TRUE(h->singBoxModes().empty());
}

// Host names that must be refused before they become an argument of dig. A leading dash, for
// example, could be read as an option.
class UnsafeHost : public ArmedEngineTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnsafeHost, NeverReachesDig) {
    auto plan = testing::samplePlan(true);
    plan.endpoint.host = GetParam();
    EXPECT_EQ(startFailure(plan), Failure::path);
    EXPECT_TRUE(h->digRuns().empty());
    // A refused name is not handed to the system resolver as a fallback either.
    EXPECT_TRUE(h->resolved.empty());
}

// 254 characters is one more than the longest accepted name, which the next test covers. The last
// host checks that a trailing newline is not overlooked.
INSTANTIATE_TEST_SUITE_P(Hosts, UnsafeHost,
                         ::testing::Values("under_score.example", "-flag.example", ".example", "",
                                           std::string(254, 'a'), "a b.example", "host.example\n"));

TEST_F(ArmedEngineTest, LongestNameStillGoesToDig) {
    auto plan = testing::samplePlan(true);
    plan.endpoint.host = std::string(253, 'a');
    // No dig answer is scripted, so this fails with the same Failure::path as a refused name. The
    // dig run counted below is what tells the two apart.
    EXPECT_EQ(startFailure(plan), Failure::path);
    EXPECT_EQ(h->digRuns().size(), 1u);
}

TEST_F(ArmedEngineTest, AddressesSkipDig) {
    auto plan = testing::samplePlan(true);
    plan.endpoint.host = "203.0.113.9";
    // The address still passes the route lookup, so it needs an entry that makes it usable.
    h->addresses["203.0.113.9"] = "203.0.113.9";
    h->curl(1, good);
    h->inside([&] { h->engine().checkEndpoint(plan, h->network); });
    EXPECT_TRUE(h->digRuns().empty());
    EXPECT_EQ(h->resolved, Modes{"203.0.113.9"});
}

TEST_F(EngineTest, WithoutProtectionNamesGoToTheSystemResolver) {
    h->curl(1, good);
    h->inside([&] { h->engine().checkEndpoint(testing::samplePlan(true), h->network); });
    EXPECT_TRUE(h->digRuns().empty());
    EXPECT_EQ(h->resolved, Modes{"ams.example.net"});
}

TEST_F(EngineTest, UnresolvableServerIsAPathFailure) {
    // nullopt makes the lookup fail, and the start ends before "check".
    h->addresses["ams.example.net"] = std::nullopt;
    EXPECT_EQ(startFailure(testing::samplePlan(true)), Failure::path);
    EXPECT_TRUE(h->singBoxModes().empty());
}


// --- Staged rule releases -------------------------------------------------------------------------


class StagedReleaseTest : public EngineTest {
protected:
    // Leaves one signed release pending and none active, the state each test below starts from.
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        std::filesystem::create_directories(h->dir.path() / "rules");
        // Turns a Failure into a readable test failure with its message. FAIL and the ASSERT below
        // are fatal, so the test body does not run on a half-made setup.
        try {
            RuleStore::shared().stage(staged.descriptor, staged.archive);
        } catch (Failure f) {
            FAIL() << "staging: " << message(f);
        }
        ASSERT_EQ(RuleStore::shared().pending(), staged.release);
    }

    // Overwrites one rule set after staging has accepted the package, so the damage can be noticed
    // only when the package is used. FAIL needs a void function and returns from this helper
    // alone.
    void damagePackage() {
        const auto folder = RuleStore::shared().folder(staged.release);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.path().extension() == ".srs") {
                std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << "damaged";
                return;
            }
        FAIL() << "no rule set in the staged package";
    }

    // Members are built in this order, and trust and staged both read key, so it has to stay
    // first. All three exist before SetUp stages the archive.
    testing::SigningKey key = testing::SigningKey::generate();
    RuleRelease::TrustOverride trust{key.publicBase64()};
    testing::SignedArchive staged = testing::signedArchive(key, 5, "20270101-0123456789ab");
};

TEST_F(StagedReleaseTest, ProvedByTheTunnelBecomesActive) {
    h->curl(1, good);
    EXPECT_EQ(start(testing::samplePlan(true)), 153);
    EXPECT_EQ(h->singBoxModes(), (Modes{"check", "run"}));
    // A start whose probe succeeds moves the release from pending to current, with no extra run
    // for it.
    EXPECT_EQ(RuleStore::shared().current(), staged.release);
    EXPECT_EQ(RuleStore::shared().pending(), std::nullopt);
    stop();
}

TEST_F(StagedReleaseTest, DamagedPackageIsRejectedAndTheActiveRulesStart) {
    damagePackage();
    h->curl(1, good);
    EXPECT_EQ(start(testing::samplePlan(true)), 153);
    // The damage is found before sing-box is used, so there is one "check" and one "run", both
    // without the release.
    EXPECT_EQ(h->singBoxModes(), (Modes{"check", "run"}));
    EXPECT_EQ(RuleStore::shared().pending(), std::nullopt);
    // Nothing was active before, and a rejected release must not become so.
    EXPECT_EQ(RuleStore::shared().current(), std::nullopt);
    stop();
}

TEST_F(StagedReleaseTest, TunnelFailingItsProbeIsStoppedRejectedAndStartedAgain) {
    // The first answer fails the tunnel with the staged release, the second proves the restart
    // without it. The caller sees one successful start.
    h->curl(1, {"302 0.1"});
    h->curl(2, good);
    EXPECT_EQ(start(testing::samplePlan(true)), 153);
    EXPECT_EQ(h->singBoxModes(), (Modes{"check", "run", "check", "run"}));
    EXPECT_EQ(RuleStore::shared().pending(), std::nullopt);
    EXPECT_EQ(RuleStore::shared().current(), std::nullopt);
    EXPECT_TRUE(h->engine().running());
    stop();
}

TEST_F(StagedReleaseTest, TunnelThatWillNotStopKeepsTheReleaseStaged) {
    h->curl(1, {"302 0.1"});
    // The failed tunnel cannot be stopped, so no second one may start beside it. The start reports
    // Failure::engine instead of the probe's Failure::verify, and the release stays pending
    // because its rejection comes after the stop.
    h->refusedStops = {true};
    EXPECT_EQ(startFailure(testing::samplePlan(true)), Failure::engine);
    EXPECT_EQ(h->singBoxModes(), (Modes{"check", "run"}));
    EXPECT_EQ(RuleStore::shared().pending(), staged.release);
    EXPECT_TRUE(h->engine().running());
    stop();
}

// --- Protection upkeep and the standby ------------------------------------------------------------

Protection smartPolicy() { return Protection(ProtectionMode::smart, {}, {}); }
Protection strictPolicy() { return Protection(ProtectionMode::strict, {}, {}); }

// Arms a policy and then calls the upkeep by hand, so each test decides when a round happens and
// which network it sees.
class UpkeepTest : public EngineTest {
protected:
    void arm(const Protection& policy) {
        h->inside([&] { h->engine().configureProtection(policy, h->network); });
    }
    // nullopt means that the round ended without a Failure.
    std::optional<Failure> upkeep(const Network& network) {
        return h->inside([&] { return failureOf([&] { h->engine().ensureProtection(network); }); });
    }
    // Reads h->network at the call, so a change made by the test counts from the next round.
    std::optional<Failure> upkeep() { return upkeep(h->network); }
};

TEST_F(UpkeepTest, SmartWithoutTunnelStartsTheStandbyAndKeepsIt) {
    h->device = "utun42";
    arm(smartPolicy());
    // Arming starts no standby; the first upkeep does.
    EXPECT_TRUE(h->singBoxModes().empty());
    EXPECT_EQ(upkeep(), std::nullopt);
    EXPECT_EQ(h->singBoxModes(), Modes{"run"});
    EXPECT_TRUE(h->engine().standbyRunning());
    // Read fresh with the tunnel down, then confirmed with it up.
    EXPECT_EQ(h->readFlags, (std::vector<bool>{false, true}));
    const auto loads = h->pf.loads.size();
    EXPECT_EQ(upkeep(), std::nullopt);
    EXPECT_EQ(h->singBoxModes(), Modes{"run"});
    // A second round with nothing changed neither restarts the standby nor loads the firewall
    // rules again.
    EXPECT_EQ(h->pf.loads.size(), loads);
    // The standby is kept apart from the tunnel: running() does not count it, and it is ended by
    // endStandby.
    EXPECT_FALSE(h->engine().running());
    h->inside([&] { h->engine().endStandby(); });
    EXPECT_FALSE(h->engine().standbyRunning());
}

TEST_F(UpkeepTest, StandbyThatEndedIsStartedAgain) {
    h->device = "utun42";
    h->control({.exitAfter = 1500ms});
    arm(smartPolicy());
    EXPECT_EQ(upkeep(), std::nullopt);
    // Outlasts the 1.5 s after which the standby exits, so the next round finds it gone.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(h->engine().standbyRunning());
    EXPECT_EQ(upkeep(), std::nullopt);
    EXPECT_EQ(h->singBoxModes(), (Modes{"run", "run"}));
    h->inside([&] { h->engine().endStandby(); });
}

TEST_F(UpkeepTest, StandbyFollowsTheNetwork) {
    h->device = "utun42";
    arm(smartPolicy());
    EXPECT_EQ(upkeep(), std::nullopt);
    auto moved = h->network;
    moved.routerIdentity = "02:00:00:00:00:07";
    // The harness's network moves along with the argument, so the engine's own readings agree with
    // what it is given. Readings that disagree are the case of
    // UplinkMovingDuringTheStartIsReported.
    h->network = moved;
    EXPECT_EQ(upkeep(moved), std::nullopt);
    EXPECT_EQ(h->singBoxModes(), (Modes{"run", "run"}));
    h->inside([&] { h->engine().endStandby(); });
}

TEST_F(UpkeepTest, StandbyWithoutItsDeviceIsStoppedAndReported) {
    arm(smartPolicy());
    // No device is set. Unlike a failed tunnel start, which leaves its child for stop, a failed
    // standby is stopped at once.
    EXPECT_EQ(upkeep(), Failure::protection);
    EXPECT_EQ(h->singBoxModes(), Modes{"run"});
    EXPECT_FALSE(h->engine().standbyRunning());
}

TEST_F(UpkeepTest, UplinkMovingDuringTheStartIsReported) {
    h->device = "utun42";
    arm(smartPolicy());
    auto moved = h->network;
    moved.routes.uplink = Uplink{"wl0", "192.168.1.1"};
    // The reading before the standby's start matches, the confirming one after it shows another
    // uplink interface.
    h->reads = {h->network, moved};
    EXPECT_EQ(upkeep(), Failure::protection);
    EXPECT_FALSE(h->engine().standbyRunning());
}

TEST_F(UpkeepTest, SystemResolverNetworkEndsStandbyAndTunnel) {
    h->device = "utun42";
    arm(smartPolicy());
    EXPECT_EQ(upkeep(), std::nullopt);
    ASSERT_TRUE(h->engine().standbyRunning());
    const auto calls = h->pf.calls.size();
    // The anchor is enforced for the office network, then protection is refused there, each time.
    EXPECT_EQ(upkeep(testing::officeNetwork()), Failure::protection);
    EXPECT_FALSE(h->engine().standbyRunning());
    EXPECT_GT(h->pf.calls.size(), calls);
    // The refusal is repeated in each round, and no standby is started for it.
    EXPECT_EQ(upkeep(testing::officeNetwork()), Failure::protection);
    EXPECT_EQ(h->singBoxModes(), Modes{"run"});
}

TEST_F(UpkeepTest, SystemResolverNetworkStopsTheTunnel) {
    arm(strictPolicy());
    // An armed policy sends the server's name to dig, so the start needs this answer.
    h->dig(1, {"203.0.113.7\n"});
    h->curl(1, good);
    start(testing::samplePlan(true));
    ASSERT_TRUE(h->engine().running());
    EXPECT_EQ(upkeep(testing::officeNetwork()), Failure::protection);
    EXPECT_FALSE(h->engine().running());
}

TEST_F(UpkeepTest, StrictReprovesTheTunnelOnlyAfterItsInterval) {
    h->device = "utun42";
    arm(strictPolicy());
    h->dig(1, {"203.0.113.7\n"});
    h->curl(1, good);
    h->curl(2, good);
    h->curl(3, {"503 0.1"});
    start(testing::samplePlan(false));
    const auto port = *h->engine().rulesPort();
    // Time since the last proof decides. At 10 s nothing is probed; at 20 s the tunnel is proved
    // again and the count restarts. 14 s after that is still too early, 16 s is due, so the
    // interval lies between the two.
    h->offset += 10s;
    EXPECT_EQ(upkeep(), std::nullopt);
    EXPECT_EQ(h->curlRuns().size(), 1u);
    h->offset += 10s;
    EXPECT_EQ(upkeep(), std::nullopt);
    ASSERT_EQ(h->curlRuns().size(), 2u);
    // The new proof goes through the same port as the one made at the start.
    EXPECT_EQ(h->curlRuns()[1], probeArguments(static_cast<int>(port), 6));
    h->offset += 14s;
    EXPECT_EQ(upkeep(), std::nullopt);
    EXPECT_EQ(h->curlRuns().size(), 2u);
    h->offset += 2s;
    // Strict does not keep a tunnel that fails its proof: the round reports it and the tunnel is
    // stopped.
    EXPECT_EQ(upkeep(), Failure::verify);
    EXPECT_EQ(h->curlRuns().size(), 3u);
    EXPECT_FALSE(h->engine().running());
    // Strict without a tunnel keeps the anchor alone: no standby.
    EXPECT_EQ(upkeep(), std::nullopt);
    EXPECT_FALSE(h->engine().standbyRunning());
}

TEST_F(UpkeepTest, SmartWithTunnelNeitherProbesNorStartsTheStandby) {
    h->device = "utun42";
    arm(smartPolicy());
    h->dig(1, {"203.0.113.7\n"});
    h->curl(1, good);
    start(testing::samplePlan(false));
    // Far beyond the interval after which strict would probe again.
    h->offset += 60s;
    EXPECT_EQ(upkeep(), std::nullopt);
    EXPECT_EQ(h->curlRuns().size(), 1u);
    EXPECT_EQ(h->singBoxModes(), (Modes{"check", "run"}));
    EXPECT_FALSE(h->engine().standbyRunning());
    stop();
}

TEST_F(UpkeepTest, DamagedFirewallEnforcesTheLockedPolicyAndReportsEveryTime) {
    // JSON cut off in the middle, so no policy can be read from it. The engine then falls back to
    // the locked policy instead of none.
    h->dir.write("protection", "{\"mode\":", 0600);
    ASSERT_TRUE(h->engine().needsReview());
    EXPECT_EQ(h->engine().policy(), Protection::locked());
    EXPECT_EQ(upkeep(), Failure::filterStore);
    ASSERT_EQ(h->pf.loads.size(), 1u);
    EXPECT_EQ(upkeep(), Failure::filterStore);
    EXPECT_TRUE(h->pf.enabled());
    EXPECT_TRUE(h->singBoxModes().empty());
    // Configuring is the way out of the damaged state: removing the policy clears the review flag
    // and turns the firewall off.
    h->inside([&] { h->engine().configureProtection(std::nullopt, h->network); });
    EXPECT_FALSE(h->engine().needsReview());
    EXPECT_EQ(h->engine().policy(), std::nullopt);
    EXPECT_FALSE(h->pf.enabled());
}

TEST_F(UpkeepTest, ConfiguringEndsTheStandbyAndTheNextUpkeepBuildsItAgain) {
    h->device = "utun42";
    arm(smartPolicy());
    EXPECT_EQ(upkeep(), std::nullopt);
    // Same mode, another network list: a change of any part makes the standby outdated.
    const Protection next(ProtectionMode::smart, {}, {"10.8.0.0/16"});
    arm(next);
    EXPECT_FALSE(h->engine().standbyRunning());
    EXPECT_EQ(h->engine().policy(), next);
    EXPECT_EQ(upkeep(), std::nullopt);
    EXPECT_EQ(h->singBoxModes(), (Modes{"run", "run"}));
    EXPECT_TRUE(h->engine().standbyRunning());
    h->inside([&] { h->engine().endStandby(); });
}

TEST_F(UpkeepTest, DisarmingWhileTheStandbyWillNotStopKeepsProtection) {
    h->device = "utun42";
    arm(smartPolicy());
    EXPECT_EQ(upkeep(), std::nullopt);
    // Refuses one stop. The standby has to end before protection is removed, so the failure leaves
    // policy, standby and firewall as they were, and the second attempt below completes.
    h->refusedStops = {true};
    auto failure = h->inside([&] {
        return failureOf([&] { h->engine().configureProtection(std::nullopt, h->network); });
    });
    EXPECT_EQ(failure, Failure::engine);
    EXPECT_EQ(h->engine().policy(), smartPolicy());
    EXPECT_TRUE(h->engine().standbyRunning());
    EXPECT_TRUE(h->pf.enabled());
    h->inside([&] { h->engine().configureProtection(std::nullopt, h->network); });
    EXPECT_FALSE(h->engine().standbyRunning());
    EXPECT_EQ(h->engine().policy(), std::nullopt);
}

TEST_F(UpkeepTest, FailedArmLeavesTheStandbyRunning) {
    h->device = "utun42";
    arm(smartPolicy());
    EXPECT_EQ(upkeep(), std::nullopt);
    auto failure = h->inside([&] {
        return failureOf([&] { h->engine().configureProtection(strictPolicy(), testing::officeNetwork()); });
    });
    // The new policy is refused on this network before the old one is given up, so a failed change
    // costs neither the policy nor the standby.
    EXPECT_EQ(failure, Failure::filterNetwork);
    EXPECT_EQ(h->engine().policy(), smartPolicy());
    EXPECT_TRUE(h->engine().standbyRunning());
    h->inside([&] { h->engine().endStandby(); });
}

}  // namespace
}  // namespace velmor
