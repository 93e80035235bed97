/*
 * Checks the download code in layers. The outcome mapping and the message texts are plain tables.
 * DownloadTest then runs the platform's curl against local HTTPS and SOCKS servers, and
 * ScriptedCurl puts a shell script in curl's place to fix its output, exit status and timing. Both
 * point TMPDIR at a folder of the test's, so that a test can end by checking that no work folder
 * is left. Members of the fixtures depend on one another, so their order of declaration matters.
 */
#include "Rules/RuleDownload.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <stop_token>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Rules/RuleBundle.h"
#include "TestSupport/FileChecks.h"
#include "TestSupport/HttpsServer.h"
#include "TestSupport/RuleArchives.h"
#include "TestSupport/SocksServer.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using Error = RuleDownload::Error;
using Kind = Error::Kind;
using testing::HttpReply;
using testing::HttpRequestSeen;
using testing::HttpsServer;
using testing::SigningKey;
using testing::SocksServer;

// The .invalid domain is reserved and never resolves in DNS, so a request under this name can only
// succeed if the proxy gets the name unresolved.
const std::string rulesHost = "rules.velmor-test.invalid";

using testing::contents;

// --- The outcome of one curl run ---

struct Outcome {
    int http;
    std::int32_t exit;
    std::optional<Error> error;
};

class ResponseErrors : public ::testing::TestWithParam<Outcome> {};

TEST_P(ResponseErrors, MapStatusThenExit) {
    EXPECT_EQ(RuleDownload::responseError(GetParam().http, GetParam().exit), GetParam().error);
}

// The rows probe the edges of the status range: 100 and 599 count as statuses, the latter even
// beside exit 7, while 99 and 600 leave the verdict to the exit status. Rows with 200 or 0 go
// through the exit codes, since neither status is an error by itself.
INSTANTIATE_TEST_SUITE_P(
    Curl, ResponseErrors,
    ::testing::Values(Outcome{200, 0, std::nullopt}, Outcome{0, 0, Error(Kind::connection)},
                      Outcome{404, 22, Error::http(404)}, Outcome{403, 22, Error::http(403)},
                      Outcome{302, 0, Error::http(302)}, Outcome{503, 22, Error::http(503)},
                      Outcome{100, 0, Error::http(100)}, Outcome{599, 7, Error::http(599)},
                      Outcome{600, 0, Error(Kind::connection)}, Outcome{99, 28, Error(Kind::timeout)},
                      Outcome{200, 5, Error(Kind::proxy)}, Outcome{0, 97, Error(Kind::proxy)},
                      Outcome{0, 6, Error(Kind::connection)}, Outcome{200, 7, Error(Kind::connection)},
                      Outcome{0, 52, Error(Kind::connection)}, Outcome{200, 18, Error(Kind::interrupted)},
                      Outcome{200, 55, Error(Kind::interrupted)}, Outcome{0, 56, Error(Kind::interrupted)},
                      Outcome{200, 28, Error(Kind::timeout)}, Outcome{0, 35, Error(Kind::tls)},
                      Outcome{0, 51, Error(Kind::certificate)}, Outcome{0, 58, Error(Kind::certificate)},
                      Outcome{200, 60, Error(Kind::certificate)}, Outcome{0, 77, Error(Kind::certificate)},
                      Outcome{0, 83, Error(Kind::certificate)}, Outcome{0, 90, Error(Kind::certificate)},
                      Outcome{0, 91, Error(Kind::certificate)}, Outcome{200, 63, Error(Kind::limit)},
                      Outcome{200, 3, Error::transport(3)}, Outcome{0, 22, Error::transport(22)},
                      Outcome{200, -1, Error::transport(-1)}));

// An error with its full text; denied is set only for 401 and 403.
struct Message {
    Error error;
    std::string text;
    bool denied = false;
};

class ErrorMessages : public ::testing::TestWithParam<Message> {};

TEST_P(ErrorMessages, AreTheNoticeTexts) {
    EXPECT_EQ(GetParam().error.message(), GetParam().text);
    EXPECT_EQ(GetParam().error.denied(), GetParam().denied);
    EXPECT_EQ(std::string(GetParam().error.what()), GetParam().text);
}

