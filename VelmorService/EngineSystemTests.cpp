// The real engine as root in network namespaces made by the test: sing-box is the stand-in, the
// probe goes through its SOCKS port to the test's HTTPS server, the kill switch is the pfctl
// stand-in's nftables table, and processes outside the engine's group are held back by it.

#include "Engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "Records/Request.h"
#include "Session/Session.h"
#include "Support/Failure.h"
#include "TestSupport/ConfigurationSamples.h"
#include "TestSupport/LiveEngine.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::LiveEngine;

// GTEST_SKIP returns from the function it stands in, so in SetUp it also keeps the test body from
// running.
#define REQUIRE_ROOT() \
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root for network namespaces, tun devices and nftables"

// A literal address keeps name lookup out of the tests that use this plan.
Plan wholeMachine() {
    auto plan = testing::samplePlan(false);
    plan.endpoint.host = "203.0.113.7";
    return plan;
}
Protection strictPolicy() { return Protection(ProtectionMode::strict, {}, {}); }
Protection smartPolicy() { return Protection(ProtectionMode::smart, {}, {}); }

class LiveEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT();
        live.emplace();
        // The router's hardware address is part of the network: learn it before the first reading.
        ASSERT_TRUE(live->home.ping("192.168.77.1"));
        network = live->read(false);
        // The streamed text is evaluated only when the assertion fails, which is just when
        // conflict() holds a value.
        ASSERT_EQ(network.conflict(), std::nullopt) << *network.conflict();
        ASSERT_EQ(network.work, Work::none);
    }
    void TearDown() override {
        // TearDown runs after a skipped SetUp too, and then there is nothing to undo.
        if (!live) return;
        if (engine) {
            // Ends the children and disarms inside the namespace where they were started. Errors
            // are swallowed so that cleanup does not hide the test's own result.
            live->inside([&] {
                engine->stop();
                try {
                    engine->endStandby();
                    engine->configureProtection(std::nullopt, network);
                } catch (...) {
                }
            });
        }
        // The engine goes before the environment it works in.
        engine.reset();
        live.reset();
    }

    // Inside the home namespace; a Failure is named before it ends the test.
    template <class F>
    auto inside(F&& body) {
        try {
            return live->inside(std::forward<F>(body));
        } catch (Failure f) {
            ADD_FAILURE() << "failure " << static_cast<int>(f) << ": " << message(f);
            throw;
        }
    }

    // The fixture keeps the engine, so TearDown can clean up even after an ASSERT left the test
    // early.
    Engine& make() {
        engine = live->makeEngine();
        return *engine;
    }

    std::optional<LiveEngine> live;
    Network network;
    std::unique_ptr<Engine> engine;
};

TEST_F(LiveEngineTest, TunnelIsProvedThroughItsSocksPortAndItsDeviceAppears) {
    auto& e = make();
    auto latency = inside([&] { return e.start(wholeMachine(), network); });
    EXPECT_GE(latency, 0);
    EXPECT_TRUE(e.running());
    EXPECT_EQ(inside([] { return SystemNetwork::ownInterface(); }), "utun42");
    // The request seen by the server shows that the probe really went out through the tunnel and
    // was not just reported as a success.
    ASSERT_FALSE(live->probeServer->requests().empty());
    EXPECT_EQ(live->probeServer->requests().back().target, "/generate_204");

    // sing-box sees nothing of the service's environment but PATH.
    auto running = live->singBoxProcesses();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(testing::processEnvironment(running[0]), std::vector<std::string>{"PATH=/usr/bin:/usr/sbin:/bin:/sbin"});

    inside([&] { e.stop(); });
    EXPECT_FALSE(e.running());
    // The port is forgotten only when the child is known to be gone, so this also shows that
    // stop() succeeded.
    EXPECT_EQ(e.rulesPort(), std::nullopt);
    EXPECT_EQ(inside([] { return SystemNetwork::ownInterface(); }), std::nullopt);
    EXPECT_TRUE(live->singBoxProcesses().empty());
}

TEST_F(LiveEngineTest, ServerTestAndLocalProxyRunForReal) {
    auto& e = make();
    auto plan = wholeMachine();
    plan.proxy = true;
    inside([&] { e.checkEndpoint(plan, network); });
    // The server test must leave no process behind, whichever way its probe ended.
    EXPECT_TRUE(live->singBoxProcesses().empty());
    inside([&] { e.start(plan, network); });
    // The local proxy uses its fixed port, while the server test before it took a free one.
    EXPECT_EQ(e.rulesPort(), 8082);
    EXPECT_TRUE(live->outsideThroughProxy(0, 8082));
}

TEST_F(LiveEngineTest, ProgramBesideTheServiceIsTheDefault) {
    // Uses the live system instead of the fixture's engine, because the fixture may name a program
    // of its own.
    Engine e(Firewall::Tools::system(), Engine::System::live());
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(e.binary(), self.parent_path() / "sing-box");
}

TEST_F(LiveEngineTest, StrictProtectionHoldsBackEverythingButTheEnginesChildren) {
    // Establishes that the server can be reached without protection; otherwise the failures
    // expected below would prove nothing.
    ASSERT_TRUE(live->outsideReachable(0));
    auto& e = make();
    inside([&] { e.configureProtection(strictPolicy(), network); });
    ASSERT_EQ(e.policy(), strictPolicy());
    // The firewall tells the engine's children from other processes by this group, so the same
    // probe must fail with group 0 and pass with this one.
    const gid_t group = e.firewall().group();
    EXPECT_FALSE(live->outsideReachable(0));
    EXPECT_TRUE(live->outsideReachable(group));

    inside([&] { e.start(wholeMachine(), network); });
    ASSERT_TRUE(e.running());
    // The tunnel was proved moments ago, well within the 15 s interval, so this enforces the rules
    // again without a new probe.
    EXPECT_NO_THROW(inside([&] { e.ensureProtection(live->read(true)); }));
    // A process outside the group gets out only through the tunnel's own proxy.
    EXPECT_TRUE(live->outsideThroughProxy(0, *e.rulesPort()));
    EXPECT_FALSE(live->outsideReachable(0));

    // sing-box killed: the engine sees a dead tunnel, the rules stay in force.
    live->killSingBoxes();
    // The end reaches the engine just after the program is gone.
    for (int i = 0; i < 100 && e.running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(e.running());
    EXPECT_FALSE(live->outsideReachable(0));
    // The dead child is still held in child_; stop() lets go of it before the policy is removed.
    inside([&] { e.stop(); });

    // Disarmed: everything passes again and the record is gone.
    inside([&] { e.configureProtection(std::nullopt, network); });
    EXPECT_TRUE(live->outsideReachable(0));
    EXPECT_FALSE(std::filesystem::exists(live->table.protectionRecord));
}

TEST_F(LiveEngineTest, KilledServiceLeavesTheRulesAndANewEngineEnforcesThemAgain) {
    ASSERT_TRUE(live->outsideReachable(0));
    int ready[2];
    // The pipe carries the firewall group and also serves as the signal that the holder is ready,
    // since it is written only after start() returned.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // The process holding the engine arms strict protection, runs a tunnel and is killed.
    pid_t holder = inside([&] {
        // The forked child must never return into the test runner: it either pauses until it is
        // killed or leaves through _exit.
        pid_t pid = ::fork();
        if (pid == 0) {
            try {
                auto held = live->makeEngine();
                held->configureProtection(strictPolicy(), network);
                held->start(wholeMachine(), network);
                std::string group = std::to_string(held->firewall().group());
                (void)::write(ready[1], group.data(), group.size());
            } catch (...) {
                ::_exit(2);
            }
            // SIGKILL ends the holder here, so no destructor runs and nothing is disarmed, as when
            // a service dies suddenly.
            for (;;) ::pause();
        }
        return pid;
    });
    ::close(ready[1]);
    char buffer[32] = {};
    // The parent has closed its writing end, so a holder that fails gives end of file, a read of
    // 0, instead of a wait without end. Reading one byte less than the buffer keeps the text
    // terminated for stoul.
    ASSERT_GT(::read(ready[0], buffer, sizeof buffer - 1), 0) << "the holder did not arm";
    ::close(ready[0]);
    const gid_t oldGroup = static_cast<gid_t>(std::stoul(buffer));
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);

    // The rules live in the kernel and outlast the process that set them, the pass for its group
    // included.
    EXPECT_FALSE(live->outsideReachable(0));
    EXPECT_TRUE(live->outsideReachable(oldGroup));
    ASSERT_TRUE(std::filesystem::exists(live->table.protectionRecord));
    // Its tunnel ends with it: the next service, which knows no child, finds none in its way.
    for (auto start = std::chrono::steady_clock::now();
         !live->singBoxProcesses().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5);)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(live->singBoxProcesses().empty()) << "the tunnel outlived its service";
    EXPECT_FALSE(live->outsideReachable(0));

    auto& e = make();
    // The new engine was told nothing; it learns the policy from the record the killed one left.
    EXPECT_EQ(e.policy(), strictPolicy());
    EXPECT_FALSE(e.needsReview());
    inside([&] { e.ensureProtection(network); });
    const gid_t newGroup = e.firewall().group();
    EXPECT_FALSE(live->outsideReachable(0));
    EXPECT_TRUE(live->outsideReachable(newGroup));
    // The new engine may get the same group number again. Only if it differs can the old group be
    // expected to lose its pass.
    if (newGroup != oldGroup) {
        EXPECT_FALSE(live->outsideReachable(oldGroup));
    }
}

TEST_F(LiveEngineTest, UnderProtectionServerNamesAreAskedOfThePublicResolverThroughDig) {
    auto& e = make();
    inside([&] { e.configureProtection(strictPolicy(), network); });
    auto plan = wholeMachine();
    plan.endpoint.host = LiveEngine::serverName;
    plan.proxy = true;
    // The loopback answer is passed over; the server's own address carries the test.
    inside([&] { e.checkEndpoint(plan, network); });
    // Exactly one query for the server's name shows that the lookup went through dig to the
    // resolver.
    EXPECT_EQ(live->resolverQueries(), std::vector<std::string>{LiveEngine::serverName});

    plan.endpoint.host = "unknown.example.net";
    auto failure = inside([&]() -> std::optional<Failure> {
        try {
            e.checkEndpoint(plan, network);
        } catch (Failure f) {
            return f;
        }
        return std::nullopt;
    });
    // No usable address comes back for this name, so checkEndpoint() ends with the path failure
    // before any child is started.
    EXPECT_EQ(failure, Failure::path);
}

TEST_F(LiveEngineTest, DamagedRecordLocksEverythingUntilDisarmed) {
    ASSERT_TRUE(live->outsideReachable(0));
    // Written before the engine is made, so that it meets the unreadable record when it starts.
    live->dir.write("protection", "not a policy", 0600);
    auto& e = make();
    ASSERT_TRUE(e.needsReview());
    auto failure = inside([&]() -> std::optional<Failure> {
        try {
            e.ensureProtection(network);
        } catch (Failure f) {
            return f;
        }
        return std::nullopt;
    });
    // ensureProtection() throws this once the firewall reports damage, and the checks around it
    // show that traffic stays blocked until a disarm.
    EXPECT_EQ(failure, Failure::filterStore);
    EXPECT_FALSE(live->outsideReachable(0));
    inside([&] { e.configureProtection(std::nullopt, network); });
    EXPECT_TRUE(live->outsideReachable(0));
}

// --- Smart mode through the session ----------------------------------------------------------------

TEST_F(LiveEngineTest, SmartStandbyRunsWhileNoTunnelDoes) {
    // This engine is shared with the session and not held by the fixture, so TearDown does not
    // disarm it; the last steps of the test do.
    auto shared = std::shared_ptr<Engine>(live->makeEngine());
    Engine* e = shared.get();
    // The reader has to count a running standby as a running engine, because its device is present
    // just as a tunnel's is.
    Session session(shared, [e](bool running) { return SystemNetwork::read(running || e->standbyRunning()); },
                    [](const Uplink&, std::span<const std::uint8_t>) { return false; });
    auto perform = [&](Action::Value action) {
        // Each request carries the revision the session has at that moment, so the steps can
        // follow one another.
        return inside([&] { return session.perform(Request{Action{std::move(action)}, session.state().revision}); });
    };

    auto armed = perform(Action::Protect{smartPolicy()});
    ASSERT_EQ(armed.error, std::nullopt) << message(*armed.error);
    EXPECT_EQ(armed.state.protection, ProtectionMode::smart);
    EXPECT_TRUE(e->standbyRunning());
    EXPECT_FALSE(e->running());
    EXPECT_EQ(inside([] { return SystemNetwork::ownInterface(); }), "utun42");
    EXPECT_EQ(live->singBoxProcesses().size(), 1u);

    // A tick with nothing changed keeps the same standby.
    auto before = live->singBoxProcesses();
    EXPECT_EQ(perform(Action::Read{}).error, std::nullopt);
    // The same process list means the standby was kept: it runs, its device exists and its network
    // has not changed.
    EXPECT_EQ(live->singBoxProcesses(), before);

    auto connected = perform(Action::Apply{wholeMachine()});
    ASSERT_EQ(connected.error, std::nullopt) << message(*connected.error);
    EXPECT_EQ(connected.state.mode, Mode::vpn);
    EXPECT_TRUE(e->running());
    EXPECT_FALSE(e->standbyRunning());
    EXPECT_EQ(live->singBoxProcesses().size(), 1u);
    // One process before and one after, but not the same one: the standby was ended and the tunnel
    // took its place.
    EXPECT_NE(live->singBoxProcesses(), before);

    auto stopped = perform(Action::Stop{});
    EXPECT_EQ(stopped.error, std::nullopt);
    EXPECT_FALSE(e->running());
    // Stopping the tunnel under smart protection must bring a standby back within the same
    // request.
    EXPECT_TRUE(e->standbyRunning());

    // Disarming ends the standby and then lifts the rules, so no process is left and outside
    // traffic passes again.
    auto disarmed = perform(Action::Protect{std::nullopt});
    EXPECT_EQ(disarmed.error, std::nullopt);
    EXPECT_EQ(disarmed.state.protection, ProtectionMode::off);
    EXPECT_FALSE(e->standbyRunning());
    EXPECT_TRUE(live->singBoxProcesses().empty());
    EXPECT_TRUE(live->outsideReachable(0));
}

}  // namespace
}  // namespace velmor
