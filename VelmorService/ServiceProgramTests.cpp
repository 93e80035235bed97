// The real service program, started by the tests in network namespaces of their own.

#include <algorithm>
#include <atomic>
#include <future>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ControlListener.h"
#include "LinuxPlatform/PacketFilter/PfTranslator.h"
#include "Protection/PacketFilter.h"
#include "Records/Response.h"
#include "Rules/RuleBundle.h"
#include "Support/Json.h"
#include "TestSupport/ServiceHarness.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using controlframe::Outcome;
using testing::ServiceHarness;
using testing::consoleUid;
using testing::applyRequest;
using testing::readRequest;
using testing::strangerUid;
using testing::strictRequest;

// Has to expand in the test itself, since GTEST_SKIP returns only from the function that contains
// it.
#define REQUIRE_ROOT()                                                            \
    do {                                                                          \
        if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root and network namespaces"; \
    } while (0)

// Starts the service and binds its application: the client once answered, else none.
std::unique_ptr<testing::ServiceClient> startBound(ServiceHarness& service) {
    service.start();
    auto client = service.connect();
    if (!client->perform(readRequest())) return nullptr;
    return client;
}

// Arms strict protection through a bound client and returns it.
std::unique_ptr<testing::ServiceClient> armStrict(ServiceHarness& service) {
    auto client = service.connect();
    auto state = client->perform(readRequest());
    // EXPECT is used throughout because ASSERT can only return from a void function. A failure is
    // recorded and the client is still returned, so callers receive a pointer in either case.
    EXPECT_TRUE(state);
    if (!state) return client;
    auto armed = client->perform(strictRequest(state->state.revision));
    EXPECT_TRUE(armed);
    if (armed) {
        // The message is built only when the expectation fails, which is exactly when there is an
        // error to dereference.
        EXPECT_FALSE(armed->error) << message(*armed->error);
        EXPECT_EQ(armed->state.protection, ProtectionMode::strict);
    }
    EXPECT_TRUE(service.tablePresent());
    return client;
}

// The condition is tried before the clock is looked at, so it runs at least once even with no time
// allowed. The limit is not strict: a slow condition or the last sleep can run past it.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// One command line and the exit status it must give. Without a uid the program runs as root.
struct ExitCase {
    const char* name;
    std::vector<std::string> arguments;  // "HASH" stands for the relay's hash
    std::optional<std::uint32_t> uid;
    int status;
};

class ServiceCommandLine : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ServiceCommandLine, ExitsWithItsStatusAndTouchesNothing) {
    REQUIRE_ROOT();
    ServiceHarness service;
    auto arguments = GetParam().arguments;
    for (auto& argument : arguments)
        if (argument == "HASH") argument = service.hash();
    auto result = service.runOnce(arguments, GetParam().uid);
    EXPECT_EQ(result.status, GetParam().status) << result.errors;
    EXPECT_FALSE(std::filesystem::exists(service.socket()));
    EXPECT_FALSE(std::filesystem::exists(service.pfctlLog()));
    EXPECT_FALSE(std::filesystem::exists(service.rulesStore()));
}

// The installer's path: this build's archive lands in the store through the session's own step,
// and a second run finds the good package and leaves it as it is.
TEST(ServiceProgram, InstallsTheBuiltInRulesArchiveIntoTheStore) {
    REQUIRE_ROOT();
    ServiceHarness service;
    const auto archive = std::filesystem::path(VELMOR_BUILD_DIR) / "rules" / (std::string(RuleBundle::version) + ".zip");
    auto first = service.runOnce({"--install-rules", archive.string()});
    ASSERT_EQ(first.status, 0) << first.errors;
    const auto package = service.rulesStore() / RuleBundle::version;
    auto index = RuleBundle::index(package);
    ASSERT_TRUE(index);
    EXPECT_EQ(RuleBundle::sha(*index), RuleBundle::builtInIndexDigest());
    auto before = std::filesystem::last_write_time(package);
    auto again = service.runOnce({"--install-rules", archive.string()});
    EXPECT_EQ(again.status, 0) << again.errors;
    EXPECT_EQ(std::filesystem::last_write_time(package), before);
    EXPECT_FALSE(std::filesystem::exists(service.socket())) << "installing serves nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceCommandLine,
    ::testing::Values(ExitCase{"NotRoot", {"HASH"}, consoleUid, 64},
                      ExitCase{"NotRootDisabling", {"--disable-protection"}, consoleUid, 64},
                      ExitCase{"NoArgument", {}, std::nullopt, 64},
                      ExitCase{"TwoArguments", {"HASH", "HASH"}, std::nullopt, 64},
                      ExitCase{"DisablingWithMore", {"--disable-protection", "HASH"}, std::nullopt, 64},
                      ExitCase{"ThirtyNineDigits", {"0123456789abcdef0123456789abcdef0123456"}, std::nullopt, 64},
                      ExitCase{"FortyOneDigits", {"0123456789abcdef0123456789abcdef012345678"}, std::nullopt, 64},
                      ExitCase{"NotHexadecimal", {"0123456789abcdef0123456789abcdef0123456z"}, std::nullopt, 64},
                      // Nothing armed, nothing damaged, no token: pfctl is never run.
                      ExitCase{"DisablingWithoutRecord", {"--disable-protection"}, std::nullopt, 0},
                      ExitCase{"NotRootInstallingRules", {"--install-rules", "/etc/hostname"}, consoleUid, 64},
                      ExitCase{"InstallingRulesFromNoFile", {"--install-rules", "/nonexistent/rules.zip"}, std::nullopt, 1},
                      // Any file but this build's archive is refused by its length or digest.
                      ExitCase{"InstallingRulesOfAnotherFile", {"--install-rules", "/etc/hostname"}, std::nullopt, 1},
                      ExitCase{"InstallingRulesWithMore", {"--install-rules", "/etc/hostname", "HASH"}, std::nullopt, 64}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceProgram, DisablingRemovesAnArmedRecordAndItsRules) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    // The returned client is dropped at the end of this statement, so it is gone before the
    // service is killed. The protection has to outlast both.
    armStrict(service);
    service.kill();
    ASSERT_TRUE(std::filesystem::exists(service.record()));
    // The service is dead by now, so this single run has to find the record and remove the rules
    // by itself.
    auto result = service.runOnce({"--disable-protection"});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_FALSE(std::filesystem::exists(service.record()));
    EXPECT_FALSE(service.tablePresent());
}

