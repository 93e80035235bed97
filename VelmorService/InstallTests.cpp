// tools/install and tools/uninstall against a staged folder (never the machine's own folders), the
// kill switch removed in a network namespace of the test's own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LinuxPlatform/Files.h"
#include "LinuxPlatform/HttpClient.h"
#include "Records/Request.h"
#include "Records/ServiceIdentity.h"
#include "Subscription/Subscription.h"
#include "Support/Json.h"
#include "TestSupport/HttpsServer.h"
#include "TestSupport/ServiceHarness.h"

namespace velmor {
namespace {

using testing::CommandResult;
using testing::NetNamespace;
using testing::ServiceHarness;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::runCommand;

#define REQUIRE_ROOT()                                                                      \
    do {                                                                                    \
        if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root and network namespaces"; \
    } while (0)

const std::string prefix = "/usr/local";
const std::string toolsDir = prefix + "/libexec/velmor-connect";
const std::string manifest = prefix + "/share/velmor-connect/installed-files";
const std::string hashFile = "/etc/velmor-connect/client-hash";
const std::vector<std::string> helpers = {"velmor-service", "pfctl", "pfctl-nftables", "netstat", "route", "arp", "sysctl"};

std::string script(const std::string& name) { return std::string(VELMOR_SOURCE_DIR) + "/tools/" + name; }

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file and link below the staging folder, named as installed.
std::set<std::string> stagedFiles(const std::filesystem::path& stage) {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stage)) {
        if (entry.is_directory() && !entry.is_symlink()) continue;
        found.insert("/" + std::filesystem::relative(entry.path(), stage).string());
    }
    return found;
}

std::set<std::string> manifestLines(const std::filesystem::path& stage) {
    std::set<std::string> lines;
    std::istringstream in(readText(stage.string() + manifest));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.insert(line);
    return lines;
}

CommandResult install(const std::filesystem::path& stage) {
    return runCommand({script("install"), "--no-build", "--build-dir", VELMOR_BUILD_DIR, "--destdir", stage.string()}, 120);
}

class Installation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root and network namespaces";
        stage_ = dir_.path() / "stage";
        auto result = install(stage_);
        ASSERT_EQ(result.status, 0) << result.output << result.errors;
        output_ = result.output;
    }
    std::filesystem::path staged(const std::string& path) const { return stage_.string() + path; }

    TempDir dir_;
    std::filesystem::path stage_;
    std::string output_;
};

TEST_F(Installation, PutsTheServiceItsHelpersAndUnitsInTheFoldersTheProgramsExpect) {
    for (const auto& name : helpers) {
        auto path = staged(toolsDir + "/" + name);
        auto status = fileStatus(openForReading(path, Links::refuse));
        ASSERT_TRUE(status) << path;
        EXPECT_TRUE(status->regular) << path;
        EXPECT_EQ(status->owner, 0u) << path;
        EXPECT_EQ(status->permissions, 0755u) << path;
    }
    // The engine is the user's to install; the test programs are never installed.
    EXPECT_FALSE(std::filesystem::exists(staged(toolsDir + "/sing-box")));
    for (const auto& file : stagedFiles(stage_)) {
        EXPECT_EQ(file.find("sing-box"), std::string::npos) << file;
        EXPECT_EQ(file.find("control-relay"), std::string::npos) << file;
        EXPECT_EQ(file.find("Tests"), std::string::npos) << file;
    }
    EXPECT_NE(output_.find(toolsDir + "/sing-box"), std::string::npos) << "says where sing-box goes: " << output_;

    auto unit = readText(staged(prefix + "/lib/systemd/system/velmor-service.service"));
    EXPECT_NE(unit.find("\nExecStart=" + toolsDir + "/velmor-service ${VELMOR_CLIENT_HASH}\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironmentFile=" + hashFile + "\n"), std::string::npos) << unit;
    auto socket = readText(staged(prefix + "/lib/systemd/system/velmor-service.socket"));
    EXPECT_NE(socket.find("\nListenStream=/run/ru.tramix.VelmorConnect.Service/control\n"), std::string::npos);

    bool archive = false;
    for (const auto& entry : std::filesystem::directory_iterator(staged(prefix + "/share/velmor-connect/rules")))
        archive = archive || entry.path().extension() == ".zip";
    EXPECT_TRUE(archive) << "the built-in rules archive";
}