// Each kind has at least one row. The http rows take every branch of message(), with 302 and 400
// falling through to the general text.
INSTANTIATE_TEST_SUITE_P(
    Download, ErrorMessages,
    ::testing::Values(Message{Error::http(401), "Доступ запрещён (401)", true},
                      Message{Error::http(403), "Доступ запрещён (403)", true},
                      Message{Error::http(404), "Служба не найдена (404)"},
                      Message{Error::http(429), "Слишком много запросов (429)"},
                      Message{Error::http(500), "Сервис недоступен (500)"},
                      Message{Error::http(503), "Сервис недоступен (503)"},
                      Message{Error::http(302), "Ответ сервера HTTP 302"},
                      Message{Error::http(400), "Ответ сервера HTTP 400"},
                      Message{Error::transport(3), "Ошибка передачи (3)"},
                      Message{Error(Kind::timeout), "Сервер не ответил вовремя"},
                      Message{Error(Kind::certificate), "Ошибка сертификата TLS"},
                      Message{Error(Kind::tls), "Не удалось установить TLS"},
                      Message{Error(Kind::connection), "Нет соединения с сервером"},
                      Message{Error(Kind::proxy), "Нет связи через VPN"},
                      Message{Error(Kind::interrupted), "Загрузка прервалась"},
                      Message{Error(Kind::limit), "Превышен размер файла"},
                      Message{Error(Kind::metadata), "Неверное описание пакета"},
                      Message{Error(Kind::signature), "Подпись выпуска неверна"},
                      Message{Error(Kind::clock), "Проверьте дату и время компьютера"},
                      Message{Error(Kind::archive), "Архив повреждён"},
                      Message{Error(Kind::version), "Версия пакета не совпадает"},
                      Message{Error(Kind::save), "Не удалось сохранить пакет"},
                      Message{Error(Kind::local), "Ошибка подготовки запроса"}));

TEST(RuleDownloadError, EqualByCaseAndPayload) {
    EXPECT_EQ(Error::http(404), Error::http(404));
    EXPECT_NE(Error::http(404), Error::http(403));
    // Equal payloads under different kinds must not compare equal.
    EXPECT_NE(Error::transport(3), Error::http(3));
    EXPECT_NE(Error(Kind::timeout), Error(Kind::tls));
}

// --- Downloads ---