// A running service would load the rules again at its next upkeep: the command says so and fails
// instead of reporting a removal that does not last.
TEST(ServiceProgram, DisablingRefusesWhileAServiceRunsAndSaysWhatToDo) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    auto client = armStrict(service);
    auto refused = service.runOnce({"--disable-protection"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.errors.find("pid " + std::to_string(service.pid())), std::string::npos) << refused.errors;
    EXPECT_NE(refused.errors.find("systemctl stop velmor-service.service"), std::string::npos) << refused.errors;
    EXPECT_EQ(std::count(refused.errors.begin(), refused.errors.end(), '\n'), 1) << refused.errors;
    EXPECT_TRUE(std::filesystem::exists(service.record()));
    EXPECT_TRUE(service.tablePresent());

    client.reset();
    service.kill();
    auto removed = service.runOnce({"--disable-protection"});
    EXPECT_EQ(removed.status, 0) << removed.errors;
    EXPECT_FALSE(std::filesystem::exists(service.record()));
    EXPECT_FALSE(service.tablePresent());
    // The next instance finds nothing to arm.
    service.start();
    auto state = service.connect()->perform(readRequest());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state.protection, ProtectionMode::off);
    EXPECT_FALSE(service.tablePresent());
}

// The network is ordered after the service at boot: systemd hears that it is ready only once the
// kill switch of an armed record holds.
TEST(ServiceProgram, TellsSystemdItIsReadyOnlyOnceAnArmedRecordHolds) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    armStrict(service);
    service.kill();
    ASSERT_EQ(service.nft({"delete", "table", "inet", "velmor_pf"}).status, 0);
    ASSERT_TRUE(std::filesystem::exists(service.record()));

    auto path = std::filesystem::path(service.record()).parent_path() / "notify";
    int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    service.addEnvironment("NOTIFY_SOCKET=" + path.string());
    service.start();
    pollfd ready{notify, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "never told systemd it is ready";
    char message[256] = {};
    auto got = ::recv(notify, message, sizeof message - 1, 0);
    ::close(notify);
    ASSERT_GT(got, 0);
    EXPECT_NE(std::string(message, static_cast<std::size_t>(got)).find("READY=1"), std::string::npos);
    EXPECT_TRUE(service.tablePresent()) << "ready before the kill switch held";
}

TEST(ServiceProgram, ServesTheSocketSystemdHandsOver) {
    REQUIRE_ROOT();
    if (!std::filesystem::exists("/usr/bin/systemd-socket-activate")) GTEST_SKIP() << "needs systemd-socket-activate";
    ServiceHarness service;
    service.startActivated();
    // systemd-socket-activate starts the program when the first connection arrives, so connecting
    // here is what sets the service going.
    auto client = service.connect(consoleUid, std::nullopt, service.activationSocket());
    auto state = client->perform(readRequest());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state.mode, Mode::stopped);
    EXPECT_FALSE(std::filesystem::exists(service.socket())) << "an activated service binds no socket of its own";
}

// The application may connect before the service has taken its socket: on a handed-over socket
// that does not pass senders itself, that connection is still admitted and served.
TEST(ServiceProgram, AConnectionMadeBeforeTheServiceStartsIsServed) {
    REQUIRE_ROOT();
    if (!std::filesystem::exists("/usr/bin/systemd-socket-activate")) GTEST_SKIP() << "needs systemd-socket-activate";
    ServiceHarness service;
    std::unique_ptr<testing::ServiceClient> client;
    service.startActivated(false, [&] { client = service.connect(consoleUid, std::nullopt, service.activationSocket()); });
    auto state = client->perform(readRequest());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state.mode, Mode::stopped);
    EXPECT_TRUE(client->perform(readRequest()));
}

// One peer and whether the service must serve it. The console user and the peer's own user are set
// apart, so that they can differ or be absent independently.
struct PeerCase {
    const char* name;
    std::optional<std::uint32_t> console;  // none: no console user
    std::optional<std::uint32_t> uid;      // none: root
    bool otherProgram;
    bool accepted;
};

class ServicePeers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(ServicePeers, AcceptsOnlyTheApplicationOfTheConsoleUser) {
    REQUIRE_ROOT();
    const auto& c = GetParam();
    ServiceHarness service;
    service.setConsoleUser(c.console);
    service.start();
    auto client = service.connect(c.uid, c.otherProgram ? std::optional(service.otherRelay()) : std::nullopt);
    // The raw call is used instead of perform, because the test has to tell no answer from an
    // empty one.
    auto answer = client->call(readRequest(), 10s);
    if (c.accepted) {
        ASSERT_TRUE(answer);
        auto response = Response::decode(*answer);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->state.mode, Mode::stopped);
    } else {
        EXPECT_FALSE(answer) << "a refused peer is closed, not answered";
        EXPECT_TRUE(client->relayEnded(5s));
    }
}