TEST_F(Installation, WritesTheApplicationsCodeHashWhereTheUnitReadsIt) {
    auto app = staged(prefix + "/bin/velmor-connect");
    if (!std::filesystem::exists(app)) {
        // Without an application there is no client to admit, and no hash pretends there is one.
        EXPECT_FALSE(std::filesystem::exists(staged(hashFile)));
        EXPECT_NE(output_.find("no tray application"), std::string::npos) << output_;
        GTEST_SKIP() << "this build has no tray application";
    }
    auto hash = codeHash(app);
    ASSERT_TRUE(hash);
    EXPECT_EQ(readText(staged(hashFile)), "VELMOR_CLIENT_HASH=" + *hash + "\n");
    EXPECT_EQ(std::filesystem::status(staged(hashFile)).permissions(), std::filesystem::perms(0644));
    auto entry = readText(staged(prefix + "/share/applications/ru.tramix.VelmorConnect.desktop"));
    EXPECT_NE(entry.find("\nExec=" + prefix + "/bin/velmor-connect\n"), std::string::npos) << entry;
}

TEST_F(Installation, ListsEveryInstalledFileForUninstall) {
    EXPECT_EQ(manifestLines(stage_), stagedFiles(stage_));
}

TEST_F(Installation, InstallingAgainReplacesTheFilesInPlace) {
    auto before = stagedFiles(stage_);
    auto result = install(stage_);
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(stagedFiles(stage_), before);
    EXPECT_EQ(manifestLines(stage_), before);
}

TEST_F(Installation, UninstallRemovesTheKillSwitchFirstThenEveryFile) {
    ServiceHarness service;
    service.start();
    {
        auto client = service.connect();
        auto state = client->perform(testing::readRequest());
        ASSERT_TRUE(state);
        auto armed = client->perform(testing::strictRequest(state->state.revision));
        ASSERT_TRUE(armed && !armed->error);
    }
    service.kill();
    ASSERT_TRUE(service.tablePresent());
    ASSERT_TRUE(std::filesystem::exists(service.record()));

    auto result = service.home().run({"/usr/bin/env", "-i", "PATH=/usr/bin:/usr/sbin:/bin:/sbin",
                                      "VELMOR_PLATFORM_FILE=" + service.platformFile(), script("uninstall"),
                                      "--destdir", stage_.string()},
                                     60);
    ASSERT_EQ(result.status, 0) << result.output << result.errors;
    EXPECT_FALSE(service.tablePresent());
    EXPECT_FALSE(std::filesystem::exists(service.record()));
    EXPECT_TRUE(stagedFiles(stage_).empty());
    EXPECT_FALSE(std::filesystem::exists(staged(toolsDir)));
    EXPECT_FALSE(std::filesystem::exists(staged(prefix + "/share/velmor-connect")));
    EXPECT_FALSE(std::filesystem::exists(staged("/etc/velmor-connect")));
}

TEST_F(Installation, UninstallKeepsEveryFileWhenTheKillSwitchStays) {
    // A token says rules are loaded; a pfctl that always fails cannot remove them.
    NetNamespace home("uninstall");
    auto token = dir_.write("pf-token", "1\n");
    json::Value table = json::Value::object();
    table["pfctl"] = "/bin/false";
    table["pfToken"] = token;
    table["protectionRecord"] = dir_.file("protection");
    table["pfctlState"] = dir_.file("pfctl-state");
    for (const auto* tool : {"netstat", "route", "arp", "sysctl"}) table[tool] = staged(toolsDir + "/" + tool).string();
    auto platformFile = dir_.write("platform.json", json::write(table));
    auto before = stagedFiles(stage_);

    auto result = home.run({"/usr/bin/env", "-i", "PATH=/usr/bin:/usr/sbin:/bin:/sbin",
                            "VELMOR_PLATFORM_FILE=" + platformFile, script("uninstall"), "--destdir", stage_.string()},
                           60);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("README"), std::string::npos) << result.errors;
    EXPECT_EQ(stagedFiles(stage_), before);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A host beyond the router that answers every connection with a 204 and closes it.
