/*
 * Tests the gateway probe from both ends. One group runs the real curl against a small HTTP server
 * inside a network namespace and needs root; the server computes its own proof from the nonce it
 * receives, then spoils the reply as the case demands. The other group replaces curl with a shell
 * script that leaves a file behind, which shows whether curl was started and with which arguments.
 * The scripted runs yield an empty body, so there the probe is expected to return false even for a
 * permitted router.
 */
#include "Gateway/Gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Network/Network.h"
#include "Support/Crypto.h"
#include "TestSupport/NetNamespace.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using testing::NetNamespace;

// How the server answers. Only genuine and padded are expected to pass; the other replies each
// break one condition.
enum class Reply { genuine, forged, oversized, oversizedAnnounced, padded, justOver, slow, notFound };

// A fixed key of the 32 bytes 0xa0 to 0xbf, so that an altered byte is easy to place. It is shared
// by reference; a test that changes it works on a copy.
const Gateway::Bytes& presenceKey() {
    static const Gateway::Bytes key = [] {
        Gateway::Bytes k(32);
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
        return k;
    }();
    return key;
}

// Builds the message separately from verify(), so changing its layout on one side alone makes the
// genuine case fail.
std::string proofFor(const std::string& nonce, const std::string& gatewayId, const Gateway::Bytes& key) {
    auto mac = crypto::hmacSha256(key, crypto::view("v1\n" + nonce + "\n" + gatewayId));
    return crypto::hex(mac);
}

// A home gateway of one connection on <address>:3456, answering as told.
class PresenceServer {
public:
    // Binding and listening finish before the thread starts and the constructor returns, so a
    // probe made right afterwards finds an open port even if serve() has not run yet.
    PresenceServer(const std::string& address, Reply reply) : reply_(reply) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(Gateway::port);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen on " + address);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the socket is closed, since serve() still polls it. After
    // request() the thread is already joined, hence the joinable() check.
    ~PresenceServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    int connections() const { return connections_; }
    // Stops the server for good and waits for its thread. request_ is a plain string written by
    // that thread, so it may be read only after the join.
    std::string request() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    void serve() {
        // A last resort only: the test stops the server itself, however slowly it runs.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout lets the loop notice stop_ soon, even when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Counted before the reply is sent, so a probe that has received its answer finds the
            // count already raised.
            ++connections_;
            answer(client);
            ::close(client);
        }
    }

    void answer(int client) {
        std::string received;
        char buffer[4096];
        // The request may arrive in several pieces; the blank line ends the headers, and a GET has
        // no body to wait for. A client that hangs up earlier gets no reply.
        while (received.find("\r\n\r\n") == std::string::npos) {
            auto n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        request_ = received;
        auto marker = received.find("nonce=");
        // Skips the six characters of "nonce=" and takes the 32 hex digits after them.
        std::string nonce = marker == std::string::npos ? "" : received.substr(marker + 6, 32);

        std::string id = "home-gw-7";
        auto key = presenceKey();
        // The copy of the key differs in one bit, so the proof is still 64 well-formed hex digits
        // and only the HMAC comparison can refuse it.
        if (reply_ == Reply::forged) key[0] ^= 1;
        std::string body = R"({"product":"velmor","role":"gateway","gatewayId":")" + id + R"(","proof":")" +
                           proofFor(nonce, id, key) +
                           R"(","available":true,"transparentRouting":true,"protocolVersion":1})";
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
        switch (reply_) {
            // The body still carries a valid proof, so the refusal has to come from the status,
            // through curl's "--fail".
            case Reply::notFound: head = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n"; break;
            case Reply::oversized:  // a valid reply, padded past the cap, length not announced
                // Spaces after the closing brace are legal JSON whitespace, so the size is the
                // only thing wrong with this reply.
                body += std::string(Gateway::maxReplyBytes, ' ');
                break;
            case Reply::oversizedAnnounced:
                body += std::string(Gateway::maxReplyBytes, ' ');
                head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
                break;
            case Reply::padded:  // just inside the cap
                // Fills the body to exactly 8192 bytes, which must still be accepted; justOver
                // makes it 8193. Without a Content-Length the end of the connection marks the end
                // of the body.
                body += std::string(Gateway::maxReplyBytes - body.size(), ' ');
                break;
            case Reply::justOver:  // one byte past the cap, length not announced
                body += std::string(Gateway::maxReplyBytes + 1 - body.size(), ' ');
                break;
            // Longer than curl's own limit of 1 second but shorter than the 2 seconds
            // commandOutput() allows.
            case Reply::slow: std::this_thread::sleep_for(std::chrono::milliseconds(1500)); break;
            default: head += "Content-Length: " + std::to_string(body.size()) + "\r\n"; break;
        }
        // curl may have given up by now; MSG_NOSIGNAL makes sending to a closed connection an
        // error instead of a SIGPIPE that would end the test program.
        std::string all = head + "\r\n" + body;
        ::send(client, all.data(), all.size(), MSG_NOSIGNAL);
    }

    Reply reply_;
    int fd_ = -1;
    // Written by one thread while the other may be reading, hence atomic, like the counter below.
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::string request_;
    std::thread thread_;
};

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// must leave the test body itself.
#define REQUIRE_ROOT() \
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root for network namespaces"

// The probing side and the gateway share one namespace; the gateway holds the router address.
struct Home {
    NetNamespace ns{"gwprobe"};
    // With the address on the loopback device, curl's connection to the "router" stays inside the
    // namespace.
    explicit Home(const std::string& routerAddress) {
        ns.addAddress("lo", routerAddress + "/32");
    }
    bool probe(const std::string& router, Reply reply, int* connections = nullptr, std::string* request = nullptr,
               const Gateway::Bytes& key = presenceKey()) {
        // The server is created inside the callback so that its socket belongs to the namespace.
        // request() comes before connections() because it ends the thread, after which the count
        // is final.
        return ns.within([&] {
            PresenceServer server(router, reply);
            bool result = Gateway::probe(Uplink{"en0", router}, key);
            if (request) *request = server.request();
            if (connections) *connections = server.connections();
            return result;
        });
    }
};

// The name becomes part of the test's name, where GoogleTest accepts no spaces or hyphens.
struct ProbeCase {
    const char* name;
    Reply reply;
    bool expected;
};

class GatewayProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(GatewayProbe, Reply) {
    REQUIRE_ROOT();
    Home home("192.168.77.1");
    int connections = 0;
    EXPECT_EQ(home.probe("192.168.77.1", GetParam().reply, &connections), GetParam().expected);
    // A probe that never asked would return false as well; one connection shows that the reply
    // itself was judged, and that there was no second try.
    EXPECT_EQ(connections, 1);
}

INSTANTIATE_TEST_SUITE_P(Replies, GatewayProbe,
                         ::testing::Values(ProbeCase{"Genuine", Reply::genuine, true},
                                           ProbeCase{"PaddedWithinCap", Reply::padded, true},
                                           ProbeCase{"Forged", Reply::forged, false},
                                           ProbeCase{"OversizedUnannounced", Reply::oversized, false},
                                           ProbeCase{"OneByteOverCap", Reply::justOver, false},
                                           ProbeCase{"OversizedAnnounced", Reply::oversizedAnnounced, false},
                                           ProbeCase{"Slow", Reply::slow, false},
                                           ProbeCase{"HttpError", Reply::notFound, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GatewayProbe, SendsThePlainPresenceRequest) {
    REQUIRE_ROOT();
    Home home("172.31.255.254");
    std::string request;
    EXPECT_TRUE(home.probe("172.31.255.254", Reply::genuine, nullptr, &request));
    auto line = request.substr(0, request.find("\r\n"));
    // The literal has an empty nonce, so 32 more characters leave no room for an extra parameter.
    ASSERT_EQ(line.size(), std::string("GET /api/gateway-presence?nonce= HTTP/1.1").size() + 32) << line;
    EXPECT_TRUE(line.starts_with("GET /api/gateway-presence?nonce=")) << line;
    EXPECT_TRUE(line.ends_with(" HTTP/1.1")) << line;
    EXPECT_NE(request.find("Host: 172.31.255.254:3456\r\n"), std::string::npos) << request;
}

TEST(GatewayProbe, WrongKeyIsRefused) {
    REQUIRE_ROOT();
    Home home("10.1.2.1");
    auto other = presenceKey();
    // Turns the last byte from 0xbf into 0x3f. Here the checking side holds the wrong key, whereas
    // in the forged case the server does.
    other[31] ^= 0x80;
    EXPECT_FALSE(home.probe("10.1.2.1", Reply::genuine, nullptr, nullptr, other));
}

// The stand-in table with curl replaced by a shell script of the test's.
Platform withScriptedCurl(const testing::TempDir& dir, const std::string& script) {
    Platform table = Platform::withToolsDir(testing::standInDir());
    // Mode 0755 lets the script be started directly, as the real program would be.
    table.curl = dir.write("curl", "#!/bin/sh\n" + script + "\n", 0755);
    return table;
}

class GatewayProbeNotSent : public ::testing::TestWithParam<const char*> {};

// Routers that are not private IPv4 addresses are never asked: curl is not even started.
TEST_P(GatewayProbeNotSent, ForRouter) {
    testing::TempDir dir;
    auto marker = dir.file("curl-ran");
    // The script only leaves a file, so a missing file means it never ran.
    PlatformOverride o(withScriptedCurl(dir, "touch '" + marker + "'"));
    EXPECT_FALSE(Gateway::probe(Uplink{"en0", GetParam()}, presenceKey()));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Routers, GatewayProbeNotSent,
                         ::testing::Values("172.32.0.1", "100.64.0.1", "8.8.8.8", "11.0.0.1", "fd00::1",
                                           "192.168.1.1%en0", "router.home", "",
                                           "--config=/etc/passwd", "-K192.168.1.1",
                                           // just outside the three private ranges
                                           "9.255.255.255", "172.15.255.255", "192.169.0.1",
                                           "::ffff:192.168.1.1",
                                           // forms curl would read as other addresses (010 is octal 8)
                                           "010.0.0.1", "10.1", "0x0a.0.0.1", "192.168.001.1",
                                           " 10.0.0.1", "10.0.0.1 ", "10.0.0.1/8", "10.0.0.1:80"));

// The counterpart of the refused routers: it shows that the script does leave its file when curl
// runs, so a missing file there means something.
TEST(GatewayProbe, PrivateRouterStartsCurl) {
    testing::TempDir dir;
    auto marker = dir.file("curl-ran");
    PlatformOverride o(withScriptedCurl(dir, "echo \"$@\" > '" + marker + "'"));
    EXPECT_FALSE(Gateway::probe(Uplink{"en0", "192.168.1.1"}, presenceKey()));  // empty reply
    EXPECT_TRUE(std::filesystem::exists(marker));
}

class GatewayProbeSent : public ::testing::TestWithParam<const char*> {};

// A private router gets exactly one curl run with the ten arguments and a fresh nonce.
TEST_P(GatewayProbeSent, ForRouter) {
    testing::TempDir dir;
    auto marker = dir.file("curl-args");
    // Writes one argument per line and appends, so a second run would give 20 lines and fail the
    // count below.
    PlatformOverride o(withScriptedCurl(dir, "printf '%s\\n' \"$@\" >> '" + marker + "'"));
    std::string router = GetParam();
    EXPECT_FALSE(Gateway::probe(Uplink{"en0", router}, presenceKey()));  // empty reply

    std::ifstream in(marker);
    std::vector<std::string> arguments;
    for (std::string line; std::getline(in, line);) arguments.push_back(line);
    // Fatal on purpose: back() below needs a non-empty list.
    ASSERT_EQ(arguments.size(), 10u);
    std::string prefix = "http://" + router + ":3456/api/gateway-presence?nonce=";
    ASSERT_TRUE(arguments.back().starts_with(prefix)) << arguments.back();
    std::string nonce = arguments.back().substr(prefix.size());
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    // The nonce is random, so the expected list is rebuilt from the one found in the URL.
    EXPECT_EQ(arguments, Gateway::probeArguments(router, nonce));
}

// Includes addresses at both ends of the three private ranges, to catch a prefix that is too
// narrow.
INSTANTIATE_TEST_SUITE_P(Routers, GatewayProbeSent,
                         ::testing::Values("10.0.0.1", "10.255.255.254", "172.16.0.1", "172.31.255.254",
                                           "192.168.0.1", "192.168.1.1", "192.168.255.254"));

// The port and the size cap are spelled out here, so changing either constant fails this test. The
// short nonce is fine because probeArguments() does not check it.
TEST(GatewayProbe, CurlArguments) {
    std::vector<std::string> expected = {"-q",     "--noproxy",  "*", "--silent",       "--fail",
                                         "--max-time", "1",      "--max-filesize", "8192",
                                         "http://192.168.1.1:3456/api/gateway-presence?nonce=00ff"};
    EXPECT_EQ(Gateway::probeArguments("192.168.1.1", "00ff"), expected);
}

}  // namespace
}  // namespace velmor