// TMPDIR pointed at a folder of the test's, so every work folder of a call can be seen.
class TemporaryFolderHeld {
public:
    explicit TemporaryFolderHeld(const fs::path& folder) {
        // The value is copied at once, since setenv may invalidate the pointer from getenv. An
        // empty saved_ records that the variable was not set, so it is removed again rather than
        // left as an empty string.
        if (const char* value = std::getenv("TMPDIR")) saved_ = value;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderHeld() {
        if (saved_)
            ::setenv("TMPDIR", saved_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> saved_;
};

class DownloadTest : public ::testing::Test {
public:
    // TMPDIR belongs to the whole process and is read by temp_directory_path, which fetch uses to
    // place its work folder.
    DownloadTest() : temporary(scratch.path()) {}

    // No work folder (named by a UUID) of a call is left; the test servers keep theirs here too.
    bool scratchEmpty() const {
        // 36 is the length of a UUID as text; entries with names of another length are not
        // counted.
        for (const auto& entry : fs::directory_iterator(scratch.path()))
            if (entry.path().filename().string().size() == 36) return false;
        return true;
    }

    // What one call throws, or nothing.
    template <class Call>
    std::optional<Error> errorOf(Call call) {
        // Only Error is caught. Cancelled and other exceptions leave the call and fail the test.
        try {
            call();
            return std::nullopt;
        } catch (const Error& e) {
            return e;
        }
    }

    testing::SignedArchive release(std::int64_t serial = 7) {
        return testing::signedArchive(key, serial, "20270101-0123456789ab");
    }

    // temporary takes its path from scratch, and trust its value from key, so each pair must keep
    // this order.
    testing::TempDir scratch;
    TemporaryFolderHeld temporary;
    SigningKey key = SigningKey::generate();
    RuleRelease::TrustOverride trust{key.publicBase64()};
};

// The rules server on loopback, reached through the SOCKS proxy under the rules host name.
class RulesService {
public:
    // The server's handler uses mutex and replies, socks needs the server's port, and service
    // comes last because it reads the server's certificate file. The members below are declared in
    // that order and destroyed in reverse, so the data outlives the handler that uses it.
    explicit RulesService(SocksServer::Mode mode = SocksServer::Mode::relay)
        : server([this](const HttpRequestSeen& request) { return answer(request); }, true, rulesHost),
          socks(server.port(), mode),
          service(rulesHost, contents(server.caFile())) {}

    // Replies can be changed while the server runs; the lock keeps this apart from the handler's
    // lookup.
    void serve(const std::string& path, HttpReply reply) {
        std::lock_guard lock(mutex);
        replies[path] = std::move(reply);
    }

    // The path must match exactly; anything not served gets 404. The reply is handed out as a
    // copy.
    HttpReply answer(const HttpRequestSeen& request) {
        std::lock_guard lock(mutex);
        auto found = replies.find(request.target);
        return found == replies.end() ? HttpReply(404) : found->second;
    }

    std::mutex mutex;
    std::map<std::string, HttpReply> replies;
    HttpsServer server;
    SocksServer socks;
    RuleDownload::ServiceOverride service;
};

TEST_F(DownloadTest, DescriptorComesThroughTheProxyUnderTheRulesHostName) {
    RulesService rules;
    auto r = release();
    rules.serve("/v1/latest.json", HttpReply(200, {}, r.descriptor));
    auto got = RuleDownload::descriptor(rules.socks.port());
    EXPECT_EQ(got.bytes, r.descriptor);
    EXPECT_EQ(got.release, r.release);
    // The name went to the proxy unresolved, for the HTTPS port.
    EXPECT_EQ(rules.socks.destinations(), std::vector<std::string>{rulesHost + ":443"});
    // Asserted because the next line indexes the first request.
    ASSERT_EQ(rules.server.requests().size(), 1u);
    EXPECT_EQ(rules.server.requests()[0].target, "/v1/latest.json");
    EXPECT_TRUE(scratchEmpty());
}

TEST_F(DownloadTest, ArchiveIsFetchedByItsDigestAndChecked) {
    RulesService rules;
    auto r = release();
    rules.serve("/v1/" + r.release.sha256 + ".zip", HttpReply(200, {}, r.archive));
    std::vector<int> reported;
    auto body = RuleDownload::archive(r.release, rules.socks.port(), [&](int p) { reported.push_back(p); });
    EXPECT_EQ(body, r.archive);
    ASSERT_FALSE(reported.empty());
    // The last value must be 100. Sorted with no equal neighbours means strictly rising, so no
    // percentage is reported twice.
    EXPECT_EQ(reported.back(), 100);
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(std::adjacent_find(reported.begin(), reported.end()), reported.end());
    EXPECT_TRUE(scratchEmpty());
}

TEST_F(DownloadTest, ArchiveThatDiffersFromItsReleaseIsDamaged) {
    RulesService rules;
    auto r = release();
    auto path = "/v1/" + r.release.sha256 + ".zip";
    // One byte short but a complete reply, so the transfer succeeds and release.check is what
    // refuses it. The second body has the right size and one changed bit, which leaves it to the
    // digest.
    rules.serve(path, HttpReply(200, {}, r.archive.substr(1)));
    EXPECT_EQ(errorOf([&] { RuleDownload::archive(r.release, rules.socks.port()); }), Error(Kind::archive));
    auto changed = r.archive;
    changed[changed.size() / 2] ^= 1;
    rules.serve(path, HttpReply(200, {}, changed));
    EXPECT_EQ(errorOf([&] { RuleDownload::archive(r.release, rules.socks.port()); }), Error(Kind::archive));
    EXPECT_TRUE(scratchEmpty());
}

TEST_F(DownloadTest, DescriptorLimitIsInclusive) {
    RulesService rules;
    rules.serve("/v1/latest.json", HttpReply(200, {}, std::string(4096, ' ')));
    // Read whole, then refused as no descriptor.
    EXPECT_EQ(errorOf([&] { RuleDownload::descriptor(rules.socks.port()); }), Error(Kind::metadata));
    rules.serve("/v1/latest.json", HttpReply(200, {}, std::string(4097, ' ')));
    EXPECT_EQ(errorOf([&] { RuleDownload::descriptor(rules.socks.port()); }), Error(Kind::limit));
    // No announced length: the read loop holds the limit itself.
    HttpReply unannounced;
    // Without a Content-Length the body ends when the connection closes, so its 5000 bytes are
    // known only by counting.
    unannounced.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, ' ');
    rules.serve("/v1/latest.json", unannounced);
    EXPECT_EQ(errorOf([&] { RuleDownload::descriptor(rules.socks.port()); }), Error(Kind::limit));
    EXPECT_TRUE(scratchEmpty());
}

TEST_F(DownloadTest, DescriptorsThatDoNotVerifyAreToldApart) {
    RulesService rules;
    // Right content, wrong signer. The two others are signed with the fixture's key after one
    // field is changed, so their signatures hold and the field itself is refused: an issue time an
    // hour ahead, then a foreign product name.
    auto forged = testing::signedDescriptor(release().release, SigningKey::generate());
    auto future = release().release;
    future.issued = testing::nowSeconds() + 3600;
    auto wrongProduct = release().release;
    wrongProduct.product = "velmor-rules/other/v1";
    for (auto [descriptor, error] : {std::pair{forged, Error(Kind::signature)},
                                     {testing::signedDescriptor(future, key), Error(Kind::clock)},
                                     {testing::signedDescriptor(wrongProduct, key), Error(Kind::metadata)}}) {
        rules.serve("/v1/latest.json", HttpReply(200, {}, descriptor));
        EXPECT_EQ(errorOf([&] { RuleDownload::descriptor(rules.socks.port()); }), error) << descriptor;
    }
    EXPECT_TRUE(scratchEmpty());
}

struct ServerAnswer {
    std::string name;
    HttpReply reply;
    Error error;
};

class ServerAnswers : public DownloadTest, public ::testing::WithParamInterface<ServerAnswer> {};

TEST_P(ServerAnswers, MapToTheirErrors) {
    RulesService rules;
    rules.serve("/v1/latest.json", GetParam().reply);
    EXPECT_EQ(errorOf([&] { RuleDownload::descriptor(rules.socks.port()); }), GetParam().error);
    EXPECT_TRUE(scratchEmpty());
}

// Announces 2000 bytes and sends 100, so curl sees the transfer end early.
HttpReply shortBody() {
    HttpReply reply(200, {}, std::string(100, 'x'));
    reply.contentLength = 2000;
    return reply;
}

// A status other than 200 is an error here, 204 included. The redirect must surface as http(302):
// had curl followed it, the result would belong to the second address.
INSTANTIATE_TEST_SUITE_P(
    Download, ServerAnswers,
    ::testing::Values(ServerAnswer{"NotFound", HttpReply(404), Error::http(404)},
                      ServerAnswer{"Forbidden", HttpReply(403), Error::http(403)},
                      ServerAnswer{"Unauthorized", HttpReply(401), Error::http(401)},
                      ServerAnswer{"TooManyRequests", HttpReply(429), Error::http(429)},
                      ServerAnswer{"Unavailable", HttpReply(503), Error::http(503)},
                      ServerAnswer{"ServerError", HttpReply(500), Error::http(500)},
                      ServerAnswer{"RedirectIsNotFollowed", HttpReply(302, {{"Location", "https://127.0.0.1/"}}),
                                   Error::http(302)},
                      ServerAnswer{"NoContent", HttpReply(204), Error::http(204)},
                      ServerAnswer{"BodyCutShort", shortBody(), Error(Kind::interrupted)},
                      ServerAnswer{"NotHttp", [] {
                                       HttpReply reply;
                                       // No status can be read from this, and exit status 1 has no
                                       // case of its own in responseError, so it arrives as
                                       // transport(1).
                                       reply.raw = "garbage\r\n\r\n";
                                       return reply;
                                   }(),
                                   Error::transport(1)}),
    [](const auto& info) { return info.param.name; });

TEST_F(DownloadTest, AnUnknownCertificateIsRefused) {
    RulesService rules;
    rules.serve("/v1/latest.json", HttpReply(200, {}, release().descriptor));
    // A second server for the same host name, used only for its certificate file. The inner
    // override replaces the one held by rules, so the name still fits and only the certificate
    // check fails.
    HttpsServer stranger([](const HttpRequestSeen&) { return HttpReply(200); }, true, rulesHost);
    RuleDownload::ServiceOverride otherBundle(rulesHost, contents(stranger.caFile()));
    EXPECT_EQ(errorOf([&] { RuleDownload::descriptor(rules.socks.port()); }), Error(Kind::certificate));
    // The connection ended in the handshake, before any request was sent.
    EXPECT_TRUE(rules.server.requests().empty());
    EXPECT_TRUE(scratchEmpty());
}

// Answers every connection at once with plain HTTP and hangs up.
class PlainAnswer {
public:
    // Binds to port 0, so the system picks a free port, which getsockname then reads back.
    PlainAnswer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            // The array includes the terminating zero, which the length sent leaves out.
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain";
            ::send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
            ::close(client);
        });
    }
    // shutdown wakes a thread still waiting in accept4; without it join would hang when nobody had
    // connected. The descriptor is closed only after the thread is done with it.
    ~PlainAnswer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// curl starts TLS and gets plain text back. other takes no part in the exchange: it lends a real
