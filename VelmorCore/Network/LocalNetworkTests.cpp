/*
 * Checks two layers that meet in private prefixes: the coding, validation and selection of
 * LocalNetwork records, then the way Network filters the chosen prefixes and cuts them out of its
 * bypass list. Selection yields the optional prefix list that tunnelNetworks accepts, and a plain
 * prefix list then goes to localExclusions and exclusions as the tunnelled part. Most rules sit in
 * named tables run by one parameterized body, and the expected lists are compared in full where
 * their order matters.
 */
#include "Network/LocalNetwork.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "Network/Network.h"
#include "Support/Failure.h"

namespace velmor {
namespace {

const std::string serverA = "0123456789abcdef01234567";
const std::string serverB = "fedcba9876543210fedcba98";

// Tells the expected failure from the other outcomes: a call that returns normally or throws
// another Failure gives false, while an exception of a different type passes through and fails the
// test by itself.
bool throwsLocalNetwork(const auto& call) {
    try {
        call();
    } catch (Failure f) {
        return f == Failure::localNetwork;
    }
    return false;
}

TEST(LocalNetwork, CodesKeysInOrder) {
    LocalNetwork network{"Дом", "192.168.50.0/24", true, {serverA, serverB}};
    auto text = json::write(network.toJson());
    // The comparison is on the written text, so it pins the key order and the unescaped Cyrillic
    // name, which a comparison of decoded values would miss.
    EXPECT_EQ(text, R"({"name":"Дом","cidr":"192.168.50.0/24","enabled":true,"servers":[")" + serverA +
                        R"(",")" + serverB + R"("]})");
    EXPECT_EQ(LocalNetwork::fromJson(json::parse(text)), network);
    // Decoding is looser than encoding: the keys come in reverse order and the unknown key "note"
    // is ignored.
    EXPECT_EQ(LocalNetwork::fromJson(json::parse(
                  R"({"servers":[],"enabled":false,"cidr":"10.0.0.0/8","name":"Lab","note":"x"})")),
              (LocalNetwork{"Lab", "10.0.0.0/8", false, {}}));
}

TEST(LocalNetwork, EqualityKeepsServerOrder) {
    // Server lists are compared as sequences, so the same two ids in another order make a
    // different record.
    EXPECT_NE((LocalNetwork{"a", "10.0.0.0/8", true, {serverA, serverB}}),
              (LocalNetwork{"a", "10.0.0.0/8", true, {serverB, serverA}}));
}

class LocalNetworkRefuses : public ::testing::TestWithParam<std::string> {};

TEST_P(LocalNetworkRefuses, BadDocument) {
    EXPECT_THROW(LocalNetwork::fromJson(json::parse(GetParam())), json::DecodeError) << GetParam();
}

// The first four documents each lack one of the four keys, which shows that none has a default.
// The last three hold a wrong type: text for the flag, a number as a server id, and null in place
// of the list.
INSTANTIATE_TEST_SUITE_P(Table, LocalNetworkRefuses, ::testing::Values(
    R"({"cidr":"10.0.0.0/8","enabled":true,"servers":[]})",
    R"({"name":"a","enabled":true,"servers":[]})",
    R"({"name":"a","cidr":"10.0.0.0/8","servers":[]})",
    R"({"name":"a","cidr":"10.0.0.0/8","enabled":true})",
    R"({"name":"a","cidr":"10.0.0.0/8","enabled":"yes","servers":[]})",
    R"({"name":"a","cidr":"10.0.0.0/8","enabled":true,"servers":[1]})",
    R"({"name":"a","cidr":"10.0.0.0/8","enabled":true,"servers":null})"));

// The name becomes the suffix of the generated test name, so it must be unique in its table and
// made of letters and digits.
struct PrefixListCase {
    std::string name;
    std::vector<std::string> prefixes;
    bool valid;
};

class ValidatePrefixes : public ::testing::TestWithParam<PrefixListCase> {};