class OutsideHost {
public:
    static constexpr const char* address = "203.0.113.2";
    static constexpr int port = 7000;

    explicit OutsideHost(const NetNamespace& router) {
        router.addAddress("lo", std::string(address) + "/32");
        listener_ = router.within([] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &a.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
                throw std::runtime_error("cannot listen on the outside host");
            return fd;
        });
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        thread_ = std::thread([this] {
            for (;;) {
                pollfd polls[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                if (::poll(polls, 2, -1) < 0 || polls[1].revents) return;
                int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                char buffer[2048];
                pollfd wait{client, POLLIN, 0};
                if (::poll(&wait, 1, 2000) > 0) (void)::read(client, buffer, sizeof buffer);
                const char reply[] = "HTTP/1.0 204 No Content\r\nConnection: close\r\n\r\n";
                (void)::write(client, reply, sizeof reply - 1);
                ::close(client);
            }
        });
    }
    ~OutsideHost() {
        (void)::write(stop_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    OutsideHost(const OutsideHost&) = delete;
    OutsideHost& operator=(const OutsideHost&) = delete;

    std::string url() const { return "http://" + std::string(address) + ":" + std::to_string(port) + "/"; }

private:
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// Whether a plain process of the home namespace (root's group, outside the tunnel's) gets a 204
// from the outside host, directly or through a SOCKS port.
bool outsideAnswers(const ServiceHarness& service, const OutsideHost& host, std::optional<std::int64_t> socks = {}) {
    std::vector<std::string> argv{"/usr/bin/curl", "-q", "--silent", "--max-time", "3", "--output", "/dev/null",
                                  "--write-out", "%{http_code}", "--noproxy", ""};
    if (socks) argv.insert(argv.end(), {"--proxy", "socks5h://127.0.0.1:" + std::to_string(*socks)});
    argv.push_back(host.url());
    return service.home().run(argv, 10).output == "204";
}

// vless links of servers beyond the test's router, as a provider lists them.
std::string subscriptionBody() {
    std::string links;
    for (const auto& [port, name] : {std::pair{"443", "Amsterdam"}, std::pair{"8443", "Frankfurt"}})
        links += std::string("vless://8f0c2a56-1b7e-4d3a-9c41-2e6f5d7a8b90@203.0.113.7:") + port +
                 "?security=reality&type=tcp&flow=xtls-rprx-vision&sni=www.example.com&fp=chrome"
                 "&pbk=c2FtcGxlLXB1YmxpYy1rZXktZm9yLXRlc3RzLW9ubHk&sid=0123abcd#" +
                 name + "\n";
    return json::base64Encode(links);
}

// The installed service and helpers, with the sing-box stand-in where the service looks for it:
// a subscription imported, a server chosen, the machine connected and protected, the service
// killed and restarted, connected again and disconnected with the kill switch removed.
TEST_F(Installation, InstalledProgramsConnectProtectSurviveAKillAndDisarm) {
    ServiceHarness service(staged(toolsDir));
    service.serveProbe();
    OutsideHost outside(service.router());
    service.start();
    ASSERT_TRUE(service.home().ping("192.168.77.1"));
    ASSERT_TRUE(outsideAnswers(service, outside));

    testing::HttpsServer provider([](const testing::HttpRequestSeen&) { return testing::HttpReply(200, {}, subscriptionBody()); });
    HttpClient http;
    http.caFile = provider.caFile();
    auto servers = Subscription::load(provider.url("/sub/0123456789abcdef"), "0123456789abcdef", http);
    ASSERT_EQ(servers.size(), 2u);
    const Endpoint chosen = servers[1];
    EXPECT_EQ(chosen.name, "Frankfurt");

    auto client = service.connect();
    auto state = client->perform(testing::readRequest());
    ASSERT_TRUE(state);
    Plan plan{chosen, false, false, std::nullopt, std::nullopt, std::nullopt};
    auto connected = client->perform(Request{Action{Action::Apply{plan}}, state->state.revision});
    ASSERT_TRUE(connected);
    ASSERT_FALSE(connected->error) << message(*connected->error);
    EXPECT_EQ(connected->state.mode, Mode::vpn);
    EXPECT_EQ(connected->state.serverID, chosen.id());
    EXPECT_TRUE(connected->state.latency) << "the tunnel's proof is timed";
    EXPECT_EQ(service.home().run({"/usr/sbin/ip", "link", "show", "utun42"}).status, 0) << "the tunnel device";
    EXPECT_EQ(service.singBoxes().size(), 1u);

    auto armed = client->perform(testing::strictRequest(connected->state.revision));
    ASSERT_TRUE(armed);
    ASSERT_FALSE(armed->error) << message(*armed->error);
    EXPECT_EQ(armed->state.protection, ProtectionMode::strict);
    EXPECT_EQ(armed->state.mode, Mode::vpn);
    EXPECT_TRUE(service.tablePresent());
    // Held back outside the tunnel; the tunnel's own process (its SOCKS port) still gets out.
    ASSERT_TRUE(armed->state.rulesPort);
    EXPECT_FALSE(outsideAnswers(service, outside));
    EXPECT_TRUE(outsideAnswers(service, outside, armed->state.rulesPort));

    service.kill();
    client.reset();
    EXPECT_TRUE(service.tablePresent()) << "the kill switch stays when the service dies";
    // Its tunnel outlives it, unknown to the next instance, and holds the tunnel's device name.
    EXPECT_EQ(service.singBoxes().size(), 1u);
    for (pid_t child : service.singBoxes()) ::kill(child, SIGKILL);
    ASSERT_TRUE(eventually([&] { return service.singBoxes().empty(); }, 5s));
    ASSERT_EQ(service.nft({"delete", "table", "inet", "velmor_pf"}).status, 0);
    service.start();
    EXPECT_TRUE(eventually([&] { return service.tablePresent(); }, 3s)) << "the restarted service restores it";
    client = service.connect();
    std::optional<Response> restored;
    ASSERT_TRUE(eventually([&] { return (restored = client->perform(testing::readRequest())).has_value(); }, 5s));
    EXPECT_EQ(restored->state.protection, ProtectionMode::strict);
    EXPECT_FALSE(restored->state.protectionFailed);
    EXPECT_EQ(restored->state.mode, Mode::stopped);

    // Connected again under the restored protection, then disconnected with the kill switch off.
    auto again = client->perform(Request{Action{Action::Apply{plan}}, restored->state.revision});
    ASSERT_TRUE(again);
    ASSERT_FALSE(again->error) << message(*again->error);
    EXPECT_EQ(again->state.mode, Mode::vpn);
    EXPECT_EQ(again->state.protection, ProtectionMode::strict);
    auto ended = client->perform(Request{Action{Action::StopAndDisarm{}}, again->state.revision});
    ASSERT_TRUE(ended);
    ASSERT_FALSE(ended->error) << message(*ended->error);
    EXPECT_EQ(ended->state.mode, Mode::stopped);
    EXPECT_EQ(ended->state.protection, ProtectionMode::off);
    EXPECT_FALSE(service.tablePresent());
    EXPECT_FALSE(std::filesystem::exists(service.record()));
    EXPECT_TRUE(eventually([&] { return service.singBoxes().empty(); }, 10s));
    EXPECT_NE(service.home().run({"/usr/sbin/ip", "link", "show", "utun42"}).status, 0);
    EXPECT_TRUE(outsideAnswers(service, outside)) << "nothing is held back any more";
}

TEST(InstallScript, RefusesABuildConfiguredForAnotherPrefix) {
    REQUIRE_ROOT();
    TempDir dir;
    auto result = runCommand({script("install"), "--no-build", "--prefix", "/opt/elsewhere", "--build-dir",
                              VELMOR_BUILD_DIR, "--destdir", dir.file("stage")},
                             60);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("configured for"), std::string::npos) << result.errors;
    EXPECT_FALSE(std::filesystem::exists(dir.file("stage")));
}

}  // namespace
}  // namespace velmor