// certificate file, so that the bundle itself is no reason to fail.
TEST_F(DownloadTest, APlainServerFailsTheHandshake) {
    PlainAnswer plain;
    SocksServer socks(plain.port());
    HttpsServer other([](const HttpRequestSeen&) { return HttpReply(200); }, true, rulesHost);
    RuleDownload::ServiceOverride service(rulesHost, contents(other.caFile()));
    EXPECT_EQ(errorOf([&] { RuleDownload::descriptor(socks.port()); }), Error(Kind::tls));
    EXPECT_TRUE(scratchEmpty());
}

// The recorded destination shows that the proxy was reached and refused the request, unlike the
// next test, where nothing listens at all.
TEST_F(DownloadTest, AProxyThatRefusesIsNoLinkThroughTheVpn) {
    RulesService rules(SocksServer::Mode::refuse);
    EXPECT_EQ(errorOf([&] { RuleDownload::descriptor(rules.socks.port()); }), Error(Kind::proxy));
    EXPECT_EQ(rules.socks.destinations(), std::vector<std::string>{rulesHost + ":443"});
    EXPECT_TRUE(scratchEmpty());
}

TEST_F(DownloadTest, NoProxyListeningIsNoConnection) {
    // Binds to a free port, notes its number and closes the socket, so that a connection to that
    // port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    ::close(fd);
    HttpsServer other([](const HttpRequestSeen&) { return HttpReply(200); }, true, rulesHost);
    RuleDownload::ServiceOverride service(rulesHost, contents(other.caFile()));
    EXPECT_EQ(errorOf([&] { RuleDownload::descriptor(port); }), Error(Kind::connection));
    EXPECT_TRUE(scratchEmpty());
}

