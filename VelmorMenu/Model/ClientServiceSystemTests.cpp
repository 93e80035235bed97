// The model against the real service program: connect, switch server and disconnect through the
// client's own commands, with the service in network namespaces of its own and the engine and
// packet-filter stand-ins. The client's requests reach the service through the test relay
// (RelayLink).

#include <QSettings>

#include <gtest/gtest.h>

#include "Model/Client.h"
#include "TestSupport/ConfigurationSamples.h"
#include "TestSupport/ModelFakes.h"
#include "TestSupport/RelayLink.h"
#include "TestSupport/ServiceHarness.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

Endpoint server(int port, const std::string& name) {
    Endpoint e = testing::sampleServer();
    e.host = "203.0.113.7";  // beyond the router
    e.port = port;
    e.name = name;
    return e;
}

TEST(ClientWithService, ConnectsSwitchesServerAndDisconnects) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root and network namespaces";
    testing::ServiceHarness service;
    service.serveProbe();
    service.start();
    // The router is known to the neighbour table, as on a network in use.
    ASSERT_TRUE(service.home().ping("192.168.77.1"));
    testing::RelayLink link([&] { return service.connect(); });

    const Endpoint first = server(443, "Амстердам");
    const Endpoint second = server(8443, "Франкфурт");
    testing::MemoryStore store;
    Preferences stored;
    stored.subscription = "https://sub.example/p/abcdef0123456789";
    stored.selected = first.id();
    store.document = stored.encode();
    testing::RecordingLog log;
    testing::TempDir dir;
    QSettings defaults(QString::fromStdString(dir.file("defaults.conf")), QSettings::IniFormat);
    Client client({link, store, log, defaults,
                   [&](const std::string&, const std::string&) { return std::vector<Endpoint>{first, second}; }},
                  {});

    bool started = false;
    client.start(false, [&] { started = true; });
    ASSERT_TRUE(processUntil([&] { return started; }, 30s));
    ASSERT_EQ(client.servers().size(), 2u);
    EXPECT_EQ(client.state().mode, Mode::stopped);
    EXPECT_FALSE(client.problem());

    auto settled = [&] { return processUntil([&] { return !client.busy(); }, 60s); };

    client.power();
    ASSERT_TRUE(settled());
    ASSERT_FALSE(client.problem()) << *client.problem();
    ASSERT_EQ(client.state().mode, Mode::vpn) << client.state().reason.value_or("-");
    EXPECT_EQ(client.state().serverID, first.id());
    EXPECT_EQ(client.connection(), (status::Line{"VPN подключён", "Амстердам"}));
    EXPECT_EQ(service.singBoxes().size(), 1u);

    client.choose(second);
    ASSERT_TRUE(settled());
    ASSERT_FALSE(client.problem()) << *client.problem();
    EXPECT_EQ(client.state().mode, Mode::vpn);
    EXPECT_EQ(client.state().serverID, second.id());
    EXPECT_EQ(client.preferences().selected, second.id());
    EXPECT_EQ(Preferences::decode(*store.document).selected, second.id());
    EXPECT_EQ(client.connection(), (status::Line{"VPN подключён", "Франкфурт"}));

    client.power();
    EXPECT_TRUE(client.confirming());
    client.stop(false);
    ASSERT_TRUE(settled());
    ASSERT_FALSE(client.problem()) << *client.problem();
    EXPECT_EQ(client.state().mode, Mode::stopped);
    EXPECT_FALSE(client.state().serverID);
    EXPECT_EQ(client.connection(), (status::Line{"VPN отключён", "Через обычную сеть"}));
    EXPECT_TRUE(processUntil([&] { return service.singBoxes().empty(); }, 10s));
}

}  // namespace
}  // namespace velmor