// Root, AnotherUser, AnotherProgram and NoConsoleUser each differ from the accepted case in one
// field, so each shows one rule alone. RootAsConsoleUser has matching users on both sides and is
// still refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServicePeers,
    ::testing::Values(PeerCase{"TheApplicationAsConsoleUser", consoleUid, consoleUid, false, true},
                      PeerCase{"Root", consoleUid, std::nullopt, false, false},
                      PeerCase{"RootAsConsoleUser", 0u, std::nullopt, false, false},
                      PeerCase{"AnotherUser", consoleUid, strangerUid, false, false},
                      PeerCase{"AnotherProgram", consoleUid, consoleUid, true, false},
                      PeerCase{"NoConsoleUser", std::nullopt, consoleUid, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every message must come from the same process running the same, unchanged file.
TEST(ServiceProgram, AChangedProgramFileEndsTheConnectionAtItsNextMessage) {
    REQUIRE_ROOT();
    ServiceHarness service;
    auto client = startBound(service);
    ASSERT_TRUE(client);
    // Any change to the file moves its change time, as a rewrite would.
    std::filesystem::permissions(service.relay(), std::filesystem::perms(0755));
    std::filesystem::last_write_time(service.relay(), std::filesystem::file_time_type::clock::now());
    auto answer = client->call(readRequest(), 10s);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    EXPECT_TRUE(client->relayEnded(5s));
}

TEST(ServiceProgram, OneClientIsBoundUntilItEnds) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    auto first = service.connect();
    auto second = service.connect();
    ASSERT_TRUE(first->perform(readRequest()));
    // Accepted, but refused call by call while the first is bound.
    auto refused = second->call(readRequest());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->empty());
    // The refused call must not have cost the first client its place.
    EXPECT_TRUE(first->perform(readRequest()));
    first->end();
    // Retried because the service learns of the first client's end in its own time. The second
    // uses the connection it already had, so being refused earlier does not shut it out.
    EXPECT_TRUE(eventually([&] { return second->perform(readRequest()).has_value(); }, 5s));
}

TEST(ServiceProgram, AClientThatEndsStopsTheTunnelAndLeavesProtectionArmed) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    auto client = armStrict(service);
    client->end();
    // Waits until the old connection is really over, so the next client is not merely refused for
    // coming too early.
    ASSERT_TRUE(client->relayEnded(5s));
    auto next = service.connect();
    std::optional<Response> state;
    ASSERT_TRUE(eventually([&] { return (state = next->perform(readRequest())).has_value(); }, 5s));
    EXPECT_EQ(state->state.mode, Mode::stopped);
    // The new client never asked for protection, so strict here is what the service kept.
    EXPECT_EQ(state->state.protection, ProtectionMode::strict);
    EXPECT_TRUE(service.tablePresent());
    EXPECT_TRUE(std::filesystem::exists(service.record()));
}

TEST(ServiceProgram, AClientThatEndsTakesItsTunnelWithIt) {
    REQUIRE_ROOT();
    ServiceHarness service;
    // The probe has to be answering before a connection is applied, since a tunnel counts as
    // connected only once it has been proved.
    service.serveProbe();
    service.start();
    ASSERT_TRUE(service.home().ping("192.168.77.1"));
    auto client = service.connect();
    auto state = client->perform(readRequest());
    ASSERT_TRUE(state);
    auto connected = client->perform(applyRequest(state->state.revision));
    ASSERT_TRUE(connected);
    ASSERT_FALSE(connected->error) << message(*connected->error);
    EXPECT_EQ(connected->state.mode, Mode::vpn);
    EXPECT_EQ(service.singBoxes().size(), 1u);
    client->end();
    // Nobody sends a stop request. The end of the connection alone has to bring the engine down,
    // and that takes a moment.
    EXPECT_TRUE(eventually([&] { return service.singBoxes().empty(); }, 10s));
    auto next = service.connect();
    std::optional<Response> after;
    ASSERT_TRUE(eventually([&] { return (after = next->perform(readRequest())).has_value(); }, 5s));
    EXPECT_EQ(after->state.mode, Mode::stopped);
}

TEST(ServiceProgram, AConsoleUserChangeDropsTheClientAtTheNextTick) {
    REQUIRE_ROOT();
    ServiceHarness service;
    auto client = startBound(service);
    ASSERT_TRUE(client);
    service.setConsoleUser(strangerUid);
    // Refused at once on the queue; ended by the next upkeep.
    auto refused = client->call(readRequest());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->empty());
    EXPECT_TRUE(client->relayEnded(7s));
}