TEST_F(DownloadTest, AProxyThatNeverAnswersTimesOut) {
    // The connect limit (8 s) covers the proxy's handshake.
    RulesService rules(SocksServer::Mode::stall);
    EXPECT_EQ(errorOf([&] { RuleDownload::descriptor(rules.socks.port()); }), Error(Kind::timeout));
    EXPECT_TRUE(scratchEmpty());
}

TEST_F(DownloadTest, CancellingStopsCurlAndRemovesTheWorkFolder) {
    RulesService rules;
    // Large enough to pass curl's output buffer, so that the first part arrives before the stall.
    std::string archive;
    // A small generator with unsigned wraparound makes the same 400000 bytes on every run.
    for (unsigned i = 0, x = 7; i < 400000; ++i) archive += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    // The issue time of 1 plays no part, as the call ends before release.check.
    RuleRelease r{"velmor-rules/standard/v1", 7, "20270101-0123456789ab", 1,
                  static_cast<std::int64_t>(archive.size()), RuleBundle::sha(archive)};
    // Half the body is sent and the full length announced, after which the server stalls; the
    // percentage can reach 50 at most.
    HttpReply slow(200, {}, archive.substr(0, archive.size() / 2));
    slow.contentLength = archive.size();
    slow.stallAfterBody = true;
    rules.serve("/v1/" + r.sha256 + ".zip", slow);
    std::stop_source stop;
    std::vector<int> reported;
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(RuleDownload::archive(
                     r, rules.socks.port(),
                     [&](int p) {
                         reported.push_back(p);
                         // Asked from inside the progress call, so at least one chunk has arrived;
                         // fetch sees the token after its next read.
                         stop.request_stop();
                     },
                     stop.get_token()),
                 RuleDownload::Cancelled);
    // Noticed at the next chunk or poll, long before curl's own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_FALSE(reported.empty());
    EXPECT_LT(reported.back(), 100);
    EXPECT_TRUE(scratchEmpty());
}

