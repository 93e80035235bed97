/*
 * Runs a real Link against socket servers in a temporary folder and checks what callers see:
 * replies, connection serials, and whether a connection is still held. The fixture points the
 * platform table at that folder before a test makes its link, and the servers are scripted to
 * answer late, badly or not at all. Replies arrive through the event loop, so the tests pump it
 * with processUntil and processFor instead of blocking. Many checks rest on time windows, so a
 * limit, a server delay and the bounds around them have to be changed together.
 */
#include "Platform/Link.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "TestSupport/ControlServer.h"
#include "TestSupport/ModelFakes.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::ControlServer;
using testing::processFor;
using testing::processUntil;

// The offset ties a reply to its request: revision 1 must come back as 101, so a reply handed to
// the wrong call shows.
Response answerFor(const Request& request) {
    Response response;
    response.state.revision = request.revision + 100;
    return response;
}

Link::Options within(std::chrono::milliseconds limit) {
    Link::Options options;
    options.limit = limit;
    return options;
}

// The service's socket in a fresh folder that only root can write (the test runs as root).
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::runningAsRoot()) GTEST_SKIP() << "the service end must be root";
        ::chmod(dir.path().c_str(), 0755);
        Platform table = platform();
        table.serviceSocketDir = dir.path().string();
        table.serviceSocket = dir.file("control");
        // Installed before the test body makes its Link, because the link copies the socket path
        // in its constructor. As the later member, the override is also destroyed before the
        // folder.
        override_.emplace(std::move(table));
    }

    // Sends and waits for the answer.
    std::optional<LinkReply> call(Link& link, std::uint64_t revision = 1) {
        // The outer optional tells whether the callback ran, the inner one whether it brought a
        // reply. A failed call therefore ends the wait at once, and only a callback that never
        // came runs into the 10 s.
        std::optional<std::optional<LinkReply>> outcome;
        link.send(Request{Action{Action::Read{}}, revision}, [&](std::optional<LinkReply> reply) { outcome = reply; });
        EXPECT_TRUE(processUntil([&] { return outcome.has_value(); }, 10s));
        return outcome.value_or(std::nullopt);
    }

    testing::TempDir dir;
    std::optional<PlatformOverride> override_;
};

struct GreetingCase {
    const char* name;
    std::chrono::milliseconds greetingAfter;
    bool answered;  // within the link's limit of one second
};

class LinkGreeting : public LinkTest, public ::testing::WithParamInterface<GreetingCase> {};

// The service refuses a connection whose client wrote before its greeting.
TEST_P(LinkGreeting, WritesNothingBeforeTheServiceGreets) {
    ControlServer server(dir.file("control"), [](const Request& r) { return ControlServer::reply(answerFor(r)); });
    server.greetAfter(GetParam().greetingAfter);
    Link link(within(1s));
    EXPECT_EQ(call(link).has_value(), GetParam().answered);
    EXPECT_EQ(server.writtenBeforeGreeting(), 0);
}

