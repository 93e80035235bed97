/*
 * Exercises the network-namespace test helper on the real system: wiring two namespaces together,
 * running programs and callbacks inside one, and cleaning up. The tests create devices and routes,
 * so each one skips itself unless it runs as root.
 */
#include "TestSupport/NetNamespace.h"

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "TestSupport/TempDir.h"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>
#include <net/if.h>

using namespace velmor;
using namespace velmor::testing;

namespace {

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// must end the test itself.
#define REQUIRE_ROOT() \
    if (!runningAsRoot()) GTEST_SKIP() << "needs root for network namespaces"

bool namespaceExists(const std::string& name) { return std::filesystem::exists(platform().netnsDir + "/" + name); }

TEST(NetNamespace, WiresTwoNamespacesAndRunsInside) {
    REQUIRE_ROOT();
    // Both are given the same text, yet must end up with different names.
    NetNamespace home("nstest"), router("nstest");
    EXPECT_NE(home.name(), router.name());
    home.addVeth("en0", router, "r0");
    home.addAddress("en0", "192.168.77.2/24");
    router.addAddress("r0", "192.168.77.1/24");
    home.addTun("utun4");
    home.addAddress("utun4", "10.8.0.2 peer 10.8.0.1/32");
    home.addRoute("10.20.0.0/16 via 10.8.0.1 dev utun4");

    auto routes = home.run({platform().ip, "-4", "route", "show"});
    EXPECT_EQ(routes.status, 0);
    EXPECT_NE(routes.output.find("10.20.0.0/16 via 10.8.0.1 dev utun4"), std::string::npos) << routes.output;
    EXPECT_EQ(router.run({platform().ip, "-4", "route", "show"}).output.find("utun4"), std::string::npos);

    // if_nametoindex answers 0 for a name the calling namespace does not have, so the same lookup
    // shows the device in one namespace and not in the other.
    EXPECT_NE(home.within([] { return if_nametoindex("utun4"); }), 0u);
    EXPECT_EQ(router.within([] { return if_nametoindex("utun4"); }), 0u);
    EXPECT_TRUE(home.ping("192.168.77.1"));
    EXPECT_FALSE(home.ping("192.168.77.9", 500));
}

TEST(NetNamespace, ReportsFailuresAndExitStatus) {
    REQUIRE_ROOT();
    NetNamespace ns("nstest");
    EXPECT_THROW(ns.addRoute("10.20.0.0/16 dev nosuchdev"), std::runtime_error);
    EXPECT_EQ(ns.run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}).status, 3);
    // 127 is also what a shell reports for a command it cannot find.
    auto missing = ns.run({"/nonexistent/program"});
    EXPECT_EQ(missing.status, 127);
    auto slow = ns.run({"/bin/sleep", "5"}, 1);
    // An exit status lies in 0 to 255, so -1 cannot be mistaken for one.
    EXPECT_EQ(slow.status, -1);
    EXPECT_THROW(ns.within([]() -> int { throw std::logic_error("inside"); }), std::logic_error);
}

TEST(NetNamespace, RemovesItselfAlsoWhenSetupFails) {
    REQUIRE_ROOT();
    // Declared outside the try block so that it outlives the namespace object and can be looked up
    // after the unwinding.
    std::string name;
    try {
        NetNamespace ns("nstest");
        name = ns.name();
        ASSERT_TRUE(namespaceExists(name));
        ns.addTun("utun4");
        ns.addTun("utun4");  // already there: throws
        FAIL() << "duplicate device accepted";
    } catch (const std::runtime_error&) {
    }
    // An empty name would mean the constructor had thrown, and the check below would then look at
    // the directory instead of a namespace.
    ASSERT_FALSE(name.empty());
    EXPECT_FALSE(namespaceExists(name));
}

}  // namespace
