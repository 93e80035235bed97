#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Network/RoutingTable.h"
#include "TestSupport/NetworkPrinters.h"
#include "TestSupport/NetNamespace.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using testing::NetNamespace;

std::string tool(const std::string& name) { return testing::standInDir() + "/" + name; }

#define REQUIRE_ROOT() \
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root for network namespaces"

// A home network: en0 to a router in its own namespace, a foreign VPN on utun4 carrying work
// networks, and utun7 holding the own tunnel address.
class StandIns : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT();
        home = std::make_unique<NetNamespace>("standins");
        router = std::make_unique<NetNamespace>("standins-router");
        home->addVeth("en0", *router, "r0");
        router->setMac("r0", "02:11:22:33:44:55");
        home->addAddress("en0", "192.168.77.2/24");
        router->addAddress("r0", "192.168.77.1/24");
        home->addAddress("en0", "fd77::2/64");
        router->addAddress("r0", "fd77::1/64");
        home->addRoute("default via 192.168.77.1 dev en0");
        home->addRoute("default via fd77::1 dev en0");

        home->addTun("utun4");
        home->addAddress("utun4", "10.8.0.2 peer 10.8.0.1/32");
        home->addRoute("10.20.0.0/16 via 10.8.0.1 dev utun4");
        home->addRoute("203.0.113.0/24 dev utun4");
        home->addRoute("fd20::/48 dev utun4");

        home->addTun("utun7");
        home->addAddress("utun7", "198.18.42.1/30");
    }

    Routes parsedTable(const std::optional<std::string>& own) const {
        auto listing = home->run({tool("netstat"), "-rn"});
        EXPECT_EQ(listing.status, 0) << listing.errors;
        return parseRoutes(listing.output, own);
    }

    std::unique_ptr<NetNamespace> home, router;
};

Routes expectedHome(bool ownIsUtun7) {
    Routes r;
    r.uplink = Uplink{"en0", "192.168.77.1"};
    r.attached = {"192.168.77.0/24"};
    r.foreignTunnel = true;
    r.workRoutes["utun4"] = {"10.8.0.1/32", "10.20.0.0/16", "203.0.113.0/24", "fd20::/48"};
    if (!ownIsUtun7) {
        r.workRoutes["utun7"] = {"198.18.42.0/30"};
        r.interfaceConflict = true;
    }
    for (const auto& [device, prefixes] : r.workRoutes) r.work.insert(prefixes.begin(), prefixes.end());
    return r;
}

TEST_F(StandIns, NetstatListingParsesToTheKernelRoutes) {
    EXPECT_EQ(parsedTable(std::nullopt), expectedHome(false));
    EXPECT_EQ(parsedTable(std::string("utun7")), expectedHome(true));
}

