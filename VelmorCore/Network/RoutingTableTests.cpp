/*
 * Checks parseRoutes by feeding it netstat text and comparing the Routes it gives with an expected
 * record. Small builders make those expected records and nest inside each other, so one record can
 * combine an uplink, a full tunnel and work routes. A table of named cases runs through a single
 * parameterised test, mostly with one or two route lines per case, so a failure points at one
 * rule. A last test reads a whole Mac table twice, first with no own tunnel and then with utun4 as
 * the own one, and shows which parts of the result depend on that argument.
 */
#include "Network/RoutingTable.h"

#include <gtest/gtest.h>

#include "TestSupport/NetworkPrinters.h"

namespace velmor {
namespace {

Routes withUplink(std::string device, std::string router, Routes r = {}) {
    r.uplink = Uplink{std::move(device), std::move(router)};
    return r;
}

// Sets this one flag and leaves foreignTunnel and the work sets as they came. The split-default
// cases rely on that: 0/1 plus 128.0/1 on utun4 is expected to give a full tunnel, but no foreign
// tunnel and no work prefixes.
Routes fullTunnel(Routes r = {}) {
    r.fullTunnel = true;
    return r;
}

// Work routes are recorded twice, in one set over all devices and again under their device, and
// both must agree. This builder covers a single tunnel device; tables with two tunnel devices fill
// the fields by hand. `conflict` is for prefixes that contain the own tunnel's address.
Routes workOn(const std::string& device, std::set<std::string> prefixes, bool conflict = false) {
    Routes r;
    r.foreignTunnel = true;
    r.interfaceConflict = conflict;
    // Copied rather than moved, because the next line needs the same set again.
    r.work = prefixes;
    r.workRoutes[device] = prefixes;
    return r;
}

Routes attached(std::set<std::string> prefixes) {
    Routes r;
    r.attached = std::move(prefixes);
    return r;
}

// Cases are brace-initialised, so the order of these fields is the order of the values in the list
// below. `name` becomes part of the test's name, which GoogleTest requires to be unique and made
// of letters, digits and underscores. `own` is empty when no own tunnel is expected.
struct Case {
    const char* name;
    std::string table;
    std::optional<std::string> own;
    Routes expected;
};

class ParseRoutes : public ::testing::TestWithParam<Case> {};

TEST_P(ParseRoutes, GivesTheRecord) {
    // The table text is added to the failure message, since the two records alone do not show
    // which lines were read.
    EXPECT_EQ(parseRoutes(GetParam().table, GetParam().own), GetParam().expected) << GetParam().table;
}

const std::string scopedEn0 = "default            192.168.1.1        UGScIg                en0\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseRoutes,
    ::testing::Values(
        Case{"Empty", "", std::nullopt, {}},
        Case{"UnscopedDefault", "default            192.168.1.1        UGScg                 en0\n", std::nullopt,
             withUplink("en0", "192.168.1.1")},
        Case{"LaterUnscopedDefaultWins",
             "default            192.168.1.1        UGScg                 en0\n"
             "default            10.0.0.1           UGScg                 en7\n",
             std::nullopt, withUplink("en7", "10.0.0.1")},
        Case{"OnlyScopedDefaultWithoutTunnel", scopedEn0, std::nullopt, {}},
        Case{"ScopedDefaultWithOwnTunnel", scopedEn0, "utun5", withUplink("en0", "192.168.1.1")},
        Case{"ScopedDefaultWithForeignFullTunnel",
             scopedEn0 + "default            link#20            UCSg                utun3\n", std::nullopt,
             withUplink("en0", "192.168.1.1", fullTunnel())},
        Case{"TwoScopedDefaults", scopedEn0 + "default            192.168.2.1        UGScIg                en1\n",
             "utun5", {}},
        Case{"IPv6DefaultIsNoUplink",
             "default                                 fe80::1%en0                             UGcg                  en0\n",
             std::nullopt, {}},
        Case{"SplitDefaultsAreAFullTunnel",
             "0/1                10.8.0.1           UGSc                utun4\n"
             "128.0/1            10.8.0.1           UGSc                utun4\n",
             std::nullopt, fullTunnel()},
        Case{"IPv6SplitDefaultsAreAFullTunnel",
             "::/1                                    link#22                                 UCS                 utun4\n"
             "8000::/1                                link#22                                 UCS                 utun4\n",
             std::nullopt, fullTunnel()},
        Case{"ScopedTunnelDefaultSetsNothing", "default            link#22            UCSIg               utun4\n",
             std::nullopt, {}},
        Case{"TunnelRouteIsWork", "10.20/16           10.8.0.1           UGSc                utun4\n", std::nullopt,
             workOn("utun4", {"10.20.0.0/16"})},
        Case{"OwnTunnelRoutesAreIgnored",
             "10.20/16           10.8.0.1           UGSc                utun4\n"
             "default            link#22            UCSg                utun4\n",
             "utun4", {}},
        Case{"RouteCoveringTheOwnAddress", "198.18.42/24       link#22            UCS                 utun6\n",
             std::nullopt, workOn("utun6", {"198.18.42.0/24"}, true)},
        Case{"RouteCoveringTheOwnIPv6Address",
             "fdfe:dead:beef::/48                     link#22                                 UCS                 utun6\n",
             std::nullopt, workOn("utun6", {"fdfe:dead:beef::/48"}, true)},
        Case{"MulticastAndLinkLocalTunnelRoutes",
             "224.0.0/4          link#22            UmCS                utun4\n"
             "ff00::/8                                ::1                                     UmCI                utun4\n"
             "fe80::%utun4/64                         fe80::1%utun4                           UcI                 utun4\n",
             std::nullopt, {}},
        Case{"LinkRouteIsAttached", "192.168.1          link#11            UCS                   en0      !\n",
             std::nullopt, attached({"192.168.1.0/24"})},
        Case{"HostLinkRouteIsNotAttached", "192.168.1          link#11            UHCS                  en0\n",
             std::nullopt, {}},
        Case{"ClonedRouteIsSkipped", "10.20.1.5          10.8.0.1           UHLWIi              utun4   1189\n",
             std::nullopt, {}},
        Case{"IPv6LinkRoutesAreNeverAttached",
             "fe80::%en0/64                           link#6                                  UCI                   en0\n"
             "2001:db8:1::/64                         link#6                                  UC                    en0\n",
             std::nullopt, {}},
        Case{"TunnelLinkRouteIsWorkNotAttached", "10.8               link#22            UCS                 utun4\n",
             std::nullopt, workOn("utun4", {"10.8.0.0/16"})},
        Case{"SameNetworkWrittenTwoWaysCountsTwice",
             "10.20/16           10.8.0.1           UGSc                utun4\n"
             "10.20.1/16         10.8.0.1           UGSc                utun4\n",
             std::nullopt, workOn("utun4", {"10.20.0.0/16", "10.20.1.0/16"})},
        Case{"LineWithoutUpFlag", "default            192.168.1.1        GSc                   en0\n", std::nullopt, {}},
        Case{"LineWithThreeFields", "default 192.168.1.1 UGSc\n", std::nullopt, {}},
        Case{"TitlesAndHeaders",
             "Routing tables\n\nInternet:\nDestination        Gateway            Flags               Netif Expire\n"
             "\nInternet6:\nDestination                             Gateway                                 Flags"
             "               Netif Expire\n",
             std::nullopt, {}},
        Case{"EveryLineBreakAndBlankKind",
             "default\t192.168.1.1\tUGScg\ten0\r\n"
             "10.20/16 10.8.0.1 UGSc utun4\xe2\x80\xa8"
             "10.30/16\xc2\xa0" "10.8.0.1 UGSc utun4\xc2\x85"
             "10.40/16 10.8.0.1 UGSc utun4\v10.50/16 10.8.0.1 UGSc utun4\f10.60/16 10.8.0.1 UGSc utun4\r"
             "10.70/16 10.8.0.1 UGSc utun4\xe2\x80\xa9",
             std::nullopt,
             withUplink("en0", "192.168.1.1",
                        workOn("utun4", {"10.20.0.0/16", "10.30.0.0/16", "10.40.0.0/16", "10.50.0.0/16",
                                         "10.60.0.0/16", "10.70.0.0/16"}))},
        Case{"LinuxInterfaceNames",
             "default            192.168.77.1       UGSc                 eth0\n"
             "10.9               link#5             UCS                  tun0\n"
             "10.30/16           10.9.0.1           UGSc                  wg0\n"
             "192.168.77         link#2             UC                   eth0\n",
             std::nullopt, [] {
                 Routes r = withUplink("eth0", "192.168.77.1", attached({"192.168.77.0/24"}));
                 r.foreignTunnel = true;
                 // The union over both devices: 10.9 on tun0 has no written length and becomes a
                 // /16, while 10.30/16 on wg0 brings its own.
                 r.work = {"10.9.0.0/16", "10.30.0.0/16"};
                 r.workRoutes = {{"tun0", {"10.9.0.0/16"}}, {"wg0", {"10.30.0.0/16"}}};
                 return r;
             }()},
        // Only the utun kind of tunnel device keeps its link routes out of the attached networks.
        Case{"PointToPointLinkRoutesAreAttachedAndWork",
             "10.50              link#13            UCS                  ppp0\n"
             "10.60              link#14            UCS                ipsec0\n",
             std::nullopt, [] {
                 // Each prefix is expected in the attached set and in the work set at once.
                 // Compare the utun4 link route 10.8 in an earlier case, which lands in the work
                 // set alone.
                 Routes r = attached({"10.50.0.0/16", "10.60.0.0/16"});
                 r.foreignTunnel = true;
                 r.work = {"10.50.0.0/16", "10.60.0.0/16"};
                 r.workRoutes = {{"ppp0", {"10.50.0.0/16"}}, {"ipsec0", {"10.60.0.0/16"}}};
                 return r;
             }()},
        // A class is a name prefix: the bare prefix is a member too.
        Case{"BareClassNames",
             "default            192.168.1.1        UGSc                   en\n"
             "10.20/16           10.8.0.1           UGSc                 utun\n",
             std::nullopt, withUplink("en", "192.168.1.1", workOn("utun", {"10.20.0.0/16"}))},
        Case{"GatewayThatIsNoAddress", "default            -K                 UGSc                 en0\n", std::nullopt, {}},
        Case{"InterfaceOfNoClass", "default            192.168.1.1        UGSc                 bridge0\n"
                                   "10.20/16           192.168.1.9        UGSc                 bridge0\n",
             std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole table as a Mac on Wi-Fi prints it while a corporate VPN carries two networks.
const char* macTable = R"(Routing tables

Internet:
Destination        Gateway            Flags               Netif Expire
default            192.168.1.1        UGScg                 en0       
default            link#22            UCSIg               utun4       
10.8               link#22            UCS                 utun4       
10.20/16           10.8.0.1           UGSc                utun4       
127                127.0.0.1          UCS                   lo0       
127.0.0.1          127.0.0.1          UH                    lo0       
169.254            link#11            UCS                   en0      !
192.168.1          link#11            UCS                   en0      !
192.168.1.1/32     link#11            UCS                   en0      !
192.168.1.1        0:11:22:33:44:55   UHLWIir               en0   1187
192.168.1.20/32    link#11            UCS                   en0      !
192.168.1.255      ff:ff:ff:ff:ff:ff  UHLWbI                en0      !
224.0.0/4          link#11            UmCS                  en0      !
224.0.0/4          link#22            UmCSI               utun4       
255.255.255.255/32 link#11            UCS                   en0      !

Internet6:
Destination                             Gateway                                 Flags               Netif Expire
default                                 fe80::1%en0                             UGcg                  en0       
default                                 fe80::%utun0                            UGcIg               utun0       
::1                                     ::1                                     UHL                   lo0       
fe80::%lo0/64                           fe80::1%lo0                             UcI                   lo0       
fe80::1%lo0                             link#1                                  UHLI                  lo0       
fe80::%en0/64                           link#11                                 UCI                   en0       
fe80::%utun0/64                         fe80::a1b2:c3d4:e5f6:1%utun0            UcI                 utun0       
ff00::/8                                ::1                                     UmCI                  lo0       
ff00::/8                                link#11                                 UmCI                  en0       
)";

TEST(ParseRoutesTable, ReadsAWholeMacTable) {
    // The unscoped default on en0 gives the uplink, and the scoped one on utun4 must not compete
    // with it. Of the utun4 rows only 10.8 and 10.20/16 are work; its 224.0.0/4 multicast row is
    // left out, and so are the scoped default and the link-local route of utun0.
    Routes expected = withUplink("en0", "192.168.1.1", workOn("utun4", {"10.8.0.0/16", "10.20.0.0/16"}));
    expected.attached = {"169.254.0.0/16", "192.168.1.0/24", "192.168.1.1/32", "192.168.1.20/32",
                         "224.0.0.0/4", "255.255.255.255/32"};
    EXPECT_EQ(parseRoutes(macTable, std::nullopt), expected);

    // The same table read while utun4 is the own tunnel.
    Routes own = withUplink("en0", "192.168.1.1");
    // The attached networks all come from en0, so naming utun4 as the own tunnel must not change
    // them. What disappears is the foreign-tunnel flag and both records of the work routes.
    own.attached = expected.attached;
    EXPECT_EQ(parseRoutes(macTable, std::string("utun4")), own);
}

}  // namespace
}  // namespace velmor
