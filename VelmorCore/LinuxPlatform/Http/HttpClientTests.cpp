#include "LinuxPlatform/Http/HttpClient.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport/HttpsServer.h"

namespace velmor {
namespace {

using testing::HttpReply;
using testing::HttpRequestSeen;
using testing::HttpsServer;
using Kind = HttpClient::Error::Kind;

HttpClient trusting(const HttpsServer& server) {
    HttpClient client;
    client.caFile = server.caFile();
    return client;
}

struct Outcome {
    HttpClient::Response head;
    std::string body;
    int heads = 0;
};

Outcome fetch(const HttpClient& client, const std::string& url, const std::vector<HttpClient::Header>& headers = {},
              std::stop_token stop = {}) {
    Outcome out;
    client.get(
        url, headers,
        [&](const HttpClient::Response& r) {
            out.head = r;
            ++out.heads;
        },
        [&](std::string_view piece) {
            EXPECT_EQ(out.heads, 1) << "body before the head";
            out.body.append(piece);
        },
        stop);
    return out;
}

Kind failureKind(const HttpClient& client, const std::string& url, std::stop_token stop = {}) {
    try {
        fetch(client, url, {}, stop);
    } catch (const HttpClient::Error& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no error";
    return Kind::other;
}

TEST(HttpClient, SendsTheHeadersInOrderAndReturnsTheFinalResponse) {
    HttpsServer server([](const HttpRequestSeen& request) {
        if (request.target == "/start")
            return HttpReply{302, {{"Location", "/end"}, {"X-Hop", "first"}, {"Set-Cookie", "session=1; Path=/"}}, ""};
        return HttpReply{200, {{"X-Hop", "last"}, {"x-multi", "a"}, {"X-Multi", "b"}}, "payload"};
    });
    auto out = fetch(trusting(server), server.url("/start"),
                     {{"User-Agent", "agent"}, {"x-one", "1"}, {"x-empty", ""}, {"x-two", "2"}});

    EXPECT_EQ(out.heads, 1);
    EXPECT_EQ(out.head.status, 200);
    EXPECT_EQ(out.head.url, server.url("/end"));
    EXPECT_EQ(out.head.header("x-hop"), "last");
    EXPECT_EQ(out.head.header("X-MULTI"), "a, b");
    EXPECT_EQ(out.head.header("missing"), std::nullopt);
    EXPECT_EQ(out.body, "payload");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        std::vector<std::pair<std::string, std::string>> ours;
        for (const auto& header : request.headers) {
            EXPECT_NE(header.first, "Cookie");
            if (header.first == "User-Agent" || header.first.starts_with("x-")) ours.push_back(header);
        }
        std::vector<std::pair<std::string, std::string>> expected = {
            {"User-Agent", "agent"}, {"x-one", "1"}, {"x-empty", ""}, {"x-two", "2"}};
        EXPECT_EQ(ours, expected);
    }
}

TEST(HttpClient, EmptyBodyStillDeliversTheHead) {
    HttpsServer server([](const HttpRequestSeen&) { return HttpReply{204, {}, ""}; });
    auto out = fetch(trusting(server), server.url());
    EXPECT_EQ(out.heads, 1);
    EXPECT_EQ(out.head.status, 204);
    EXPECT_EQ(out.body, "");
}

TEST(HttpClient, DeliversTheHeadEvenWhenTheBodyIsCutShort) {
    for (std::string body : {"", "par"}) {
        HttpsServer server([&](const HttpRequestSeen&) {
            HttpReply reply{404, {{"X-Hop", "last"}}, body};
            reply.contentLength = 100;
            return reply;
        });
        std::vector<HttpClient::Response> heads;
        std::string seen;
        try {
            trusting(server).get(
                server.url(), {}, [&](const HttpClient::Response& r) { heads.push_back(r); },
                [&](std::string_view piece) { seen.append(piece); });
            ADD_FAILURE() << "no error";
        } catch (const HttpClient::Error& error) {
            EXPECT_EQ(error.kind(), Kind::connection);
        }
        ASSERT_EQ(heads.size(), 1u) << body;
        EXPECT_EQ(heads[0].status, 404);
        EXPECT_EQ(heads[0].header("x-hop"), "last");
        EXPECT_EQ(seen, body);
    }
}

TEST(HttpClient, TrustsOnlyTheSystemStoreByDefault) {
    HttpsServer server([](const HttpRequestSeen&) { return HttpReply{200, {}, "x"}; });
    EXPECT_EQ(failureKind(HttpClient(), server.url("/?token=secret")), Kind::tls);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RefusesARedirectToPlainHttpBeforeConnecting) {
    HttpsServer plain([](const HttpRequestSeen&) { return HttpReply{200, {}, "x"}; }, /*tls=*/false);
    HttpsServer server([&](const HttpRequestSeen&) { return HttpReply{302, {{"Location", plain.url("/")}}, ""}; });
    EXPECT_EQ(failureKind(trusting(server), server.url()), Kind::insecureRedirect);
    EXPECT_EQ(plain.connections(), 0);
}

TEST(HttpClient, RefusesARedirectToSomethingThatIsNoAddress) {
    HttpsServer server([&](const HttpRequestSeen&) { return HttpReply{302, {{"Location", "https://[bad/"}}, ""}; });
    EXPECT_EQ(failureKind(trusting(server), server.url()), Kind::insecureRedirect);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, RefusesAPlainHttpAddress) {
    HttpsServer plain([](const HttpRequestSeen&) { return HttpReply{200, {}, "x"}; }, /*tls=*/false);
    EXPECT_EQ(failureKind(HttpClient(), plain.url("/")), Kind::insecureRedirect);
    EXPECT_EQ(plain.connections(), 0);
}

TEST(HttpClient, StopsARedirectLoop) {
    HttpsServer server([](const HttpRequestSeen&) { return HttpReply{302, {{"Location", "/again"}}, ""}; });
    auto client = trusting(server);
    client.maxRedirects = 3;
    EXPECT_EQ(failureKind(client, server.url()), Kind::tooManyRedirects);
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST(HttpClient, GivesUpOnASilentServer) {
    HttpsServer server([](const HttpRequestSeen&) {
        HttpReply reply;
        reply.stall = true;
        return reply;
    });
    auto client = trusting(server);
    client.timeout = std::chrono::seconds(1);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureKind(client, server.url()), Kind::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(HttpClient, StopsWhenTheCallerCancels) {
    HttpsServer server([](const HttpRequestSeen&) {
        HttpReply reply;
        reply.stall = true;
        return reply;
    });
    std::stop_source source;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        source.request_stop();
    });
    EXPECT_EQ(failureKind(trusting(server), server.url(), source.get_token()), Kind::cancelled);
    canceller.join();

    std::stop_source early;
    early.request_stop();
    EXPECT_EQ(failureKind(trusting(server), server.url(), early.get_token()), Kind::cancelled);
}

TEST(HttpClient, AHandlerErrorStopsTheTransferAndComesOutUnchanged) {
    HttpsServer server([](const HttpRequestSeen&) {
        HttpReply reply{200, {}, std::string(1 << 16, 'a')};
        reply.contentLength = std::size_t(1) << 30;
        reply.stallAfterBody = true;
        return reply;
    });
    auto client = trusting(server);
    client.timeout = std::chrono::seconds(30);
    std::size_t seen = 0;
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.get(
                     server.url(), {}, [](const HttpClient::Response&) {},
                     [&](std::string_view piece) {
                         seen += piece.size();
                         if (seen >= 1000) throw std::length_error("enough");
                     }),
                 std::length_error);
    // Stopped there, not when the stalled transfer times out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(HttpClient, RefusesHeaderTextWithLineBreaks) {
    HttpsServer server([](const HttpRequestSeen&) { return HttpReply{200, {}, "x"}; });
    EXPECT_THROW(fetch(trusting(server), server.url(), {{"x-a", "1\r\nx-b: 2"}}), std::invalid_argument);
    EXPECT_THROW(fetch(trusting(server), server.url(), {{"x-a\n", "1"}}), std::invalid_argument);
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace velmor
