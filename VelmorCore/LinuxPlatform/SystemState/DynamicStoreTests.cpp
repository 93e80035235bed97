/*
 * Checks the store from its parsing functions up to whole queries. The first tests feed literal
 * busctl prints and resolv.conf texts to the dynamicstore functions. The SystemStore tests then go
 * through DynamicStore::open with a platform table that points at temporary files and a scripted
 * busctl, and the last ones use a JSON fixture. Many expected values are built with dnsEntity, so
 * those compare complete entries, and an extra or missing service fails them.
 */
#include "LinuxPlatform/SystemState/DynamicStore.h"

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using testing::TempDir;

// Spells the key out once more instead of sharing the code's own helper, so a change to the key
// format makes these tests fail.
std::string key(const std::string& id) { return "State:/Network/Service/" + id + "/DNS"; }

// busctl --json=short get-property ... Manager DNS / Domains, as printed by systemd 252.
constexpr const char* resolvedDns =
    R"j({"type":"a(iiay)","data":[[0,2,[9,9,9,9]],[2,2,[192,168,1,1]],[2,10,[253,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]],)j"
    R"j([7,2,[10,20,0,53]]]})j";
// Link 9 appears only here and link 0 only in the DNS print, which covers links known from just
// one of the two properties.
constexpr const char* resolvedDomains =
    R"j({"type":"a(isb)","data":[[2,"home.lan",false],[7,"corp.example",true],[7,"intra.example",false],)j"
    R"j([9,"lab.example",true]]})j";

// Takes the place of the system's interface lookup, so the results do not depend on the machine's
// own links.
std::string nameOf(int index) {
    switch (index) {
        case 2: return "en0";
        case 7: return "tun3";
        case 9: return "eth1";
        default: return "";
    }
}

TEST(ResolvedState, OneServicePerLinkWithRoutingDomainsAsMatchDomains) {
    // In the DNS print, family 2 is AF_INET and 10 is AF_INET6. The address bytes starting with
    // 253 (0xfd) and ending with 1 read as fd00::1, and both addresses of link 2 end up in one
    // service, in the order printed.
    auto entries = dynamicstore::fromResolved(resolvedDns, resolvedDomains, nameOf);
    ASSERT_TRUE(entries);
    DynamicStore::Entries expected = {
        {key("Global"), dynamicstore::dnsEntity({"9.9.9.9"}, {}, {})},
        {key("en0"), dynamicstore::dnsEntity({"192.168.1.1", "fd00::1"}, {"home.lan"}, {})},
        // A tunnel link with routing-only domains is the corporate VPN's service.
        {key("OrvenaVPN-tun3"), dynamicstore::dnsEntity({"10.20.0.53"}, {"intra.example"}, {"corp.example"})},
        // Routing-only domains on a physical link stay an ordinary service.
        {key("eth1"), dynamicstore::dnsEntity({}, {}, {"lab.example"})},
    };
    EXPECT_EQ(*entries, expected);
}

TEST(ResolvedState, RootRoutingDomainIsTheEmptyMatchDomain) {
    // The same "." is given once as a routing-only domain and once as a search domain; only the
    // routing-only one is rewritten, the other stays "." in the search list.
    auto entries = dynamicstore::fromResolved(R"j({"type":"a(iiay)","data":[[7,2,[10,20,0,53]]]})j",
                                              R"j({"type":"a(isb)","data":[[7,".",true],[2,".",false]]})j", nameOf);
    ASSERT_TRUE(entries);
    DynamicStore::Entries expected = {
        {key("OrvenaVPN-tun3"), dynamicstore::dnsEntity({"10.20.0.53"}, {}, {""})},
        {key("en0"), dynamicstore::dnsEntity({}, {"."}, {})},
    };
    EXPECT_EQ(*entries, expected);
}

TEST(ResolvedState, UnknownLinkNamedByIndex) {
    // The lookup knows no name for any index, so the key has to be made from the number 42.
    auto entries = dynamicstore::fromResolved(R"j({"type":"a(iiay)","data":[[42,2,[1,2,3,4]]]})j",
                                              R"j({"type":"a(isb)","data":[]})j", [](int) { return ""; });
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->count(key("link42")), 1u);
}