TEST_F(StandIns, NetstatListingHasTheBsdLayout) {
    auto listing = home->run({tool("netstat"), "-rn"}).output;
    for (const char* line : {"Routing tables\n\nInternet:\nDestination        Gateway            Flags       Netif Expire\n",
                             "\ndefault            192.168.77.1       UGSc          en0\n",
                             "\n10.20/16           10.8.0.1           UGSc        utun4\n",
                             "\n192.168.77         link#",
                             "\n\nInternet6:\nDestination                             Gateway",
                             "\nfd20::/48                               link#",
                             "\nfe80::%en0/64                           link#"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << "\nin\n" << listing;
}

TEST_F(StandIns, SecondUplinkAndFallbackDefaultAreScoped) {
    // A second uplink reached only by source address, and a fallback default of higher metric.
    home->addTun("en1");
    home->addAddress("en1", "10.77.0.2/24");
    home->ip("rule add from 10.77.0.2 lookup 100 pref 1000");
    home->addRoute("default via 10.77.0.1 dev en1 table 100");
    home->addRoute("default via 10.77.0.1 dev en1 metric 700");

    auto listing = home->run({tool("netstat"), "-rn"}).output;
    EXPECT_NE(listing.find("\ndefault            10.77.0.1          UGScI         en1\n"), std::string::npos) << listing;
    Routes expected = expectedHome(false);
    expected.attached.insert("10.77.0.0/24");
    EXPECT_EQ(parseRoutes(listing, std::nullopt), expected);
}

TEST_F(StandIns, VpnPolicyTableIsAFullTunnelOnlyForAllTraffic) {
    // A VPN's default reached only by its own mark: scoped, so no full tunnel.
    home->ip("rule add fwmark 0x77 lookup 300 pref 1100");
    home->addRoute("default dev utun4 table 300");
    auto listing = home->run({tool("netstat"), "-rn"}).output;
    EXPECT_NE(listing.find("\ndefault            link#"), std::string::npos) << listing;
    EXPECT_EQ(parseRoutes(listing, std::nullopt), expectedHome(false));

    // Everything but the VPN's own packets goes to its table, and the main table is asked first
    // only for its more specific routes: a full tunnel, and the physical default it overrides
    // becomes the one scoped uplink.
    home->ip("rule add not fwmark 0x77 lookup 300 pref 32765");
    home->ip("rule add lookup main suppress_prefixlength 0 pref 32764");
    listing = home->run({tool("netstat"), "-rn"}).output;
    EXPECT_NE(listing.find("\ndefault            192.168.77.1       UGScI         en0\n"), std::string::npos) << listing;
    Routes full = expectedHome(false);
    full.fullTunnel = true;
    EXPECT_EQ(parseRoutes(listing, std::nullopt), full);
}

TEST_F(StandIns, OwnTunnelDefaultLeavesTheScopedUplink) {
    // The own tunnel on utun7 takes the default route with a lower metric than the uplink's.
    home->ip("route del default");
    home->addRoute("default via 192.168.77.1 dev en0 metric 100");
    home->addRoute("default dev utun7 metric 10");
    auto listing = home->run({tool("netstat"), "-rn"}).output;
    EXPECT_NE(listing.find("\ndefault            192.168.77.1       UGScI         en0\n"), std::string::npos) << listing;

    EXPECT_EQ(parseRoutes(listing, std::string("utun7")), expectedHome(true));
    Routes foreign = expectedHome(false);
    foreign.fullTunnel = true;
    EXPECT_EQ(parseRoutes(listing, std::nullopt), foreign);
}

TEST_F(StandIns, RouteGetAnswersThroughTheUplink) {
    auto viaUplink = home->run({tool("route"), "-n", "get", "-inet", "-ifscope", "en0", "198.51.100.7"});
    EXPECT_EQ(viaUplink.status, 0) << viaUplink.errors;
    EXPECT_NE(viaUplink.output.find("\n  interface: en0\n"), std::string::npos) << viaUplink.output;
    EXPECT_NE(viaUplink.output.find("\n    gateway: 192.168.77.1\n"), std::string::npos) << viaUplink.output;

    // A work network asked through the uplink still leaves through it.
    auto work = home->run({tool("route"), "-n", "get", "-inet", "-ifscope", "en0", "10.20.1.1"});
    EXPECT_NE(work.output.find("\n  interface: en0\n"), std::string::npos) << work.output;

    auto six = home->run({tool("route"), "-n", "get", "-inet6", "-ifscope", "en0", "fd99::1"});
    EXPECT_EQ(six.status, 0) << six.errors;
    EXPECT_NE(six.output.find("\n  interface: en0\n"), std::string::npos) << six.output;

    auto tunnel = home->run({tool("route"), "-n", "get", "-inet", "-ifscope", "utun4", "10.20.1.1"});
    EXPECT_NE(tunnel.output.find("\n  interface: utun4\n"), std::string::npos) << tunnel.output;

    // No route through the interface: nothing, not the kernel's on-link guess.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-inet", "-ifscope", "utun4", "198.51.100.7"},
             {"-inet6", "-ifscope", "utun4", "fd99::1"},
             {"-inet", "-ifscope", "nosuch0", "198.51.100.7"},
             {"-inet6", "-ifscope", "en0", "198.51.100.7"}}) {
        std::vector<std::string> argv = {tool("route"), "-n", "get"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = home->run(argv);
        EXPECT_NE(result.status, 0) << args[2] << " " << args[3];
        EXPECT_EQ(result.output, "");
    }
    home->ip("route del default");
    auto gone = home->run({tool("route"), "-n", "get", "-inet", "-ifscope", "en0", "198.51.100.7"});
    EXPECT_NE(gone.status, 0) << gone.output;
}

TEST_F(StandIns, ArpShowsTheRouterAfterAPing) {
    auto before = home->run({tool("arp"), "-n", "192.168.77.1"});
    EXPECT_NE(before.status, 0);
    EXPECT_EQ(before.output, "192.168.77.1 (192.168.77.1) -- no entry\n");

    ASSERT_TRUE(home->ping("192.168.77.1"));
    auto after = home->run({tool("arp"), "-n", "192.168.77.1"});
    EXPECT_EQ(after.status, 0) << after.errors;
    EXPECT_EQ(after.output, "? (192.168.77.1) at 2:11:22:33:44:55 on en0 ifscope [ethernet]\n");

    EXPECT_FALSE(home->ping("192.168.77.9", 300));
    EXPECT_EQ(home->run({tool("arp"), "-n", "192.168.77.9"}).output,
              "? (192.168.77.9) at (incomplete) on en0 ifscope [ethernet]\n");

    // The resolved router is now a cloned route in the listing, which the parser passes over.
    auto listing = home->run({tool("netstat"), "-rn"}).output;
    EXPECT_NE(listing.find("\n192.168.77.1       2:11:22:33:44:55   UHLWIi        en0\n"), std::string::npos) << listing;
    EXPECT_EQ(parseRoutes(listing, std::nullopt), expectedHome(false));
}

TEST(StandInTools, SysctlPrintsTheBootId) {
    std::ifstream file(platform().procRoot + "/sys/kernel/random/boot_id");
    std::string id;
    file >> id;
    for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto result = testing::runCommand({tool("sysctl"), "-n", "kern.bootsessionuuid"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, id + "\n");
}

// Operands are read by position: a text that looks like an option is still the host or device.
TEST(StandInTools, OptionLikeOperandsStayOperands) {
    auto arp = testing::runCommand({tool("arp"), "-n", "-a"});
    EXPECT_EQ(arp.status, 1);
    EXPECT_EQ(arp.errors, "arp: -a: Unknown host\n");
    auto route = testing::runCommand({tool("route"), "-n", "get", "-inet", "-ifscope", "-inet6", "198.51.100.7"});
    EXPECT_EQ(route.status, 1);
    EXPECT_EQ(route.errors, "route: bad interface name: -inet6\n");
    auto address = testing::runCommand({tool("route"), "-n", "get", "-inet", "-ifscope", "lo", "-n"});
    EXPECT_EQ(address.status, 1);
    EXPECT_EQ(address.errors, "route: bad address: -n\n");
}

class StandInUsage : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(StandInUsage, RefusesOtherArguments) {
    std::vector<std::string> argv = GetParam();
    argv[0] = tool(argv[0]);
    auto result = testing::runCommand(argv);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    ArgumentLists, StandInUsage,
    ::testing::Values(std::vector<std::string>{"netstat"}, std::vector<std::string>{"netstat", "-r"},
                      std::vector<std::string>{"netstat", "-rn", "-f", "inet"},
                      std::vector<std::string>{"netstat", "-nr"},
                      std::vector<std::string>{"route", "-n", "get", "198.51.100.7"},
                      std::vector<std::string>{"route", "-n", "get", "-inet", "-ifscope", "en0"},
                      std::vector<std::string>{"route", "get", "-inet", "-ifscope", "en0", "198.51.100.7"},
                      std::vector<std::string>{"route", "-n", "add", "-inet", "-ifscope", "en0", "198.51.100.7"},
                      std::vector<std::string>{"route", "-n", "get", "-inet", "-ifscope", "en0", "198.51.100.7", "x"},
                      std::vector<std::string>{"route", "-n", "get", "-inet", "-ifscope", "en0", "host.example"},
                      std::vector<std::string>{"arp", "192.168.77.1"}, std::vector<std::string>{"arp", "-a"},
                      std::vector<std::string>{"arp", "-n", "192.168.77"},
                      std::vector<std::string>{"arp", "-n", "192.168.77.1", "192.168.77.2"},
                      std::vector<std::string>{"sysctl", "kern.bootsessionuuid"},
                      std::vector<std::string>{"sysctl", "-n", "kern.boottime"},
                      std::vector<std::string>{"sysctl", "-n", "kern.bootsessionuuid", "-a"}));

}  // namespace
}  // namespace velmor