// Makes a header on its own, so a case can announce a length that does not match the bytes that
// follow.
std::string header(std::uint64_t call, std::uint32_t length) {
    auto bytes = controlframe::encodeHeader(call, length);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// One malformed input and the reaction it must get. Being answered and being closed are separate:
// NotJson is answered with an empty frame and stays connected, while OverlongLength is answered
// and then closed.
struct BadInputCase {
    const char* name;
    std::string bytes;
    bool closeAfterSending;  // the sender ends its side once the bytes are out
    bool answeredEmpty;      // an empty answer with the frame's call id comes first
    bool connectionEnds;
};

// The call id the bytes' first header carries.
std::uint64_t callOf(const std::string& bytes) {
    controlframe::Header header{};
    // Copies a whole header, so the bytes must be at least that long. TruncatedHeader has only
    // five, but it is marked as unanswered and never gets here.
    std::copy_n(bytes.begin(), header.size(), header.begin());
    return controlframe::decodeHeader(header).call;
}

class ServiceBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(ServiceBadInput, IsRefusedWhileTheClientIsStillServed) {
    REQUIRE_ROOT();
    const auto& c = GetParam();
    ServiceHarness service;
    auto client = startBound(service);
    ASSERT_TRUE(client);
    auto sender = service.connect();
    ASSERT_TRUE(sender->sendBytes(c.bytes));
    if (c.closeAfterSending) sender->end();
    if (!c.closeAfterSending) {
        auto answer = sender->receive(10s);
        if (c.answeredEmpty) {
            ASSERT_EQ(answer.outcome, Outcome::frame);
            EXPECT_EQ(answer.frame.call, callOf(c.bytes));
            EXPECT_TRUE(answer.frame.payload.empty());
            answer = sender->receive(c.connectionEnds ? 10s : 300ms);
        }
        EXPECT_EQ(answer.outcome, c.connectionEnds ? Outcome::closed : Outcome::timeout);
    }
    EXPECT_EQ(sender->relayEnded(c.connectionEnds || c.closeAfterSending ? 5s : 0ms),
              c.connectionEnds || c.closeAfterSending);
    EXPECT_TRUE(client->perform(readRequest()));
}

// TruncatedFrame announces 40 bytes and sends 10. In CommandOverItsLimit the text before the
// spaces has 34 characters and the closing brace is one more, which is the 35 taken off; the
// request is then 131,073 bytes, one more than 131,072. It is refused as a command, but its frame
// is still acceptable, so the connection stays open.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceBadInput,
    ::testing::Values(
        BadInputCase{"OverlongLength", header(7, controlframe::maxRequest + 1), false, true, true},
        BadInputCase{"LargestLength", header(7, 0xFFFFFFFFu) + "{}", false, true, true},
        BadInputCase{"TruncatedFrame", header(7, 40) + "{\"action\":", true, false, true},
        BadInputCase{"TruncatedHeader", header(7, 40).substr(0, 5), true, false, true},
        // "GET " read as a length is over a gigabyte.
        BadInputCase{"Garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, true, true},
        BadInputCase{"UndecodableRequest", controlframe::encode({7, "{\"action\":{}}"}), false, true, false},
        BadInputCase{"NotJson", controlframe::encode({7, "hello"}), false, true, false},
        BadInputCase{"CommandOverItsLimit",
                     controlframe::encode(
                         {7, "{\"action\":{\"read\":{}},\"revision\":0" + std::string(131'073 - 35, ' ') + "}"}),
                     false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceProgram, AnUndecodableFirstRequestBindsNobody) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    auto first = service.connect();
    auto answer = first->call(Request{Action{Action::Read{}}, 0}, 10s);
    ASSERT_TRUE(answer);
    auto garbage = service.connect();
    // Well-formed JSON in a proper frame, but the action is a string where an object belongs, so
    // it fails only in decoding.
    ASSERT_TRUE(garbage->send({1, "{\"action\":\"nothing\"}"}));
    auto refused = garbage->receive(10s);
    ASSERT_EQ(refused.outcome, Outcome::frame);
    EXPECT_TRUE(refused.frame.payload.empty());
    // The first connection is the client; the garbage one never was.
    first->end();
    // The same connection is used again. Its bad start does not bar it from becoming the client
    // once the place is free.
    EXPECT_TRUE(eventually([&] { return garbage->perform(readRequest()).has_value(); }, 5s));
}

TEST(ServiceProgram, ManyConnectionsAtOnceLeaveTheClientItsAnswers) {
    REQUIRE_ROOT();
    ServiceHarness service;
    auto client = startBound(service);
    ASSERT_TRUE(client);
    auto idle = service.openDescriptors();

    constexpr int crowd = 80;
    std::vector<std::unique_ptr<testing::ServiceClient>> others;
    for (int i = 0; i < crowd; ++i) others.push_back(service.connect());
    std::atomic<int> sent{0};
    std::thread flood([&] {
        for (auto& other : others)
            if (other->send({1, readRequest().encode()})) ++sent;
    });
    auto begun = std::chrono::steady_clock::now();
    int answered = 0;
    for (int i = 0; i < 20; ++i)
        if (client->perform(readRequest())) ++answered;
    flood.join();
    EXPECT_EQ(answered, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
    // Every other connection is refused call by call or closed past the connection limit.
    for (auto& other : others) {
        auto answer = other->receive(10s);
        if (answer.outcome == Outcome::frame) {
            EXPECT_TRUE(answer.frame.payload.empty());
        } else {
            // Closed; a reset when the relay went with bytes of ours still unread.
            EXPECT_TRUE(answer.outcome == Outcome::closed || answer.outcome == Outcome::failed);
        }
    }
    // An open connection holds its socket, the peer's pidfd and its /proc folder.
    EXPECT_LE(service.openDescriptors(), idle + 3 * ControlListener::maxConnections + 4);
    others.clear();
    EXPECT_TRUE(eventually([&] { return service.openDescriptors() <= idle + 2; }, 10s)) << service.openDescriptors();
    EXPECT_TRUE(client->perform(readRequest()));
}

// The legitimate client keeps being answered, each call within a few seconds.
void expectServed(testing::ServiceClient& client, int calls = 3) {
    for (int i = 0; i < calls; ++i) {
        auto begun = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.perform(readRequest()));
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    }
}

// A refused attacker gets no answer: its connection is closed.
void expectRefused(testing::ServiceClient& attacker) {
    auto answer = attacker.call(readRequest(), 10s);
    EXPECT_FALSE(answer) << "answered: " << (answer ? *answer : std::string());
}

// The descriptor of the relay's connection to the service (its one socket beyond descriptor 2).
int connectionDescriptor(pid_t relay) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(relay) + "/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (fd > 2 && target.rfind("socket:", 0) == 0) return fd;
    }
    return -1;
}

struct TakeCase {
    const char* name;
    bool asUser;  // else taken by root and then used as the console user
};

class ServiceTakenSocket : public ::testing::TestWithParam<TakeCase> {};

// The bound application's socket, taken by another process: that process is never answered,
// whoever took it, and a process of the user cannot take it at all.
TEST_P(ServiceTakenSocket, IsNeverAnsweredForItsTaker) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    auto application = service.connect();
    ASSERT_TRUE(application->perform(readRequest()));
    int fd = connectionDescriptor(application->pid());
    ASSERT_GT(fd, 2);
    std::vector<std::string> command{VELMOR_CONTROL_ATTACKER, "take", std::to_string(application->pid()),
                                     std::to_string(fd), std::to_string(consoleUid)};
    if (GetParam().asUser) command.push_back("user");
    auto attacker = service.connectThrough(command);
    attacker->assumeGreeted();
    expectRefused(*attacker);
    application->end();
    auto client = service.connect();
    ASSERT_TRUE(eventually([&] { return client->perform(readRequest()).has_value(); }, 10s));
    expectServed(*client);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceTakenSocket,
                         ::testing::Values(TakeCase{"ByTheConsoleUser", true}, TakeCase{"ByRootForTheUser", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection made before its process became the genuine client (an exec while the service was
// held up): the child that kept it is never answered.
TEST(ServiceProgram, AConnectionKeptByAChildAcrossAnExecIsNeverAnsweredForTheChild) {
    REQUIRE_ROOT();
    ServiceHarness service;
    auto client = startBound(service);
    ASSERT_TRUE(client);
    service.pause();
    auto attacker = service.connectThrough({VELMOR_CONTROL_ATTACKER, "fork", service.socket().string(),
                                            service.relay().string(), std::to_string(consoleUid)});
    auto relay = std::filesystem::canonical(service.relay());
    bool execed = eventually(
        [&] {
            std::error_code error;
            return std::filesystem::read_symlink("/proc/" + std::to_string(attacker->pid()) + "/exe", error) == relay;
        },
        5s);
    service.resume();
    ASSERT_TRUE(execed);
    expectRefused(*attacker);
    expectServed(*client);
}

// Bytes the process wrote before it exec'd the genuine client (while the service was held up, so
// that its check sees the genuine program): they came before the greeting, so that connection is
// refused, and the client's own connection is served.
TEST(ServiceProgram, BytesWrittenBeforeAnExecOfTheClientAreNeverPerformed) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    std::string hex;
    for (unsigned char c : controlframe::encode({5, readRequest().encode()})) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    service.pause();
    auto client = service.connectThrough({VELMOR_CONTROL_ATTACKER, "write", service.socket().string(),
                                          service.relay().string(), std::to_string(consoleUid), hex});
    auto relay = std::filesystem::canonical(service.relay());
    bool execed = eventually(
        [&] {
            std::error_code error;
            return std::filesystem::read_symlink("/proc/" + std::to_string(client->pid()) + "/exe", error) == relay;
        },
        5s);
    std::this_thread::sleep_for(200ms);
    service.resume();
    ASSERT_TRUE(execed);
    // Had the written read been performed, that connection would be the bound client now.
    expectServed(*client);
}

struct CodeCase {
    const char* name;
    bool ownedByTheUser;  // the preloaded library; else root's
    bool accepted;
};

class ServicePreloadedCode : public ::testing::TestWithParam<CodeCase> {};

// The genuine program with a library of the user's own preloaded is refused; one that root
// installed is code like the system's own.
TEST_P(ServicePreloadedCode, IsAdmittedOnlyFromRootsFiles) {
    REQUIRE_ROOT();
    ServiceHarness service;
    auto client = startBound(service);
    ASSERT_TRUE(client);
    auto library = service.root() / "client" / "libpreload.so";
    std::filesystem::copy_file(VELMOR_TEST_PRELOAD, library);
    std::filesystem::permissions(library, std::filesystem::perms(0755));
    if (GetParam().ownedByTheUser) {
        ASSERT_EQ(::chown(library.c_str(), consoleUid, consoleUid), 0);
    }
    auto other = service.connectThrough(
        {service.relay().string(), service.socket().string(), std::to_string(consoleUid)},
        // The sanitizers' runtime would otherwise refuse to run after a preloaded library.
        std::vector<std::string>{"PATH=/usr/bin:/bin", "LD_PRELOAD=" + library.string(),
                                 "ASAN_OPTIONS=verify_asan_link_order=0"});
    if (GetParam().accepted) {
        auto answer = other->call(readRequest(), 10s);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->empty()) << "refused call by call while the first client is bound";
    } else {
        expectRefused(*other);
    }
    expectServed(*client);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServicePreloadedCode,
                         ::testing::Values(CodeCase{"UsersOwnLibrary", true, false},
                                           CodeCase{"LibraryRootInstalled", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceProgram, TheGenuineProgramUnderATracerIsRefused) {
    REQUIRE_ROOT();
    ServiceHarness service;
    auto client = startBound(service);
    ASSERT_TRUE(client);
    auto traced = service.connectThrough({VELMOR_CONTROL_ATTACKER, "trace", service.socket().string(),
                                          service.relay().string(), std::to_string(consoleUid)});
    expectRefused(*traced);
    expectServed(*client);
}

struct LargeProgramCase {
    const char* name;
    bool ownedByTheUser;
};

class ServiceLargeProgram : public ::testing::TestWithParam<LargeProgramCase> {};

// A 64 GiB sparse executable is refused at once and holds up nobody: only a root-owned program
// of bounded size is ever hashed.
TEST_P(ServiceLargeProgram, IsRefusedAtOnceWhileTheClientIsServed) {
    REQUIRE_ROOT();
    ServiceHarness service;
    auto client = startBound(service);
    ASSERT_TRUE(client);
    auto huge = service.root() / "client" / "huge-relay";
    std::filesystem::copy_file(service.relay(), huge);
    std::filesystem::resize_file(huge, std::uintmax_t{64} << 30);
    std::filesystem::permissions(huge, std::filesystem::perms(0755));
    if (GetParam().ownedByTheUser) {
        ASSERT_EQ(::chown(huge.c_str(), consoleUid, consoleUid), 0);
    }
    std::vector<std::unique_ptr<testing::ServiceClient>> attackers;
    for (int i = 0; i < 4; ++i) attackers.push_back(service.connect(consoleUid, huge));
    expectServed(*client);
    auto begun = std::chrono::steady_clock::now();
    for (auto& attacker : attackers) expectRefused(*attacker);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    std::filesystem::remove(huge);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceLargeProgram,
                         ::testing::Values(LargeProgramCase{"RootOwned", false}, LargeProgramCase{"UserOwned", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every slot held by a genuine client that began a frame and sent no more: a newcomer still gets
// a place, and the holders are closed once their frames are overdue.
TEST(ServiceProgram, HeldSlotsNeitherLockTheApplicationOutNorStay) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    std::vector<std::unique_ptr<testing::ServiceClient>> holders;
    for (std::size_t i = 0; i < ControlListener::maxConnections; ++i) {
        holders.push_back(service.connect());
        ASSERT_TRUE(holders.back()->sendBytes(header(7, 40).substr(0, 2)));
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(500ms);
    auto begun = std::chrono::steady_clock::now();
    auto application = service.connect();
    ASSERT_TRUE(eventually([&] { return application->perform(readRequest()).has_value(); }, 5s));
    expectServed(*application);
    // A second hold of a freed place changes nothing for the bound application.
    auto again = service.connect();
    ASSERT_TRUE(again->sendBytes(header(7, 40).substr(0, 2)));
    expectServed(*application);
    auto overdue = begun + ControlListener::frameDeadline + 5s;
    for (auto& holder : holders) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(overdue - std::chrono::steady_clock::now());
        EXPECT_TRUE(holder->relayEnded(std::max(left, 0ms)));
    }
    EXPECT_TRUE(again->relayEnded(ControlListener::frameDeadline + 5s));
    expectServed(*application);
}

// Frames announced at the largest length with one byte sent: the service holds what came, not
// what was announced, and closes them when they are overdue.
TEST(ServiceProgram, AnnouncedFramesCostOnlyTheBytesThatCame) {
    REQUIRE_ROOT();
    ServiceHarness service;
    auto client = startBound(service);
    ASSERT_TRUE(client);
    auto before = service.residentKilobytes();
    std::vector<std::unique_ptr<testing::ServiceClient>> announcers;
    for (std::size_t i = 0; i + 1 < ControlListener::maxConnections; ++i) {
        announcers.push_back(service.connect());
        ASSERT_TRUE(announcers.back()->sendBytes(header(9, controlframe::maxRequest) + "{"));
    }
    std::this_thread::sleep_for(1s);
    expectServed(*client);
    // Before, each announced frame was allocated whole: 31 of them, some 690 MB.
    EXPECT_LT(service.peakKilobytes(), before + 32 * 1024) << "resident before: " << before << " kB";
    for (auto& announcer : announcers) EXPECT_TRUE(announcer->relayEnded(ControlListener::frameDeadline + 5s));
    expectServed(*client);
}

// A client that sends small frames and never reads what it is answered: the service stops reading
// it, then closes it; nothing piles up.
TEST(ServiceProgram, AClientThatNeverReadsIsClosedAndNothingPilesUp) {
    REQUIRE_ROOT();
    ServiceHarness service;
    auto client = startBound(service);
    ASSERT_TRUE(client);
    auto before = service.residentKilobytes();
    auto flooder = service.connect();
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread flood([&] {
        while (!stop && flooder->send({3, readRequest().encode()})) ++frames;
    });
    std::this_thread::sleep_for(2s);
    expectServed(*client);
    EXPECT_TRUE(flooder->relayEnded(ControlListener::writeDeadline + 10s)) << frames << " frames sent";
    stop = true;
    flood.join();
    EXPECT_LT(service.peakKilobytes(), before + 16 * 1024) << "resident before: " << before << " kB";
    expectServed(*client);
}

TEST(ServiceProgram, AFlushedRulesetIsRepairedOnTheChangeNotice) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    auto client = armStrict(service);
    // With no client left, no request can prompt the repair; the service has to notice the flush
    // by itself.
    client->end();
    ASSERT_TRUE(client->relayEnded(5s));
    // Flush one second after a tick, so that the next tick is four seconds away.
    auto phase = (std::chrono::steady_clock::now() - service.started()) % 5s;
    // If the service started 7.3 s ago, the phase is 2.3 s and the wait 3.7 s, which ends at 11 s,
    // one second after the tick at 10 s. The second remainder shortens the wait when the phase is
    // under a second: at 0.4 s it is 0.6 s, not 5.6 s.
    std::this_thread::sleep_for((6s - phase) % 5s);
    auto flushed = std::chrono::steady_clock::now();
    ASSERT_EQ(service.nft({"flush", "ruleset"}).status, 0);
    // Three seconds end before the next tick, four seconds away, so a repair within them can only
    // come from the change notice.
    ASSERT_TRUE(eventually([&] { return service.tablePresent(); }, 3s)) << "not repaired before the next tick";
    EXPECT_LT(std::chrono::steady_clock::now() - flushed, 3500ms);
}

std::size_t pfctlRuns(const ServiceHarness& service) {
    std::ifstream in(service.pfctlLog());
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
}

// The service's own ruleset changes are notices too; they must not feed on themselves.
TEST(ServiceProgram, AnArmedIdleServiceSettles) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    armStrict(service)->end();
    std::this_thread::sleep_for(1s);
    auto before = pfctlRuns(service);
    std::this_thread::sleep_for(10s);
    // Two ticks at most, each a handful of pfctl runs.
    EXPECT_LE(pfctlRuns(service) - before, 20u);
}

// A burst of kernel notices (here a hundred addresses in one batch) is one upkeep, or a few when
// notices keep coming while one runs, never one upkeep a notice.
TEST(ServiceProgram, ABurstOfNoticesFoldsIntoFewUpkeeps) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    armStrict(service)->end();
    std::this_thread::sleep_for(1s);
    auto phase = (std::chrono::steady_clock::now() - service.started()) % 5s;
    std::this_thread::sleep_for((6s - phase) % 5s);
    auto before = pfctlRuns(service);
    std::string batch;
    for (int i = 1; i <= 100; ++i) batch += "address add 10.1." + std::to_string(i) + ".1/32 dev lo\n";
    auto file = service.root() / "burst.batch";
    std::ofstream(file) << batch;
    service.home().ip({"-batch", file.string()});
    std::this_thread::sleep_for(2s);
    EXPECT_LE(pfctlRuns(service) - before, 20u) << "the burst ran an upkeep for each notice";
}

// With strict protection armed and nothing changing, an upkeep reuses what the last one read and
// verified: ticks and the client's reads start no pfctl. Each kind of change is still caught at
// once: the next read or tick after it reads and verifies again.
struct ChangeAtRest {
    std::string name;
    std::function<void(ServiceHarness&)> change;
    // Whether the change shows, asked of the service through the client.
    std::function<bool(ServiceHarness&, testing::ServiceClient&)> seen;
};
void PrintTo(const ChangeAtRest& c, std::ostream* os) { *os << c.name; }

class ServiceAtRest : public ::testing::TestWithParam<ChangeAtRest> {};

TEST_P(ServiceAtRest, ReadsNothingUntilAChangeAndThenCatchesIt) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    auto client = armStrict(service);
    // The arm's own notices make one more upkeep verify; after that the service rests.
    std::this_thread::sleep_for(6s);
    auto before = pfctlRuns(service);
    auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < 11s) {
        ASSERT_TRUE(client->perform(readRequest()));
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(pfctlRuns(service), before) << "an upkeep at rest ran pfctl";
    GetParam().change(service);
    auto changed = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return GetParam().seen(service, *client); }, 5s)) << "not caught within a tick";
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 5s);
    EXPECT_GT(pfctlRuns(service), before);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ServiceAtRest,
    ::testing::Values(
        ChangeAtRest{"NewDefaultRoute",
                     [](ServiceHarness& service) {
                         service.home().addVeth("en1", service.router(), "r1");
                         service.home().addAddress("en1", "192.168.78.2/24");
                         service.router().addAddress("r1", "192.168.78.1/24");
                         service.home().ip("route replace default via 192.168.78.1 dev en1");
                     },
                     [](ServiceHarness&, testing::ServiceClient& client) {
                         auto state = client.perform(readRequest());
                         return state && state->state.uplink && state->state.uplink->device == "en1" &&
                                state->state.uplink->router == "192.168.78.1";
                     }},
        // An office network's search domain: the resolver's file replaced by a rename.
        ChangeAtRest{"ResolverDomain",
                     [](ServiceHarness& service) {
                         auto conf = service.root() / "etc" / "resolv.conf";
                         std::ofstream(conf.string() + ".new") << "search corp.example\nnameserver 192.168.77.1\n";
                         std::filesystem::rename(conf.string() + ".new", conf);
                     },
                     [](ServiceHarness&, testing::ServiceClient& client) {
                         auto state = client.perform(readRequest());
                         return state && state->state.work == Work::office;
                     }},
        ChangeAtRest{"FlushedRuleset",
                     [](ServiceHarness& service) { ASSERT_EQ(service.nft({"flush", "ruleset"}).status, 0); },
                     [](ServiceHarness& service, testing::ServiceClient&) { return service.tablePresent(); }}));