// --- With curl replaced by a script of the test's ---

class ScriptedCurl : public DownloadTest {
public:
    // withCurl uses tools, which is why tools is declared before overriding.
    ScriptedCurl() : overriding(withCurl()), service(rulesHost, "-----BEGIN CERTIFICATE-----\ntest bundle\n") {}

    Platform withCurl() {
        // A copy of the current table with only curl changed.
        auto table = platform();
        table.curl = (tools.path() / "curl").string();
        return table;
    }

    // May be called again within a test to replace the script. A script that plays a finished
    // download writes the status to standard error, as curl does through --write-out.
    void script(const std::string& body) { tools.write("curl", "#!/bin/sh\n" + body + "\n", 0755); }
    std::string marker(const std::string& name) const { return tools.file(name); }

    testing::TempDir tools;
    PlatformOverride overriding;
    RuleDownload::ServiceOverride service;
};

TEST_F(ScriptedCurl, RunsWithExactlyTheTwentyArgumentsAndOnlyAPath) {
    auto args = marker("args");
    auto env = marker("env");
    auto pem = marker("pem");
    // Writes one argument per line, the empty one included, and copies the bundle while its work
    // folder still exists; ${17} is the path after --cacert. The body "x" with status 200 then
    // passes the transfer and fails as a descriptor.
    script("printf '%s\\n' \"$@\" > '" + args + "'; env > '" + env + "'; cat \"${17}\" > '" + pem +
           "'; printf x; printf 200 >&2");
    EXPECT_EQ(errorOf([&] { RuleDownload::descriptor(1080); }), Error(Kind::metadata));
    std::vector<std::string> lines;
    std::ifstream in(args);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 20u);
    // These fill places 0 to 15; the path of the bundle follows at 16, which is the shell's ${17}.
    std::vector<std::string> fixed = {"-q", "--silent", "--fail", "--proto", "=https", "--connect-timeout", "8",
                                      "--max-time", "60", "--proxy", "socks5h://127.0.0.1:1080", "--noproxy", "",
                                      "--max-filesize", "4096", "--cacert"};
    for (std::size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(lines[i], fixed[i]) << i;
    fs::path bundle = lines[16];
    EXPECT_EQ(bundle.filename(), "server.pem");
    // The file lies in a folder of its own named by a UUID, directly below TMPDIR.
    EXPECT_EQ(bundle.parent_path().parent_path(), scratch.path());
    EXPECT_EQ(bundle.parent_path().filename().string().size(), 36u);
    EXPECT_EQ(lines[17], "--write-out");
    EXPECT_EQ(lines[18], "%{stderr}%{http_code}");
    EXPECT_EQ(lines[19], "https://" + rulesHost + "/v1/latest.json");
    EXPECT_EQ(contents(pem), "-----BEGIN CERTIFICATE-----\ntest bundle\n");
    // Only PATH, and whatever the shell adds itself (PWD, SHLVL, _).
    std::ifstream envIn(env);
    for (std::string line; std::getline(envIn, line);)
        EXPECT_TRUE(line == "PATH=/usr/bin:/bin" || line.starts_with("PWD=") || line.starts_with("SHLVL=") ||
                    line.starts_with("_="))
            << line;
    EXPECT_TRUE(scratchEmpty());
}

TEST_F(ScriptedCurl, ArchiveNamesTheDigestAndTheSizeLimit) {
    auto args = marker("args");
    // No body is sent, so the call ends as archive; only the recorded arguments matter.
    script("printf '%s\\n' \"$@\" > '" + args + "'; printf 200 >&2");
    auto r = release();
    // Port 1 is the lowest that fetch accepts.
    EXPECT_EQ(errorOf([&] { RuleDownload::archive(r.release, 1); }), Error(Kind::archive));
    auto text = contents(args);
    EXPECT_NE(text.find("\n" + std::to_string(r.release.size) + "\n--cacert\n"), std::string::npos);
    EXPECT_NE(text.find("https://" + rulesHost + "/v1/" + r.release.sha256 + ".zip\n"), std::string::npos);
    EXPECT_NE(text.find("socks5h://127.0.0.1:1\n"), std::string::npos);
}

struct ScriptedOutcome {
    std::string status;  // what curl writes to standard error
    int exit;
    std::optional<Error> error;
};

