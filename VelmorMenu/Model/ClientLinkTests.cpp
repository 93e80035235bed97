// The client over the real link, against a framing server of ours standing in for the service.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Model/Client.h"
#include "Platform/Link.h"
#include "TestSupport/ControlServer.h"
#include "TestSupport/ModelFakes.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using testing::ControlServer;
using testing::processUntil;

// The first server life answers with revision 40 and the second with revision 1. Under the plain
// revision rule the client would drop 1 as older than 40, so the test follows it through the
// unavailable state, which gives up the old revision, to the new one.
TEST(ClientOverLink, AServiceRestartPassesThroughUnavailableAndTakesTheNewRevisions) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "the service end must be root";
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    Platform table = platform();
    table.serviceSocket = dir.file("control");
    // The override comes before the link is made, so the link meets the test's server at the
    // socket in the temporary directory.
    PlatformOverride override(table);

    // The handler captures this by reference, so a value set later shows in the replies that
    // follow.
    std::atomic<std::uint64_t> revision{40};
    ControlServer server(dir.file("control"), [&](const Request&) {
        Response response;
        response.state.revision = revision;
        response.state.protection = ProtectionMode::strict;
        return ControlServer::reply(response);
    });
    testing::MemoryStore store;
    testing::RecordingLog log;
    QSettings defaults(QString::fromStdString(dir.file("defaults.conf")), QSettings::IniFormat);
    Link link;
    Client client({link, store, log, defaults, [](const std::string&, const std::string&) {
                       return std::vector<Endpoint>{};
                   }},
                  {});
    bool started = false;
    client.start(false, [&] { started = true; });
    ASSERT_TRUE(processUntil([&] { return started; }));
    EXPECT_EQ(client.state().revision, 40u);

    // The service restarts with its revisions begun anew.
    server.stop();
    revision = 1;
    server.start();
    // An ASSERT inside a lambda leaves only the lambda. After a timeout here the test records the
    // failure and goes on.
    auto read = [&] {
        bool done = false;
        client.synchronize([&] { done = true; });
        ASSERT_TRUE(processUntil([&] { return done; }));
    };
    // One read ends unavailable but keeps the strict mode last reported. It takes a second read to
    // accept revision 1.
    read();
    EXPECT_EQ(client.state().mode, Mode::unavailable);
    EXPECT_EQ(client.state().protection, ProtectionMode::strict);
    EXPECT_EQ(client.problem(), message(Failure::service));
    read();
    EXPECT_EQ(client.state().revision, 1u);
    EXPECT_EQ(client.state().mode, Mode::stopped);
    EXPECT_FALSE(client.problem());
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().second, "Service: mode=stopped gateway=false work=none reason=-");
}

}  // namespace
}  // namespace velmor
