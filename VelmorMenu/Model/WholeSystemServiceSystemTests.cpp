// The whole system as a user meets it, through the application's model: the installed service and
// helper programs (staged with tools/install), the sing-box stand-in where the service looks for
// it, a provider's HTTPS subscription server, an HTTPS probe target, a host beyond the router and
// a rules server with a release signed by the tests' own key. The client's commands drive the
// service over its socket through the test relay, in network namespaces of the test's own.
//
// The service program is the test build that trusts the tests' key (made at build time); this
// process's side of the release check, and the rules server's name and certificates, are set for
// the test's scope in-process.

#include <QEventLoop>
#include <QSettings>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LinuxPlatform/Http/HttpClient.h"
#include "Model/Client.h"
#include "Model/RuleUpdateFlow.h"
#include "Rules/RuleDownload.h"
#include "Rules/RuleStore.h"
#include "Rules/RulesServer.h"
#include "Subscription/Subscription.h"
#include "TestReleaseSeed.h"
#include "TestSupport/HttpsServer.h"
#include "TestSupport/ModelFakes.h"
#include "TestSupport/OutsideHost.h"
#include "TestSupport/RelayLink.h"
#include "TestSupport/RuleArchives.h"
#include "TestSupport/ServiceHarness.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/sing-box/SingBoxStandIn.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;
using Phase = RuleNotice::Phase;

const std::string toolsDir = "/usr/local/libexec/velmor-connect";

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The private half of the key the test build of the service trusts.
testing::SigningKey releaseKey() {
    std::string hex = VELMOR_TEST_RELEASE_SEED;
    std::vector<std::uint8_t> seed;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) seed.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return testing::SigningKey::fromSeed(seed);
}

// The service's rule store as the application reads it.
class StoreAt final : public RuleShelf {
public:
    explicit StoreAt(std::filesystem::path root) : store_{std::move(root)} {}
    std::optional<RuleRelease> current() const override { return store_.current(); }
    std::optional<RuleRelease> pending() const override { return store_.pending(); }
    bool activeFolderExists() const override {
        std::error_code error;
        return std::filesystem::is_directory(store_.activeFolder(), error);
    }

private:
    RuleStore store_;
};

bool deviceExists(const testing::ServiceHarness& service) {
    return service.home().run({"/usr/sbin/ip", "link", "show", "utun42"}).status == 0;
}

TEST(WholeSystem, FromASubscriptionToAProtectedTunnelWithNewRulesThroughAServiceKillAndBack) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root and network namespaces";
    testing::TempDir dir;
    const auto stage = dir.path() / "stage";
    auto installed = testing::runCommand({std::string(VELMOR_SOURCE_DIR) + "/tools/install", "--no-build", "--build-dir",
                                          VELMOR_BUILD_DIR, "--destdir", stage.string()},
                                         120);
    ASSERT_EQ(installed.status, 0) << installed.output << installed.errors;

    testing::ServiceHarness service(stage.string() + toolsDir, VELMOR_TEST_KEY_SERVICE_PROGRAM);
    service.serveProbe();
    testing::OutsideHost outside(service.router());

    // The rules server, which only the tunnel reaches: the far side of the stand-in's tunnel finds
    // it under the rules host name.
    const auto key = releaseKey();
    ASSERT_EQ(key.publicBase64(), VELMOR_TEST_RELEASE_PUBLIC_KEY);
    RuleRelease::TrustOverride trust{key.publicBase64()};
    const auto release = testing::signedArchive(key, 7, "20270101-0123456789ab");
    std::optional<testing::HttpsServer> rules;
    service.home().within([&] {
            rules.emplace(
                [&](const testing::HttpRequestSeen& request) {
                    if (request.target == "/v1/latest.json") return testing::HttpReply(200, {}, release.descriptor);
                    if (request.target == "/v1/" + release.release.sha256 + ".zip") return testing::HttpReply(200, {}, release.archive);
                    return testing::HttpReply(404);
                },
                true, std::string(rulesHost));
    });
    RuleDownload::ServiceOverride rulesService(std::string(rulesHost), readText(rules->caFile()));
    testing::writeSingBoxControl(service.program().parent_path(),
                                 {.destinations = {{std::string(rulesHost) + ":443", "127.0.0.1:" + std::to_string(rules->port())}}});

    service.start();
    ASSERT_TRUE(service.home().ping("192.168.77.1"));
    ASSERT_TRUE(outsideAnswers(service, outside)) << "nothing is held back before protection";

    // The application runs on the protected machine: its downloads and the tunnel's ports are there.
    service.home().within([&] {
        // This thread's own event dispatcher, which the client's timers and answers need.
        QEventLoop events;
        testing::HttpsServer provider([](const testing::HttpRequestSeen&) { return testing::HttpReply(200, {}, testing::subscriptionBody()); });
        testing::RelayLink link([&] { return service.connect(); });
        testing::MemoryStore store;
        testing::RecordingLog log;
        QSettings defaults(QString::fromStdString(dir.file("defaults.conf")), QSettings::IniFormat);
        auto download = [ca = provider.caFile()](const std::string& address, const std::string& hardware) {
            HttpClient http;
            http.caFile = ca;
            return Subscription::load(address, hardware, http);
        };
        Client client({link, store, log, defaults, download, nullptr, nullptr, std::make_shared<StoreAt>(service.rulesStore())},
                      {.pollInterval = 500ms, .arguments = {}, .clock = {}});
        auto settled = [&] { return processUntil([&] { return !client.busy(); }, 60s); };
        auto noticeIs = [&](Phase phase) { return processUntil([&] { return client.ruleNotice().phase == phase; }, 60s); };

        bool started = false;
        client.start(false, [&] { started = true; });
        ASSERT_TRUE(processUntil([&] { return started; }, 30s));
        EXPECT_EQ(client.state().mode, Mode::stopped);

        // The pasted link's servers; the second one chosen.
        bool loaded = false;
        client.load(provider.url("/sub/0123456789abcdef"), [&] { loaded = true; });
        ASSERT_TRUE(processUntil([&] { return loaded; }, 30s));
        ASSERT_EQ(client.servers().size(), 2u) << client.problem().value_or("-");
        const Endpoint chosen = client.servers()[1];
        EXPECT_EQ(chosen.name, "Frankfurt");
        client.choose(chosen);
        ASSERT_TRUE(settled());
        EXPECT_EQ(client.preferences().selected, chosen.id());

        // The whole machine through the tunnel.
        client.power();
        ASSERT_TRUE(settled());
        ASSERT_FALSE(client.problem()) << *client.problem();
        ASSERT_EQ(client.state().mode, Mode::vpn) << client.state().reason.value_or("-");
        EXPECT_EQ(client.state().serverID, chosen.id());
        EXPECT_TRUE(client.state().latency) << "the tunnel's proof is timed";
        EXPECT_EQ(client.connection(), (status::Line{"VPN подключён", "Frankfurt"}));
        EXPECT_TRUE(deviceExists(service)) << "the tunnel device";
        EXPECT_EQ(service.singBoxes().size(), 1u);

        // Strict protection: held back outside the tunnel, while the tunnel's own process (its SOCKS
        // port) still gets out.
        client.setProtection(ProtectionMode::strict);
        ASSERT_TRUE(settled());
        ASSERT_FALSE(client.problem()) << *client.problem();
        EXPECT_EQ(client.state().protection, ProtectionMode::strict);
        ASSERT_EQ(client.state().mode, Mode::vpn);
        EXPECT_TRUE(service.tablePresent());
        ASSERT_TRUE(client.state().rulesPort);
        EXPECT_FALSE(outsideAnswers(service, outside));
        EXPECT_TRUE(outsideAnswers(service, outside, client.state().rulesPort));

        // The rules server offers a newer release; downloaded through the tunnel and staged.
        ASSERT_TRUE(noticeIs(Phase::idle)) << rawValue(client.ruleNotice().phase) << " "
                                           << client.ruleNotice().reason.value_or("-");
        EXPECT_EQ(client.ruleNotice().available, 7);
        client.requestRules(true);
        ASSERT_TRUE(noticeIs(Phase::prepared)) << rawValue(client.ruleNotice().phase) << " "
                                               << client.ruleNotice().reason.value_or("-");
        RuleStore rulesStore{service.rulesStore()};
        EXPECT_EQ(rulesStore.pending(), release.release);
        EXPECT_FALSE(rulesStore.current());

        // Confirmed at the next connect, which runs with it.
        client.power();
        ASSERT_TRUE(client.confirming());
        client.stop(false);
        ASSERT_TRUE(settled());
        ASSERT_EQ(client.state().mode, Mode::stopped);
        EXPECT_EQ(client.state().protection, ProtectionMode::strict) << "the kill switch stays armed";
        client.power();
        ASSERT_TRUE(settled());
        ASSERT_FALSE(client.problem()) << *client.problem();
        ASSERT_EQ(client.state().mode, Mode::vpn);
        EXPECT_EQ(rulesStore.current(), release.release);
        EXPECT_FALSE(rulesStore.pending());
        EXPECT_TRUE(noticeIs(Phase::current)) << rawValue(client.ruleNotice().phase);
        EXPECT_EQ(client.ruleNotice().active, "№7");

        // Killed: the kill switch and the rules stay; the engine dies with the service.
        service.kill();
        EXPECT_TRUE(service.tablePresent()) << "the kill switch stays when the service dies";
        EXPECT_TRUE(testing::eventually([&] { return service.singBoxes().empty(); }, 5s)) << "the engine outlived the service";
        EXPECT_TRUE(testing::eventually([&] { return !deviceExists(service); }, 5s));
        EXPECT_FALSE(outsideAnswers(service, outside));
        ASSERT_TRUE(processUntil([&] { return client.state().mode == Mode::unavailable; }, 10s))
            << "the application sees the service gone";
        EXPECT_EQ(rulesStore.current(), release.release);
        // As after a restart of the machine's packet filter: only the record can bring it back.
        ASSERT_EQ(service.nft({"delete", "table", "inet", "velmor_pf"}).status, 0);

        service.start();
        EXPECT_TRUE(testing::eventually([&] { return service.tablePresent(); }, 5s)) << "the restarted service restores it";
        ASSERT_TRUE(processUntil([&] { return client.state().mode == Mode::stopped; }, 20s))
            << "the application reads the restarted service";
        EXPECT_EQ(client.state().protection, ProtectionMode::strict);
        EXPECT_FALSE(client.state().protectionFailed);
        EXPECT_FALSE(outsideAnswers(service, outside));

        // Connected again with the active rules, then disconnected with the kill switch off.
        client.power();
        ASSERT_TRUE(settled());
        ASSERT_FALSE(client.problem()) << *client.problem();
        ASSERT_EQ(client.state().mode, Mode::vpn) << client.state().reason.value_or("-");
        EXPECT_EQ(client.state().protection, ProtectionMode::strict);
        EXPECT_EQ(rulesStore.current(), release.release);
        client.power();
        ASSERT_TRUE(client.confirming());
        client.stop(true);
        ASSERT_TRUE(settled());
        ASSERT_FALSE(client.problem()) << *client.problem();
        EXPECT_EQ(client.state().mode, Mode::stopped);
        EXPECT_EQ(client.state().protection, ProtectionMode::off);
        EXPECT_FALSE(client.preferences().protectedServers);
        EXPECT_FALSE(service.tablePresent());
        EXPECT_FALSE(std::filesystem::exists(service.record()));
        EXPECT_TRUE(testing::eventually([&] { return service.singBoxes().empty(); }, 10s));
        EXPECT_FALSE(deviceExists(service));
        EXPECT_TRUE(outsideAnswers(service, outside)) << "nothing is held back any more";
    });
}

}  // namespace
}  // namespace velmor