// Against the limit of 1 s, a greeting at 300 ms leaves about 700 ms for the call, while one at
// 1500 ms comes after write() has given up, so no frame goes out.
INSTANTIATE_TEST_SUITE_P(Cases, LinkGreeting,
                         ::testing::Values(GreetingCase{"GreetedAfterAWhile", 300ms, true},
                                           GreetingCase{"NotGreetedInTime", 1500ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, AnswersComeBackOverOneKeptConnection) {
    ControlServer server(dir.file("control"), [](const Request& r) { return ControlServer::reply(answerFor(r)); });
    Link link;
    auto first = call(link, 1);
    auto second = call(link, 2);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->response.state.revision, 101u);
    EXPECT_EQ(second->response.state.revision, 102u);
    // Equal serials show that the second call reused the connection; the server's own count
    // confirms it from the other end.
    EXPECT_EQ(first->connection, second->connection);
    EXPECT_EQ(link.opened(), 1u);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(link.connected());
}

struct BadAnswerRow {
    std::string name;
    std::string payload;
};

class LinkBadAnswer : public LinkTest, public ::testing::WithParamInterface<BadAnswerRow> {};

// The link lets go of a connection before it queues the failure, so connected() is already false
// when call() returns. The next call then opens connection 2 and succeeds, which shows that the
// failure is not remembered.
TEST_P(LinkBadAnswer, FailsTheCallAndDropsTheConnection) {
    std::atomic<bool> bad{true};
    ControlServer server(dir.file("control"), [&](const Request& r) {
        return bad ? ControlServer::Answer{GetParam().payload} : ControlServer::reply(answerFor(r));
    });
    Link link;
    EXPECT_FALSE(call(link));
    EXPECT_FALSE(link.connected());
    bad = false;
    auto next = call(link);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->connection, 2u);
    EXPECT_EQ(server.connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Answers, LinkBadAnswer,
                         ::testing::Values(BadAnswerRow{"Refusal", ""}, BadAnswerRow{"NotJson", "not a response"},
                                           BadAnswerRow{"NotAResponse", R"({"error":"nothing"})"}),
                         [](const auto& info) { return info.param.name; });

// The limit is 150 ms and the answer comes at 600 ms, so an end before 550 ms can only come from
// the deadline. Pumping 700 ms more passes the time of the late answer, and the count must stay at
// 1.
TEST_F(LinkTest, ACallWithoutAnAnswerEndsAtTheLimitAndALateAnswerIsIgnored) {
    ControlServer server(dir.file("control"), [](const Request& r) { return ControlServer::reply(answerFor(r), 600ms); });
    Link link(within(150ms));
    int answers = 0;
    std::optional<LinkReply> outcome;
    auto sent = std::chrono::steady_clock::now();
    link.send(Request{Action{Action::Read{}}, 1}, [&](std::optional<LinkReply> reply) {
        ++answers;
        outcome = reply;
    });
    ASSERT_TRUE(processUntil([&] { return answers > 0; }));
    auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 550ms);
    EXPECT_FALSE(outcome);
    EXPECT_FALSE(link.connected());
    processFor(700ms);
    EXPECT_EQ(answers, 1);
}

TEST_F(LinkTest, AServerThatNeverAnswersFailsEveryCallPendingOnIt) {
    ControlServer server(dir.file("control"), [](const Request&) { return ControlServer::Answer{}; });
    Link link(within(100ms));
    EXPECT_FALSE(call(link));
    EXPECT_FALSE(call(link));
    // The calls run one after the other: the first timeout drops connection 1, so the second call
    // has to open connection 2.
    EXPECT_EQ(link.opened(), 2u);
}

// The answer at 150 ms is within the 400 ms limit. Pumping another 400 ms passes the first call's
// deadline, when the watchdog wakes; it must find nothing pending and leave the connection alone.
TEST_F(LinkTest, AnAnswerInTimeKeepsTheConnection) {
    ControlServer server(dir.file("control"), [](const Request& r) { return ControlServer::reply(answerFor(r), 150ms); });
    Link link(within(400ms));
    ASSERT_TRUE(call(link));
    // Past the first call's limit the connection is still there and serves the next call.
    processFor(400ms);
    EXPECT_TRUE(link.connected());
    auto next = call(link);
    ASSERT_TRUE(next);
    EXPECT_EQ(link.opened(), 1u);
}

TEST_F(LinkTest, OverlappingCallsAreMatchedByTheirCallIds) {
    ControlServer server(dir.file("control"), [](const Request& r) {
        return ControlServer::reply(answerFor(r), r.revision == 1 ? 300ms : 0ms);
    });
    Link link;
    std::vector<std::uint64_t> order;
    std::vector<std::uint64_t> connections;
    for (std::uint64_t revision : {1u, 2u, 3u})
        link.send(Request{Action{Action::Read{}}, revision}, [&, revision](std::optional<LinkReply> reply) {
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->response.state.revision, revision + 100);
            order.push_back(revision);
            connections.push_back(reply->connection);
        });
    ASSERT_TRUE(processUntil([&] { return order.size() == 3; }));
    // Revision 1 is held back 300 ms and so finishes last. The order of 2 and 3 is left open,
    // since the pool's threads may write them either way round.
    EXPECT_EQ(order.back(), 1u);
    EXPECT_EQ(connections, (std::vector<std::uint64_t>{1, 1, 1}));
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(LinkTest, OneFailedCallFailsTheOthersPendingOnTheConnection) {
    ControlServer server(dir.file("control"), [](const Request& r) {
        // The 150 ms give the other two calls time to become pending on the same connection. They
        // are never answered, and the default limit of 25 s is far off, so it is the refusal of
        // call 1 that fails them.
        if (r.revision == 1) return ControlServer::Answer{std::string(), 150ms};  // refused, a little later
        return ControlServer::Answer{};                                             // never answered
    });
    Link link;
    int failures = 0;
    for (std::uint64_t revision : {1u, 2u, 3u})
        link.send(Request{Action{Action::Read{}}, revision}, [&](std::optional<LinkReply> reply) {
            EXPECT_FALSE(reply);
            ++failures;
        });
    ASSERT_TRUE(processUntil([&] { return failures == 3; }));
    EXPECT_FALSE(link.connected());
}

// The folder passes its check here, so the refusal comes from the peer's user id after connecting.
// The count of opened connections rises only after that check and stays 0.
TEST_F(LinkTest, AListenerThatIsNotRootIsRefused) {
    testing::ForeignListener foreign(dir.file("control"), 65534);
    Link link;
    EXPECT_FALSE(call(link));
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(link.opened(), 0u);
}

TEST_F(LinkTest, ASocketFolderOthersCanWriteIsRefused) {
    ControlServer server(dir.file("control"), [](const Request& r) { return ControlServer::reply(answerFor(r)); });
    ::chmod(dir.path().c_str(), 0777);
    Link link;
    EXPECT_FALSE(call(link));
    // No connection at the server means that the folder is checked before connecting. The check is
    // repeated for each new connection, so the same link works once the mode is restored.
    EXPECT_EQ(server.connections(), 0);
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_TRUE(call(link));
}

// A root listener that never accepts: its backlog (none) is taken by one queued connection, so a
// further connect waits for room that never comes. Closing it ends such waits.
class StuckListener {
public:
    explicit StuckListener(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 0), 0);
        // Non-blocking, so that filling the queue cannot hang the constructor.
        queued_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        EXPECT_EQ(::connect(queued_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~StuckListener() {
        close();
        ::close(queued_);
    }
    void close() {
        // The releasing thread and the destructor may both get here; the exchange hands the
        // descriptor to one of them, so it is closed once.
        int fd = listener_.exchange(-1);
        if (fd >= 0) ::close(fd);
    }

private:
    std::atomic<int> listener_{-1};
    int queued_ = -1;
};

TEST_F(LinkTest, AServiceThatNeverTakesTheConnectionFailsTheCallAtTheLimitWithoutHoldingTheLink) {
    StuckListener stuck(dir.file("control"));
    // Should the connect wait on, the listener goes away after a while and the timings below fail.
    std::jthread release([&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        // The predicate stays false, so only the 2500 ms or the stop request at the end of the
        // test ends this wait. The thread is declared after the listener and is therefore joined
        // before the listener is destroyed.
        never.wait_for(lock, stop, 2500ms, [] { return false; });
        stuck.close();
    });
    Link link(within(400ms));
    std::optional<std::optional<LinkReply>> outcome;
    auto sent = std::chrono::steady_clock::now();
    link.send(Request{Action{Action::Read{}}, 1}, [&](std::optional<LinkReply> reply) { outcome = reply; });
    processFor(150ms);
    ASSERT_FALSE(outcome);
    // The connect in progress keeps no lock: the link answers at once.
    auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(link.opened(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);

    ASSERT_TRUE(processUntil([&] { return outcome.has_value(); }, 5s));
    auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(waited, 400ms);
    // The bound lies below the 2500 ms release, so a connect that ended only because the listener
    // closed would fail here.
    EXPECT_LT(waited, 2000ms);
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(link.opened(), 0u);
}

TEST_F(LinkTest, NoServiceFailsAtOnceWithoutAConnection) {
    Link link;
    // call() waits 10 s, less than the default limit of 25 s, so a connect that used up the whole
    // limit would fail the test too.
    EXPECT_FALSE(call(link));
    EXPECT_EQ(link.opened(), 0u);
    EXPECT_FALSE(link.connected());
}

TEST_F(LinkTest, ARestartedServiceIsReachedAfterOneFailedCall) {
    ControlServer server(dir.file("control"), [](const Request& r) { return ControlServer::reply(answerFor(r)); });
    Link link;
    auto before = call(link);
    ASSERT_TRUE(before);
    server.stop();
    server.start();
    // The old connection is gone with the old service: the next call fails, so the application
    // passes through its unavailable state and takes the new service's revisions afresh.
    EXPECT_FALSE(call(link));
    auto after = call(link);
    ASSERT_TRUE(after);
    EXPECT_NE(after->connection, before->connection);
    // The server's count runs on across the restart: one connection before it and one after, none
    // for the failed call between them.
    EXPECT_EQ(server.connections(), 2);
}

// A call that fails late on an old connection must not take away the newer one that another call
// opened meanwhile.
TEST_F(LinkTest, ALateFailureOfAnOldConnectionLeavesTheNewOneInPlace) {
    ControlServer server(dir.file("control"), [](const Request& r) {
        return r.revision == 3 ? ControlServer::reply(answerFor(r)) : ControlServer::Answer{};
    });
    std::atomic<int> drops{0};
    std::atomic<bool> newAnswered{false};
    Link::Options options = within(200ms);
    // Calls 1 and 2 time out together at 200 ms, and one thread fails them in turn. The first
    // failure drops connection 1 and its callback sends call 3. The hook holds the second failure
    // until call 3 is answered on connection 2, so the second drop() meets a newer connection and
    // must leave it in place.
    options.beforeDropping = [&] {
        // The second failure of the old connection waits until a new connection has answered.
        if (++drops != 2) return;
        // At most 500 waits of 10 ms, about 5 s, so the link's thread gets free even if call 3
        // never succeeds.
        for (int i = 0; i < 500 && !newAnswered; ++i) std::this_thread::sleep_for(10ms);
    };
    Link link(options);
    int failures = 0;
    std::optional<LinkReply> fresh;
    for (std::uint64_t revision : {1u, 2u})
        link.send(Request{Action{Action::Read{}}, revision}, [&](std::optional<LinkReply> reply) {
            EXPECT_FALSE(reply);
            if (++failures > 1) return;
            link.send(Request{Action{Action::Read{}}, 3}, [&](std::optional<LinkReply> reply) {
                fresh = reply;
                newAnswered = true;
            });
        });
    ASSERT_TRUE(processUntil([&] { return failures == 2 && fresh; }));
    EXPECT_EQ(fresh->connection, 2u);
    EXPECT_TRUE(link.connected());
    EXPECT_EQ(drops, 2);
}

// Calls that straddle a restart fail or succeed; afterwards the link holds the newest connection.
TEST_F(LinkTest, CallsThatStraddleARestartLeaveAUsableConnection) {
    ControlServer server(dir.file("control"), [](const Request& r) { return ControlServer::reply(answerFor(r)); });
    Link link;
    for (int round = 0; round < 5; ++round) {
        // The first try may meet a connection that died with the last restart and fail; the second
        // then opens a new one.
        ASSERT_TRUE(call(link) || call(link));
        server.stop();
        server.start();
        int finished = 0;
        std::optional<std::uint64_t> newest;
        for (std::uint64_t revision = 0; revision < 16; ++revision)
            link.send(Request{Action{Action::Read{}}, revision}, [&](std::optional<LinkReply> reply) {
                ++finished;
                // Serials only rise, so the largest one seen belongs to the newest connection that
                // answered.
                if (reply) newest = std::max(newest.value_or(0), reply->connection);
            });
        ASSERT_TRUE(processUntil([&] { return finished == 16; }));
        // If all 16 calls failed there is no serial to compare, and the next round's two tries
        // check that the link recovers.
        if (!newest) continue;
        auto next = call(link);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->connection, *newest);
    }
}

}  // namespace
}  // namespace velmor