class ScriptedOutcomes : public ScriptedCurl, public ::testing::WithParamInterface<ScriptedOutcome> {};

TEST_P(ScriptedOutcomes, AreReadFromStandardErrorAndTheExitStatus) {
    auto r = release();
    auto body = tools.write("body", r.archive);
    // The full archive is sent in each case, so a failure can come only from the status text or
    // the exit status. A good body does not save a download that curl reports as failed.
    script("cat '" + body + "'; printf '%s' '" + GetParam().status + "' >&2; exit " + std::to_string(GetParam().exit));
    auto got = errorOf([&] { EXPECT_EQ(RuleDownload::archive(r.release, 1080), r.archive); });
    EXPECT_EQ(got, GetParam().error);
    EXPECT_TRUE(scratchEmpty());
}

// With exit 0, the texts "", "000", "200 " and "2oo" all parse to 0, so none passes for a success.
INSTANTIATE_TEST_SUITE_P(
    Curl, ScriptedOutcomes,
    ::testing::Values(ScriptedOutcome{"200", 0, std::nullopt}, ScriptedOutcome{"000", 0, Error(Kind::connection)},
                      ScriptedOutcome{"", 0, Error(Kind::connection)},
                      ScriptedOutcome{"200 ", 0, Error(Kind::connection)},
                      ScriptedOutcome{"2oo", 0, Error(Kind::connection)},
                      ScriptedOutcome{"404", 22, Error::http(404)}, ScriptedOutcome{"200", 5, Error(Kind::proxy)},
                      ScriptedOutcome{"000", 6, Error(Kind::connection)},
                      ScriptedOutcome{"000", 52, Error(Kind::connection)},
                      ScriptedOutcome{"200", 55, Error(Kind::interrupted)},
                      ScriptedOutcome{"200", 56, Error(Kind::interrupted)},
                      ScriptedOutcome{"000", 51, Error(Kind::certificate)},
                      ScriptedOutcome{"000", 58, Error(Kind::certificate)},
                      ScriptedOutcome{"000", 77, Error(Kind::certificate)},
                      ScriptedOutcome{"000", 83, Error(Kind::certificate)},
                      ScriptedOutcome{"000", 90, Error(Kind::certificate)},
                      ScriptedOutcome{"000", 91, Error(Kind::certificate)},
                      ScriptedOutcome{"200", 63, Error(Kind::limit)}, ScriptedOutcome{"200", 3, Error::transport(3)}));

TEST_F(ScriptedCurl, ProgressReportsEachNewPercentage) {
    // At 1000 bytes, ten bytes make one percent.
    std::string archive(1000, 'z');
    RuleRelease r{"velmor-rules/standard/v1", 7, "20270101-0123456789ab", 1, 1000, RuleBundle::sha(archive)};
    auto body = tools.write("body", archive);
    std::vector<int> reported;
    script("cat '" + body + "'; printf 200 >&2");
    RuleDownload::archive(r, 1080, [&](int p) { reported.push_back(p); });
    EXPECT_EQ(reported, std::vector<int>{100});

    reported.clear();
    // Parts of 300, 300 and 400 bytes give 30, 60 and 100. The pauses are longer than one read
    // waits, so the loop also passes through reads with no data. Each head starts again at the
    // beginning of the file, which works because all bytes are the same and the digest still fits.
    script("head -c 300 '" + body + "'; sleep 0.3; head -c 300 '" + body + "'; sleep 0.3; head -c 400 '" + body +
           "'; printf 200 >&2");
    RuleDownload::archive(r, 1080, [&](int p) { reported.push_back(p); });
    EXPECT_EQ(reported, (std::vector<int>{30, 60, 100}));
}

TEST_F(ScriptedCurl, ACurlThatKeepsRunningAfterItsOutputIsStopped) {
    auto pid = marker("pid");
    // Closes standard output and goes on as sleep, under the same process number because of exec.
    // fetch sees the end of output, waits two seconds for the exit and gives up.
    script("echo $$ > '" + pid + "'; exec >&-; exec sleep 30");
    EXPECT_EQ(errorOf([&] { RuleDownload::descriptor(1080); }), Error(Kind::timeout));
    auto child = std::stoi(contents(pid));
    // Signal 0 sends nothing and only asks whether the process exists. An ended child that was not
    // waited for would still exist, so this also shows that it was reaped.
    EXPECT_NE(::kill(child, 0), 0);
    EXPECT_TRUE(scratchEmpty());
}