// A burst of notices larger than the watch's socket can hold: the notices lost in it (the new
// default route among them) still make the next upkeep read everything.
TEST(ServiceProgram, ALostNoticeFallsBackToTheFullUpkeep) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    auto client = armStrict(service);
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(client->perform(readRequest()));
    // Far more notices than a megabyte of socket buffer holds, the route change last; the
    // service's queue is held busy meanwhile by nothing but the burst itself.
    std::string batch;
    for (int i = 0; i < 12000; ++i)
        batch += "address add 10." + std::to_string(20 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                 std::to_string(i % 256) + "/32 dev lo\n";
    service.home().addVeth("en1", service.router(), "r1");
    service.router().addAddress("r1", "192.168.78.1/24");
    batch += "address add 192.168.78.2/24 dev en1\nroute replace default via 192.168.78.1 dev en1\n";
    auto file = service.root() / "burst.batch";
    std::ofstream(file) << batch;
    service.home().ip({"-batch", file.string()});
    EXPECT_TRUE(eventually(
        [&] {
            auto state = client->perform(readRequest());
            return state && state->state.uplink && state->state.uplink->device == "en1";
        },
        5s));
}

TEST(ServiceProgram, AfterSigkillTheRulesStayAndARestartEnforcesThemAtOnce) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    armStrict(service);
    service.kill();
    EXPECT_TRUE(service.tablePresent()) << "the kill switch must not open when the service dies";
    // Removed by hand after the check above, so that finding it again proves the restarted service
    // put it there.
    ASSERT_EQ(service.nft({"delete", "table", "inet", std::string(pf::tableName)}).status, 0);
    service.start();
    // The first tick, with no client connected, installs the restored policy.
    EXPECT_TRUE(eventually([&] { return service.tablePresent(); }, 3s));
    auto client = service.connect();
    auto state = client->perform(readRequest());
    ASSERT_TRUE(state);
    // This client has sent nothing but a read, so the strict mode comes from what the service
    // restored at its start.
    EXPECT_EQ(state->state.protection, ProtectionMode::strict);
    EXPECT_FALSE(state->state.protectionFailed);
}