TEST(ResolvedState, AddressBytesOutOfRangeAreDropped) {
    // 4294967296 would wrap to 0 if read as a 32-bit value.
    auto entries = dynamicstore::fromResolved(
        R"j({"type":"a(iiay)","data":[[2,2,[4294967296,1,1,1]],[2,2,[256,1,1,1]],[2,2,[-1,1,1,1]],[2,2,[1,1,1,1]]]})j",
        R"j({"type":"a(isb)","data":[]})j", nameOf);
    ASSERT_TRUE(entries);
    // Of the four addresses on link 2 only the last has all its bytes within 0 to 255. The other
    // three are dropped one by one, without losing the link or the whole print.
    EXPECT_EQ(*entries, (DynamicStore::Entries{{key("en0"), dynamicstore::dnsEntity({"1.1.1.1"}, {}, {})}}));
}

// One pair of prints; name becomes the last part of the test's name, so it may hold only letters,
// digits and underscores.
struct BadPrint {
    const char* name;
    const char* dns;
    const char* domains;
};

class ResolvedStateUnreadable : public ::testing::TestWithParam<BadPrint> {};

TEST_P(ResolvedStateUnreadable, GivesNothing) {
    // These cases are wrong in shape, so the whole result is refused, unlike a single bad address
    // byte, which costs only that address.
    EXPECT_FALSE(dynamicstore::fromResolved(GetParam().dns, GetParam().domains, nameOf));
}