TEST_F(ScriptedCurl, CancellationStopsCurlWhileItSendsNothing) {
    auto pid = marker("pid");
    // Three bytes arrive and then nothing, with the output left open, so only the timed read lets
    // the loop notice the stop.
    script("echo $$ > '" + pid + "'; printf abc; exec sleep 30");
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(RuleDownload::descriptor(1080, stop.get_token()), RuleDownload::Cancelled);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_NE(::kill(std::stoi(contents(pid)), 0), 0);
    EXPECT_TRUE(scratchEmpty());
}

struct Refused {
    std::string name;
    int port;
    std::string host;
    std::string bundle;
    Error error;
};

class RefusedBeforeCurl : public ScriptedCurl, public ::testing::WithParamInterface<Refused> {};

// This override lies on top of the fixture's. The script would leave the marker if it ran at all.
TEST_P(RefusedBeforeCurl, CreatesNoFolderAndRunsNothing) {
    auto ran = marker("ran");
    script("touch '" + ran + "'");
    RuleDownload::ServiceOverride settings(GetParam().host, GetParam().bundle);
    EXPECT_EQ(errorOf([&] { RuleDownload::descriptor(GetParam().port); }), GetParam().error);
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_TRUE(scratchEmpty());
}

const std::string someBundle = "-----BEGIN CERTIFICATE-----\n";

// Each row has one bad value. fetch checks port, host and bundle in that order, and the other
// values are good, so the expected check is the one that refuses.
INSTANTIATE_TEST_SUITE_P(
    Download, RefusedBeforeCurl,
    ::testing::Values(Refused{"PortZero", 0, rulesHost, someBundle, Error(Kind::proxy)},
                      Refused{"PortAboveRange", 65536, rulesHost, someBundle, Error(Kind::proxy)},
                      Refused{"NegativePort", -1080, rulesHost, someBundle, Error(Kind::proxy)},
                      Refused{"NoHost", 1080, "", someBundle, Error(Kind::connection)},
                      Refused{"HostWithAPath", 1080, "rules.invalid/evil?", someBundle, Error(Kind::connection)},
                      Refused{"HostWithAPort", 1080, "rules.invalid:8443", someBundle, Error(Kind::connection)},
                      Refused{"NoBundle", 1080, rulesHost, "", Error(Kind::certificate)}),
    [](const auto& info) { return info.param.name; });

struct Settings {
    std::string name;
    std::string bundle;
    std::string key;
    bool configured;
};

class DownloadSettings : public ::testing::TestWithParam<Settings> {};

// Without the service's bundle nothing can be fetched, without the key nothing verified.
TEST_P(DownloadSettings, ConfiguredOnlyWithBundleAndKey) {
    // The host is the same in each row, since configured() looks only at the bundle and the key.
    RuleDownload::ServiceOverride service(rulesHost, GetParam().bundle);
    RuleRelease::TrustOverride trust(GetParam().key);
    EXPECT_EQ(RuleDownload::configured(), GetParam().configured);
}

const std::string someKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The four rows are every combination of present and absent; neither value is used for a transfer
// or a signature here.
INSTANTIATE_TEST_SUITE_P(Build, DownloadSettings,
                         ::testing::Values(Settings{"BundleAndKey", someBundle, someKey, true},
                                           Settings{"NoBundle", "", someKey, false},
                                           Settings{"NoKey", someBundle, "", false},
                                           Settings{"Neither", "", "", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ScriptedCurl, AReleaseDigestOfAnyOtherFormNeverReachesTheUrl) {
    auto ran = marker("ran");
    script("touch '" + ran + "'");
    auto r = release().release;
    // Uppercase letters, one character too few, then two texts of the right length 64 with
    // characters outside lowercase hex: "../../x" is 7 long and gets 57 more.
    for (std::string digest : {std::string(64, 'A'), std::string(63, 'a'), "../../x" + std::string(57, 'a'),
                               std::string(63, 'a') + "?"}) {
        r.sha256 = digest;
        EXPECT_EQ(errorOf([&] { RuleDownload::archive(r, 1080); }), Error(Kind::metadata)) << digest;
    }
    EXPECT_FALSE(fs::exists(ran));
}

}  // namespace
}  // namespace velmor