TEST(ServiceProgram, ANewInterfaceOfAnyNameIsHeldBeforeItComesUp) {
    REQUIRE_ROOT();
    ServiceHarness service;
    service.start();
    armStrict(service);
    // Made down, as a phone's tethering or a modem appears, and never brought up here.
    service.home().ip("link add usb0 type veth peer name usb0peer");
    auto held = [&] {
        auto listed = service.nft({"list", "table", "netdev", std::string(pf::tableName)});
        return listed.status == 0 && listed.output.find("usb0") != std::string::npos &&
               listed.output.find("usb0peer") != std::string::npos;
    };
    EXPECT_TRUE(eventually(held, 3s)) << "not held on the change notice";
    auto link = service.home().run({"/usr/sbin/ip", "-o", "link", "show", "usb0"});
    EXPECT_NE(link.output.find("state DOWN"), std::string::npos) << link.output;
}

// A kill of the service held at one step of a change, by the seam of the test's pfctl, and what
// the restarted service must then report and enforce alike.
struct KillStep {
    std::string name;
    bool disarm;          // the change is a disarm of strict protection (else an arm from off)
    std::string pattern;  // of the pfctl run the kill comes after; A for the anchor
    ProtectionMode after;
};

void PrintTo(const KillStep& s, std::ostream* os) { *os << s.name; }