// In each pair just one print is bad, so the refusal can be traced to it. OtherSignature has an
// empty data array and would pass if the type were not compared, and ShortTuple has two fields
// where three are required.
INSTANTIATE_TEST_SUITE_P(
    Prints, ResolvedStateUnreadable,
    ::testing::Values(BadPrint{"EmptyOutput", "", R"j({"type":"a(isb)","data":[]})j"},
                      BadPrint{"EmptyDomains", R"j({"type":"a(iiay)","data":[]})j", ""},
                      BadPrint{"OtherSignature", R"j({"type":"a(iayqs)","data":[]})j", R"j({"type":"a(isb)","data":[]})j"},
                      BadPrint{"ShortTuple", R"j({"type":"a(iiay)","data":[[1,2]]})j", R"j({"type":"a(isb)","data":[]})j"},
                      BadPrint{"DomainNotText", R"j({"type":"a(iiay)","data":[]})j", R"j({"type":"a(isb)","data":[[1,5,true]]})j"},
                      BadPrint{"NotJson", "DNS a(iiay) 0", R"j({"type":"a(isb)","data":[]})j"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolvConf, OneServiceWithServersSearchAndDomain) {
    // The text mixes in what must be skipped or trimmed: both comment signs, an options line and
    // spaces around a server. The second search line replaces old.example instead of adding to it.
    auto entries = dynamicstore::fromResolvConf(
        "# generated\n"
        "nameserver 192.0.2.53\n"
        "; comment\n"
        "  nameserver   2001:db8::53  \n"
        "search old.example\n"
        "search a.example b.example\n"
        "domain corp.example\n"
        "options ndots:2\n");
    DynamicStore::Entries expected = {
        {key("resolv.conf"),
         dynamicstore::dnsEntity({"192.0.2.53", "2001:db8::53"}, {"a.example", "b.example"}, {}, "corp.example")}};
    EXPECT_EQ(entries, expected);
}

TEST(ResolvConf, WhetherTheResolverGoesThroughResolved) {
    TempDir dir;
    auto resolved = dir.path() / "resolve";
    std::filesystem::create_directories(resolved);
    dir.write("resolve/stub-resolv.conf", "nameserver 127.0.0.53\n");
    // The link lies outside the resolved folder but its target lies inside, so the answer depends
    // on following the link.
    std::filesystem::create_symlink(resolved / "stub-resolv.conf", dir.path() / "linked.conf");
    auto stub = dir.write("stub.conf", "nameserver 127.0.0.53\noptions edns0\n");
    auto plain = dir.write("plain.conf", "nameserver 192.0.2.1\n");

    EXPECT_TRUE(dynamicstore::usesResolved(dir.file("linked.conf"), resolved.string()));
    // stub.conf is a plain file outside the folder, so only its nameserver line can give the yes.
    EXPECT_TRUE(dynamicstore::usesResolved(stub, resolved.string()));
    EXPECT_FALSE(dynamicstore::usesResolved(plain, resolved.string()));
    // A missing file is no error here: its path is outside the folder and it has no text to look
    // at, so the answer is no.
    EXPECT_FALSE(dynamicstore::usesResolved(dir.file("missing.conf"), resolved.string()));
}

// The live store, fed by files and a scripted busctl.
class SystemStore : public ::testing::Test {
protected:
    TempDir dir;
    Platform table = Platform::withToolsDir(testing::standInDir());

    // Writes a shell script in place of busctl. Its loop leaves the last argument, the property
    // name, in $last, and that decides which print is echoed. The prints stand in single quotes,
    // so they must not contain one. The mode 0755 makes the file executable.
    void busctl(const std::string& dns, const std::string& domains, int status = 0) {
        table.busctl = dir.write("busctl",
                                 "#!/bin/sh\n"
                                 "for last; do :; done\n"
                                 "[ \"$last\" = DNS ] && echo '" + dns + "'\n"
                                 "[ \"$last\" = Domains ] && echo '" + domains + "'\n"
                                 "exit " + std::to_string(status) + "\n",
                                 0755);
    }

    std::optional<DynamicStore::Entries> copy() {
        // The override has to last through both calls, because open() and copyMatching() each read
        // the platform table.
        PlatformOverride o(table);
        auto store = DynamicStore::open("test");
        EXPECT_TRUE(store);
        return store ? store->copyMatching(DynamicStore::dnsKeyPattern) : std::nullopt;
    }
};

TEST_F(SystemStore, PlainResolvConf) {
    table.resolvConf = dir.write("resolv.conf", "nameserver 192.0.2.7\nsearch office.example\n");
    // The folder does not exist and the file names no stub address, so neither test in
    // usesResolved() can send the query to busctl.
    table.resolvedRuntimeDir = dir.file("no-resolved");
    auto entries = copy();
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, dynamicstore::fromResolvConf("nameserver 192.0.2.7\nsearch office.example\n"));
}

TEST_F(SystemStore, ResolvedLinksWhenTheResolverUsesIt) {
    table.resolvConf = dir.write("resolv.conf", "nameserver 127.0.0.53\n");
    // Only link 0 is used, which is published as "Global" without a lookup, so the machine's real
    // interfaces play no part.
    busctl(R"j({"type":"a(iiay)","data":[[0,2,[192,0,2,9]]]})j", R"j({"type":"a(isb)","data":[[0,"corp.example",false]]})j");
    auto entries = copy();
    ASSERT_TRUE(entries);
    DynamicStore::Entries expected = {{key("Global"), dynamicstore::dnsEntity({"192.0.2.9"}, {"corp.example"}, {})}};
    EXPECT_EQ(*entries, expected);
}

TEST_F(SystemStore, UnreadableWhenResolvedCannotBeAsked) {
    table.resolvConf = dir.write("resolv.conf", "nameserver 127.0.0.53\n");
    // The script prints nothing and exits with 1. The result must then be nothing, and not a
    // service built from the stub address in resolv.conf.
    busctl("", "", 1);
    EXPECT_FALSE(copy());
}

TEST_F(SystemStore, UnreadableWithoutResolvConf) {
    // The query ends at the first read, before it is decided where the entries come from.
    table.resolvConf = dir.file("missing");
    EXPECT_FALSE(copy());
}

TEST_F(SystemStore, PatternSelectsKeys) {
    table.resolvConf = dir.write("resolv.conf", "nameserver 192.0.2.7\n");
    PlatformOverride o(table);
    auto store = DynamicStore::open("test");
    ASSERT_TRUE(store);
    auto ipv4 = store->copyMatching(DynamicStore::ipv4KeyPattern);
    ASSERT_TRUE(ipv4);
    // The live store makes DNS keys only, so an IPv4 pattern gives an empty map. That is a
    // successful query, unlike the unclosed bracket below, which gives nothing.
    EXPECT_TRUE(ipv4->empty());
    EXPECT_FALSE(store->copyMatching("State:/Network/Service/[/DNS"));  // not a pattern
}

TEST(FixtureStore, ServesTheDocumentAndNotifiesWatchers) {
    TempDir dir;
    Platform table;
    table.dynamicStoreFixture = dir.write("store.json", R"j({
        "State:/Network/Service/A/DNS": {"ServerAddresses": ["192.0.2.1"]},
        "State:/Network/Service/A/IPv4": {"Addresses": ["192.0.2.10"]},
        "Setup:/Network/Service/A/DNS": {}
    })j");
    PlatformOverride o(table);
    auto store = DynamicStore::open("test");
    ASSERT_TRUE(store);
    auto dns = store->copyMatching(DynamicStore::dnsKeyPattern);
    ASSERT_TRUE(dns);
    // Only one of the three keys may match: the second ends in IPv4 and the third begins with
    // "Setup:".
    ASSERT_EQ(dns->size(), 1u);
    EXPECT_EQ(dns->begin()->first, key("A"));

    // Built directly and not through open(), since set() exists only on the fixture class.
    FixtureDynamicStore fixture(DynamicStore::Entries{});
    std::vector<std::string> changed;
    ASSERT_TRUE(fixture.setNotificationKeys({DynamicStore::ipv4KeyPattern, DynamicStore::ipv6KeyPattern},
                                            [&](const std::vector<std::string>& keys) { changed = keys; }));
    // A DNS key fits neither of the two watched patterns, so the handler must stay silent.
    fixture.set(key("B"), json::Value::object());
    EXPECT_TRUE(changed.empty());
    // This key misses the first pattern and fits the second, which shows that all patterns are
    // tried. The handler is given just the key that was set.
    fixture.set("State:/Network/Service/B/IPv6", json::Value::object());
    EXPECT_EQ(changed, std::vector<std::string>{"State:/Network/Service/B/IPv6"});
}

// Keys are outside text of any length; matching them must not recurse per character.
TEST(FixtureStore, MatchesVeryLongKeys) {
    // The two keys differ only in "/more". Its slash cannot be part of an id, so the second key is
    // left out although it also ends in "/DNS".
    std::string id(100'000, 'x');
    FixtureDynamicStore store(DynamicStore::Entries{{key(id), json::Value::object()},
                                                    {key(id + "/more"), json::Value::object()}});
    auto dns = store.copyMatching(DynamicStore::dnsKeyPattern);
    ASSERT_TRUE(dns);
    ASSERT_EQ(dns->size(), 1u);
    EXPECT_EQ(dns->begin()->first, key(id));
}

TEST(FixtureStore, NullDocumentGivesNothingAndBrokenFileNoSession) {
    TempDir dir;
    Platform table;
    table.dynamicStoreFixture = dir.write("null.json", "null");
    {
        // The inner block ends this override before the table is pointed at the second file.
        PlatformOverride o(table);
        auto store = DynamicStore::open("test");
        // The session itself must exist; only the query on it gives nothing.
        ASSERT_TRUE(store);
        EXPECT_FALSE(store->copyMatching(DynamicStore::dnsKeyPattern));
    }
    // The text breaks off after the colon, so parsing throws, and open() turns that into a null
    // pointer instead of letting the exception out.
    table.dynamicStoreFixture = dir.write("broken.json", "{\"a\":");
    PlatformOverride o(table);
    EXPECT_FALSE(DynamicStore::open("test"));
}

}  // namespace
}  // namespace velmor