TEST_P(ValidatePrefixes, Table) {
    const auto& c = GetParam();
    auto call = [&] { LocalNetwork::validatePrefixes(c.prefixes); };
    if (c.valid) {
        EXPECT_NO_THROW(call());
    } else {
        EXPECT_TRUE(throwsLocalNetwork(call));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ValidatePrefixes, ::testing::Values(
    PrefixListCase{"Single", {"192.168.1.0/24"}, true},
    PrefixListCase{"Empty", {}, true},
    PrefixListCase{"WholeBlocks", {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}, true},
    PrefixListCase{"Host", {"172.31.255.255/32"}, true},
    PrefixListCase{"Neighbours", {"10.0.0.0/16", "10.1.0.0/16"}, true},
    PrefixListCase{"HostBits", {"192.168.1.1/24"}, false},
    PrefixListCase{"LeadingZero", {"192.168.001.0/24"}, false},
    PrefixListCase{"SignedLength", {"192.168.1.0/+24"}, false},
    PrefixListCase{"NoLength", {"192.168.1.0"}, false},
    PrefixListCase{"EmptyLength", {"192.168.1.0/"}, false},
    PrefixListCase{"TwoSlashes", {"192.168.1.0//24"}, false},
    PrefixListCase{"TooLong", {"192.168.1.0/33"}, false},
    PrefixListCase{"HugeLength", {"192.168.1.0/4294967320"}, false},
    PrefixListCase{"SharedSpace", {"100.64.0.0/10"}, false},
    PrefixListCase{"WiderThanBlock", {"10.0.0.0/7"}, false},
    PrefixListCase{"Everything", {"0.0.0.0/0"}, false},
    PrefixListCase{"IPv6", {"fd00::/8"}, false},
    PrefixListCase{"Contained", {"10.0.0.0/8", "10.1.0.0/16"}, false},
    PrefixListCase{"Containing", {"10.1.0.0/16", "10.0.0.0/8"}, false},
    PrefixListCase{"Twice", {"192.168.1.0/24", "192.168.1.0/24"}, false},
    PrefixListCase{"BadAfterGood", {"192.168.1.0/24", "8.8.8.0/24"}, false}),
    [](const auto& info) { return info.param.name; });

// The accepted baseline. Each refused case below departs from it in one respect, so a refusal can
// be traced to that change.
LocalNetwork valid(std::string name = "Home lab") {
    return LocalNetwork{std::move(name), "192.168.50.0/24", true, {serverA}};
}

struct NetworkListCase {
    std::string name;
    std::vector<LocalNetwork> networks;
    bool valid;
};

class Validate : public ::testing::TestWithParam<NetworkListCase> {};

TEST_P(Validate, Table) {
    const auto& c = GetParam();
    auto call = [&] { LocalNetwork::validate(c.networks); };
    if (c.valid) {
        EXPECT_NO_THROW(call());
    } else {
        EXPECT_TRUE(throwsLocalNetwork(call));
    }
}

std::vector<NetworkListCase> validateCases() {
    // Applies one change to a fresh baseline and wraps the result in a list, so no case sees the
    // change made by another.
    auto with = [](auto change) {
        auto n = valid();
        change(n);
        return std::vector<LocalNetwork>{n};
    };
    // The name limit is 40 characters as a reader sees them: each emoji here is two code points
    // and eight bytes, yet forty of them pass. Names that are blank, hold control or zero-width
    // characters, or are not valid UTF-8 are refused. The id cases sit on either side of the 24
    // digits, with 23 and 25, and a disabled network is checked like an enabled one.
    std::vector<NetworkListCase> cases = {
        {"Plain", {valid()}, true},
        {"Empty", {}, true},
        {"FortyCharacters", {valid(std::string(40, 'a'))}, true},
        {"FortyOneCharacters", {valid(std::string(41, 'a'))}, false},
        // Counted as characters, not bytes: 40 Cyrillic letters are 80 bytes.
        {"FortyCyrillic", {valid([] { std::string s; for (int i = 0; i < 40; ++i) s += "ж"; return s; }())}, true},
        {"FortyEmoji", {valid([] { std::string s; for (int i = 0; i < 40; ++i) s += "👍🏽"; return s; }())}, true},
        {"EmptyName", {valid("")}, false},
        {"Blanks", {valid("   ")}, false},
        {"Tab", {valid("home\tlab")}, false},
        {"LineFeed", {valid("home\nlab")}, false},
        {"ZeroWidth", {valid("home\u200blab")}, false},
        {"InvalidUtf8", {valid("home\xff\xfelab")}, false},
        {"NoServers", with([](auto& n) { n.servers.clear(); }), false},
        {"ServerTwice", with([](auto& n) { n.servers = {serverA, serverA}; }), false},
        {"TwoServers", with([](auto& n) { n.servers = {serverA, serverB}; }), true},
        {"UpperCaseId", with([](auto& n) { n.servers = {"0123456789ABCDEF01234567"}; }), false},
        {"ShortId", with([](auto& n) { n.servers = {serverA.substr(1)}; }), false},
        {"LongId", with([](auto& n) { n.servers = {serverA + "8"}; }), false},
        {"NonHexId", with([](auto& n) { n.servers = {"0123456789abcdef0123456g"}; }), false},
        {"DisabledStillChecked", with([](auto& n) { n.enabled = false; n.name = ""; }), false},
        {"BadPrefix", with([](auto& n) { n.cidr = "192.168.50.1/24"; }), false},
    };
    auto second = valid("Office");
    second.cidr = "192.168.0.0/16";
    cases.push_back({"OverlapAcrossNetworks", {valid(), second}, false});
    // The list pushed above holds its own copy of this record, so reusing the variable leaves the
    // overlap case intact.
    second.cidr = "10.0.0.0/24";
    cases.push_back({"TwoNetworks", {valid(), second}, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, Validate, ::testing::ValuesIn(validateCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Selected, NilGivesNil) { EXPECT_EQ(LocalNetwork::selected(std::nullopt, serverA), std::nullopt); }

// A list with no usable entry gives nullopt, not an empty vector, so callers have one form of
// "nothing applies" to test for.
TEST(Selected, OnlyDisabledMatchGivesNil) {
    auto n = valid();
    n.enabled = false;
    EXPECT_EQ(LocalNetwork::selected(std::vector{n}, serverA), std::nullopt);
    EXPECT_EQ(LocalNetwork::selected(std::vector<LocalNetwork>{}, serverA), std::nullopt);
}

// The result is ordered by prefix text, not by name or input position: for serverA the third entry
// comes out before the first. Entry "d" names serverA too but is disabled, so it stays out.
TEST(Selected, EnabledForServerInTextOrder) {
    std::vector<LocalNetwork> networks = {
        {"b", "192.168.0.0/24", true, {serverA}},
        {"c", "172.16.0.0/24", true, {serverB}},
        {"a", "10.0.0.0/24", true, {serverB, serverA}},
        {"d", "10.1.0.0/24", false, {serverA}},
    };
    EXPECT_EQ(LocalNetwork::selected(networks, serverA), (std::vector<std::string>{"10.0.0.0/24", "192.168.0.0/24"}));
    EXPECT_EQ(LocalNetwork::selected(networks, serverB), (std::vector<std::string>{"10.0.0.0/24", "172.16.0.0/24"}));
    // This is serverA in upper case; ids are matched exactly, so it selects nothing.
    EXPECT_EQ(LocalNetwork::selected(networks, "0123456789ABCDEF01234567"), std::nullopt);
}

Network homeNetwork() {
    Routes routes;
    routes.uplink = Uplink{"en0", "10.0.0.1"};
    routes.attached = {"10.0.0.0/24"};
    return Network{routes, Work::none, {"10.0.0.53"}, {}, "10.0.0.20"};
}

struct TunnelCase {
    std::string name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(Network&);
    bool kept;
};

class TunnelNetworks : public ::testing::TestWithParam<TunnelCase> {};

TEST_P(TunnelNetworks, OneLab) {
    auto network = homeNetwork();
    GetParam().change(network);
    auto kept = network.tunnelNetworks(std::vector<std::string>{"192.168.1.0/24"});
    EXPECT_EQ(kept.size() == 1, GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Table, TunnelNetworks, ::testing::Values(
    TunnelCase{"Kept", [](Network&) {}, true},
    TunnelCase{"Source", [](Network& n) { n.source = "192.168.1.20"; }, false},
    TunnelCase{"Router", [](Network& n) { n.routes.uplink->router = "192.168.1.1"; }, false},
    TunnelCase{"DNS", [](Network& n) { n.dns.insert("192.168.1.53"); }, false},
    TunnelCase{"AttachedWider", [](Network& n) { n.routes.attached.insert("192.168.0.0/16"); }, false},
    TunnelCase{"WorkNarrower", [](Network& n) { n.routes.work.insert("192.168.1.128/25"); }, false},
    TunnelCase{"UnparsableBlocksIgnored",
               [](Network& n) { n.routes.work = {"192.168.1.5/24", "fd00::/8", "garbage"}; }, true},
    TunnelCase{"NeighbourAttached", [](Network& n) { n.routes.attached.insert("192.168.2.0/24"); }, true},
    TunnelCase{"NoUplink", [](Network& n) { n.routes.uplink.reset(); }, false}),
    [](const auto& info) { return info.param.name; });

TEST(TunnelNetworks, KeepsInputOrderAndSpelling) {
    auto network = homeNetwork();
    EXPECT_EQ(network.tunnelNetworks(std::nullopt), std::vector<std::string>{});
    std::vector<std::string> given = {"192.168.9.0/24", "bogus", "172.16.0.0/+16", "192.168.1.1/24", "10.0.0.0/8"};
    EXPECT_EQ(network.tunnelNetworks(given), (std::vector<std::string>{"192.168.9.0/24", "172.16.0.0/+16"}));
}

TEST(LocalExclusions, EmptyIsLocal) {
    EXPECT_EQ(Network::localExclusions({}), Network::local());
    EXPECT_EQ(Network::localExclusions({"garbage"}), Network::local());
}

TEST(LocalExclusions, CutsOneLab) {
    auto result = Network::localExclusions({"192.168.10.0/24"});
    std::vector<std::string> expected = {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8",
                                         "169.254.0.0/16", "172.16.0.0/12",
                                         "192.168.0.0/21", "192.168.8.0/23", "192.168.11.0/24", "192.168.12.0/22",
                                         "192.168.16.0/20", "192.168.32.0/19", "192.168.64.0/18", "192.168.128.0/17",
                                         "224.0.0.0/4", "240.0.0.0/4", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"};
    EXPECT_EQ(result, expected);
}

TEST(LocalExclusions, WholeBlockRemovesEntry) {
    auto expected = Network::local();
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(Network::localExclusions({"10.0.0.0/8"}), expected);
}

TEST(LocalExclusions, SeveralHolesInOneBlock) {
    auto result = Network::localExclusions({"10.0.0.0/9", "10.192.0.0/10", "172.16.0.0/13"});
    // 10/8 minus its lower half and its top quarter leaves one /10; 172.16/12 keeps its upper half.
    EXPECT_EQ(result[1], "10.128.0.0/10");
    ASSERT_EQ(result.size(), Network::local().size());
    EXPECT_EQ(result[5], "172.24.0.0/13");
}

TEST(Exclusions, ServerAndDnsJoinLocal) {
    Routes routes;
    routes.uplink = Uplink{"en0", "192.168.1.1"};
    Network network{routes, Work::none, {"1.1.1.1"}, {}, "192.168.1.20"};
    auto result = network.exclusions("203.0.113.7");
    std::vector<std::string> expected = Network::local();
    expected.push_back("1.1.1.1/32");
    expected.push_back("203.0.113.7/32");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(result, expected);
    EXPECT_EQ(result.front(), "0.0.0.0/8");
    EXPECT_EQ(result.back(), "ff00::/8");
}

TEST(Exclusions, WorkRoutesTunnelledLabsAndIPv6) {
    Routes routes;
    routes.uplink = Uplink{"en0", "192.168.1.1"};
    routes.work = {"10.8.0.0/16", "192.168.1.5/32"};
    Network network{routes, Work::split, {"2001:db8::53", "fe80::1%en0"}, {}, "192.168.1.20"};
    auto result = network.exclusions("2001:db8::7", {"10.0.0.0/8"});
    EXPECT_TRUE(std::is_sorted(result.begin(), result.end()));
    // Finds only equal neighbours, so it proves the absence of duplicates only because the list
    // was shown to be sorted first.
    EXPECT_EQ(std::adjacent_find(result.begin(), result.end()), result.end());
    auto has = [&](const std::string& text) { return std::find(result.begin(), result.end(), text) != result.end(); };
    EXPECT_TRUE(has("2001:db8::53/128"));
    EXPECT_TRUE(has("2001:db8::7/128"));
    EXPECT_TRUE(has("10.8.0.0/16"));
    EXPECT_TRUE(has("192.168.1.5/32"));
    EXPECT_FALSE(has("10.0.0.0/8"));
    EXPECT_EQ(result.size(), 12u + 4u);
}

}  // namespace
}  // namespace velmor