class KilledChange : public ::testing::TestWithParam<KillStep> {};

// Whether a TCP connection from the home namespace reaches the listener beyond the router.
bool reachesTheOutside(const ServiceHarness& service) {
    return service.home().within([] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8080);
        ::inet_pton(AF_INET, "203.0.113.50", &to.sin_addr);
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        bool reached = false;
        if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            reached = ::poll(&p, 1, 500) == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        ::close(s);
        return reached;
    });
}

// The enable references in the stand-in's state.
std::size_t references(const ServiceHarness& service) {
    std::ifstream in(service.root() / "pfctl-state");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return 0;
    return json::Object(json::parse(text)).strings("tokens").size();
}

// Both tables of the anchor, or neither.
std::optional<bool> tables(const ServiceHarness& service) {
    bool inet = service.tablePresent();
    bool netdev = service.nft({"list", "table", "netdev", std::string(pf::tableName)}).status == 0;
    if (inet != netdev) return std::nullopt;
    return inet;
}

TEST_P(KilledChange, LeavesWhatTheRestartedServiceReportsEnforced) {
    REQUIRE_ROOT();
    const auto& step = GetParam();
    ServiceHarness service;
    service.router().addAddress("r0", "203.0.113.50/24");
    int listener = service.router().within([] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(8080);
        ::inet_pton(AF_INET, "203.0.113.50", &at.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(s, 64) != 0)
            throw std::runtime_error("no listener beyond the router");
        return s;
    });
    service.start();
    ASSERT_TRUE(reachesTheOutside(service));
    std::unique_ptr<testing::ServiceClient> client;
    if (step.disarm)
        client = armStrict(service);
    else
        client = service.connect();
    auto state = client->perform(readRequest());
    ASSERT_TRUE(state);

    std::string pattern = step.pattern;
    if (auto at = pattern.find('A'); at != std::string::npos) pattern.replace(at, 1, PacketFilter::anchor);
    std::ofstream(service.pfctlHold()) << pattern;
    Request change = step.disarm ? Request{Action{Action::Protect{std::nullopt}}, state->state.revision}
                                 : testing::strictRequest(state->state.revision);
    auto answer = std::async(std::launch::async, [&] { return client->call(change, 30s); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(service.pfctlHeld()); }, 10s)) << "never held";
    service.kill();
    std::ifstream held(service.pfctlHeld());
    pid_t pid = 0;
    held >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);
    answer.wait();

    service.start();
    // The restarted service settles at its first tick; from then on everything says one thing.
    auto agrees = [&] {
        auto reader = service.connect();
        auto now = reader->perform(readRequest());
        if (!now || now->state.protectionFailed) return false;
        bool armed = now->state.protection != ProtectionMode::off;
        return now->state.protection == step.after && tables(service) == armed &&
               std::filesystem::exists(service.record()) == armed && references(service) == (armed ? 1u : 0u);
    };
    EXPECT_TRUE(eventually(agrees, 10s));
    EXPECT_EQ(reachesTheOutside(service), step.after == ProtectionMode::off);
    for (const auto& entry : std::filesystem::directory_iterator(service.root() / "state"))
        EXPECT_TRUE(entry.path().filename() == "protection" || entry.path().filename() == "pf-token") << entry.path();
    ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledChange,
    ::testing::Values(KillStep{"ArmAfterTheDryRun", false, "-n -a A -f -", ProtectionMode::strict},
                      KillStep{"ArmAfterTakingTheReference", false, "-E", ProtectionMode::strict},
                      KillStep{"ArmAfterTheLoad", false, "-a A -f -", ProtectionMode::strict},
                      KillStep{"DisarmAfterTheFlush", true, "-a A -F rules", ProtectionMode::off},
                      KillStep{"DisarmAfterTheRelease", true, "-X *", ProtectionMode::off}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmor
