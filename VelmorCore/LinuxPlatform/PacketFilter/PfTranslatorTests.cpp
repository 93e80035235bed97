/*
 * Feeds pf rule lines to translate and compares the outcome with the exact nft text expected.
 * Accepted lines are tried one at a time, so both statement lists, the normal spelling and the tag
 * all come from that line. Refused lines stand behind a good one, which lets the reported line
 * number be checked as well. The remaining tests cover what spans several lines or the batch as a
 * whole: order, blank text, replacing and deleting the tables, and interface names that are
 * written into a batch.
 */
#include "LinuxPlatform/PacketFilter/PfTranslator.h"

#include <gtest/gtest.h>

namespace velmor::pf {
namespace {

// The two chains need separate expectations because they name the family differently: an inet line
// becomes "meta nfproto ipv4" in the output chain and "meta protocol ip" in the uplinks' chain.
struct Accepted {
    std::string line;
    // The output chain's statements, then the uplinks' chain's.
    std::vector<std::string> nft;
    std::vector<std::string> uplink;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const Accepted& a, std::ostream* os) { *os << a.line; }

class TranslatedLine : public ::testing::TestWithParam<Accepted> {};

// One line may yield several statements and still count as one rule: the utun3 line with an IPv4
// and an IPv6 source gives two statements in each chain but a single entry in rules. The tag must
// be found in both spellings, "tag T" on a pass line and "! tagged T" on a block line.
TEST_P(TranslatedLine, BecomesTheseStatements) {
    auto t = translate(GetParam().line);
    EXPECT_EQ(t.nftRules, GetParam().nft);
    EXPECT_EQ(t.uplinkRules, GetParam().uplink);
    ASSERT_EQ(t.rules.size(), 1u);
    EXPECT_EQ(t.tag, "VELMOR_1000000");
}

// Ends with a blank, while the tails begin with one, so the middle part of a case is written
// without outer blanks. The joined line is then single-spaced already and can double as its own
// normal spelling.
const std::string pass = "pass out ";
const std::string passTail = " no state tag VELMOR_1000000";
const std::string blockTail = " ! tagged VELMOR_1000000";
// A pass is only a pass: nothing is left on the packet for a later chain to trust.
const std::string accepted = " accept";

// Statements are compared as text, so the order of matchers counts: an address comes before the
// protocol, and ports or owners follow it. The interface lo0 becomes lo, while utun names stay as
// they are. A list that mixes families is split, since "ip saddr" and "ip6 saddr" cannot share one
// match. "flags any" leaves no trace, and FE80:0:0::/10 comes out in lower case and shortened as
// fe80::/10.
INSTANTIATE_TEST_SUITE_P(
    KillSwitchForms, TranslatedLine,
    ::testing::Values(
        Accepted{pass + "on lo0 all" + passTail, {"oifname \"lo\"" + accepted}, {"oifname \"lo\" accept"}},
        Accepted{pass + "inet proto udp from any port 68 to any port 67" + passTail,
                 {"meta nfproto ipv4 meta l4proto udp th sport 68 th dport 67" + accepted},
                 {"meta protocol ip meta l4proto udp th sport 68 th dport 67 accept"}},
        Accepted{pass + "inet6 proto udp from any port 546 to any port 547" + passTail,
                 {"meta nfproto ipv6 meta l4proto udp th sport 546 th dport 547" + accepted},
                 {"meta protocol ip6 meta l4proto udp th sport 546 th dport 547 accept"}},
        Accepted{pass + "inet6 proto ipv6-icmp all icmp6-type { 133, 135, 136 }" + passTail,
                 {"meta nfproto ipv6 meta l4proto ipv6-icmp icmpv6 type { 133, 135, 136 }" + accepted},
                 {"meta protocol ip6 meta l4proto ipv6-icmp icmpv6 type { 133, 135, 136 } accept"}},
        // The owner holds on the uplinks too: the kernel matches it only for this namespace's sockets.
        Accepted{pass + "proto { tcp, udp } all user 0 group 1000000 flags any" + passTail,
                 {"meta l4proto { tcp, udp } meta skuid 0 meta skgid 1000000" + accepted},
                 {"meta l4proto { tcp, udp } meta skuid 0 meta skgid 1000000 accept"}},
        Accepted{pass + "on utun3 from { 198.18.42.1, fdfe:dead:beef:42::1 } to any flags any" + passTail,
                 {"oifname \"utun3\" ip saddr 198.18.42.1" + accepted,
                  "oifname \"utun3\" ip6 saddr fdfe:dead:beef:42::1" + accepted},
                 {"oifname \"utun3\" ip saddr 198.18.42.1 accept", "oifname \"utun3\" ip6 saddr fdfe:dead:beef:42::1 accept"}},
        Accepted{pass + "on utun9 from any to 10.1.0.0/16 flags any" + passTail,
                 {"oifname \"utun9\" ip daddr 10.1.0.0/16" + accepted}, {"oifname \"utun9\" ip daddr 10.1.0.0/16 accept"}},
        Accepted{pass + "proto { tcp, udp } from any to 10.0.0.2 user 0 flags any" + passTail,
                 {"ip daddr 10.0.0.2 meta l4proto { tcp, udp } meta skuid 0" + accepted},
                 {"ip daddr 10.0.0.2 meta l4proto { tcp, udp } meta skuid 0 accept"}},
        Accepted{"block drop out quick proto { tcp, udp } from any to any port { 53, 853 }" + blockTail,
                 {"meta l4proto { tcp, udp } th dport { 53, 853 } drop"},
                 {"meta l4proto { tcp, udp } th dport { 53, 853 } drop"}},
        Accepted{"block drop out quick from any to 192.168.5.0/24" + blockTail, {"ip daddr 192.168.5.0/24 drop"},
                 {"ip daddr 192.168.5.0/24 drop"}},
        Accepted{pass + "from any to fc00::/7 flags any" + passTail, {"ip6 daddr fc00::/7" + accepted},
                 {"ip6 daddr fc00::/7 accept"}},
        Accepted{pass + "from any to FE80:0:0::/10 flags any" + passTail, {"ip6 daddr fe80::/10" + accepted},
                 {"ip6 daddr fe80::/10 accept"}},
        Accepted{"block drop out quick all" + blockTail, {"drop"}, {"drop"}},
        // Tabs and runs of blanks are only separators.
        Accepted{"\tblock  drop out\tquick all !tagged VELMOR_1000000  ", {"drop"}, {"drop"}}));

class RefusedLine : public ::testing::TestWithParam<std::string> {};

// The good first line makes the expected number 2, which shows that it was accepted and that
// counting starts at 1. A translator that skipped the bad line would not throw and would run into
// FAIL.
TEST_P(RefusedLine, IsNeverDropped) {
    std::string text = pass + "on lo0 all" + passTail + "\n" + GetParam() + "\n";
    try {
        translate(text);
        FAIL() << "accepted: " << GetParam();
    } catch (const RuleError& e) {
        EXPECT_EQ(e.line(), 2u);
    }
}

// Many cases are one small step away from an accepted form. Port 70000 is above 65535, 053 has a
// leading zero, /33 exceeds the 32 bits of an IPv4 address, ICMPv6 type 300 does not fit in a
// byte, and the long interface name has 26 characters where Linux allows 15. The last case carries
// an nft separator and a second command, which must not reach a batch.
INSTANTIATE_TEST_SUITE_P(
    UnknownForms, RefusedLine,
    ::testing::Values(
        // Verdicts whose meaning depends on later rules.
        "pass out all", "pass out all no state", "pass out quick all" + passTail, "pass in all" + passTail,
        "pass out all keep state tag VELMOR_1000000", "block drop out quick all", "block out quick all" + blockTail,
        "block drop out all" + blockTail, "block return out quick all" + blockTail,
        "block drop out quick all tagged VELMOR_1000000",
        // Other tags, so that first match would no longer equal pf's verdict.
        pass + "all no state tag OTHER", "block drop out quick all ! tagged OTHER",
        // Matchers outside the set.
        pass + "on ! lo0 all" + passTail, pass + "proto icmp all" + passTail, pass + "proto gre all" + passTail,
        pass + "from any to any port 53" + passTail, pass + "proto tcp from any to any port 70000" + passTail,
        pass + "proto tcp from any to any port 053" + passTail, pass + "all user 0" + passTail,
        pass + "proto tcp all group nobody" + passTail, pass + "proto ipv6-icmp all" + passTail,
        pass + "inet6 proto ipv6-icmp all icmp6-type 300" + passTail, pass + "inet6 proto udp all icmp6-type 133" + passTail,
        pass + "from any to 10.0.0.0/33" + passTail, pass + "from any to 10.1/16" + passTail,
        pass + "from any to example.com" + passTail, pass + "from any to fe80::1%lo0" + passTail,
        pass + "inet from any to fc00::/7" + passTail, pass + "inet6 from any to 10.0.0.0/8" + passTail,
        pass + "from 10.0.0.1 to fc00::1" + passTail, pass + "from any to { }" + passTail,
        pass + "from any to { 10.0.0.1 10.0.0.2 }" + passTail, pass + "from any to any" + passTail + " extra",
        pass + "on an-interface-name-too-long all" + passTail, pass + "on utun all" + passTail,
        pass + "on egress all" + passTail, pass + "on \"lo0\" all" + passTail,
        pass + "all flags S/SA" + passTail, "# a comment", "anchor \"x\" all", "pass out all\\",
        "pass out all no state tag VELMOR_1000000; flush ruleset"));

// Order decides the verdict, because nftables stops at the first match: with the drop in front,
// loopback traffic would be lost. The empty lines and the one holding only blanks must add no
// entry to either list.
TEST(PfTranslator, KeepsOrderAndNormalSpelling) {
    auto t = translate("\n" + pass + "on lo0 all" + passTail + "\n\n  \n" + "block drop out quick all" + blockTail +
                       "\n");
    EXPECT_EQ(t.rules, (std::vector<std::string>{pass + "on lo0 all" + passTail, "block drop out quick all" + blockTail}));
    EXPECT_EQ(t.nftRules, (std::vector<std::string>{"oifname \"lo\"" + accepted, "drop"}));
}

// The searched text has the closing brace directly after the policy, so the chain is still created
// but holds no statement and lets packets through.
TEST(PfTranslator, EmptyTextHoldsNoRules) {
    auto t = translate("\n \n");
    EXPECT_TRUE(t.rules.empty());
    EXPECT_TRUE(t.tag.empty());
    EXPECT_NE(replaceBatch(t).find("policy accept;\n\t}\n"), std::string::npos);
}

TEST(PfTranslator, BatchReplacesTheWholeTable) {
    auto t = translate(pass + "on lo0 all" + passTail + "\nblock drop out quick all" + blockTail);
    // Each table is declared before it is deleted, because deleting a missing table is an error
    // that would fail the batch, while declaring an existing one changes nothing.
    const std::string replace =
        "table inet velmor_pf\ndelete table inet velmor_pf\ntable netdev velmor_pf\ndelete table netdev velmor_pf\n"
        "table inet velmor_pf {\n\tchain out {\n\t\ttype filter hook postrouting priority 110; policy accept;\n"
        "\t\toifname \"lo\"" + accepted + "\n\t\tdrop\n\t}\n}\n";
    // Without uplinks the netdev table is still deleted, so an uplink chain from an earlier batch
    // does not live on.
    EXPECT_EQ(replaceBatch(t), replace);
    // "@ll,96,16" reads the 16 bits behind two 6-byte addresses, the Ethernet type; "@ll,128,16"
    // reads the type behind one 4-byte VLAN tag; "@nh,0,4" reads the IP version. Order matters:
    // both accepts for tagged frames must precede the drop of tagged frames. An ARP frame (0x0806)
    // passes at the fourth statement, and the same frame inside a 0x8100 tag at the second.
    EXPECT_EQ(replaceBatch(t, {"en0", "wl1.5"}),
              replace +
                  "table netdev velmor_pf {\n\tchain uplink {\n"
                  "\t\ttype filter hook egress devices = { \"en0\", \"wl1.5\" } priority 0; policy accept;\n"
                  "\t\tmeta oiftype ether @ll,96,16 { 0x8100, 0x88a8 } meta skuid 0-4294967294 accept\n"
                  "\t\tmeta oiftype ether @ll,96,16 { 0x8100, 0x88a8 } @ll,128,16 != { 0x0800, 0x86dd, 0x8100, "
                  "0x88a8 } meta protocol != { ip, ip6 } accept\n"
                  "\t\tmeta oiftype ether @ll,96,16 { 0x8100, 0x88a8 } drop\n"
                  "\t\tmeta oiftype ether @ll,96,16 != { 0x0800, 0x86dd } meta protocol != { ip, ip6 } accept\n"
                  "\t\tmeta oiftype ether @ll,96,16 != { 0x0800, 0x86dd } drop\n"
                  "\t\tmeta oiftype ether @ll,96,16 0x0800 meta protocol != ip drop\n"
                  "\t\tmeta oiftype ether @ll,96,16 0x86dd meta protocol != ip6 drop\n"
                  "\t\tmeta oiftype != ether meta protocol != { ip, ip6 } @nh,0,4 != { 4, 6 } accept\n"
                  "\t\tmeta protocol ip @nh,0,4 != 4 drop\n"
                  "\t\tmeta protocol ip6 @nh,0,4 != 6 drop\n"
                  "\t\tmeta protocol != { ip, ip6 } drop\n"
                  "\t\toifname \"lo\" accept\n\t\tdrop\n\t}\n}\n");
    EXPECT_EQ(deleteBatch(),
              "table inet velmor_pf\ndelete table inet velmor_pf\ntable netdev velmor_pf\ndelete table netdev velmor_pf\n");
}

struct Uplink {
    std::string name;
    bool plain;
};

// The quotes make an empty name, or one with a blank in it, visible in the test output.
void PrintTo(const Uplink& u, std::ostream* os) { *os << '"' << u.name << '"'; }

class UplinkName : public ::testing::TestWithParam<Uplink> {};

// The predicate and the batch must agree on each name. A refused name has to throw instead of
// being left out, since an uplink missing from the device list would go without its egress rules.
// "an-interface-name" fails with 17 characters, and ".." fails although a dot inside "wlan0.100"
// is fine.
TEST_P(UplinkName, StandsInABatchOnlyWhenPlain) {
    const auto& [name, plain] = GetParam();
    EXPECT_EQ(isPlainInterfaceName(name), plain);
    auto t = translate("block drop out quick all" + blockTail);
    if (plain)
        EXPECT_NE(replaceBatch(t, {name}).find("\"" + name + "\""), std::string::npos);
    else
        EXPECT_THROW(replaceBatch(t, {name}), std::invalid_argument);
}

// The kernel takes nearly any byte in a name; a quote or a brace would end the device list.
INSTANTIATE_TEST_SUITE_P(Names, UplinkName,
                         ::testing::Values(Uplink{"en0", true}, Uplink{"enp3s0f1", true}, Uplink{"wlan0.100", true},
                                           Uplink{"eth_1-a", true}, Uplink{"", false},
                                           Uplink{"en0\" }; flush ruleset; {\"", false}, Uplink{"en 0", false},
                                           Uplink{"en0}", false}, Uplink{"an-interface-name", false},
                                           Uplink{"..", false}));

}  // namespace
}  // namespace velmor::pf
