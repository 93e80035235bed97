/*
 * Feeds hand-made bodies, links, quota headers and server answers to Subscription and checks which
 * servers or which Failure come out. The parsing and quota tests call parse and quotaExhausted
 * directly, mostly from tables in which an empty expectation stands for a refusal. The download
 * tests run load against a local HttpsServer whose handler returns a prepared HttpReply. They
 * share a fixture that replaces the os-release path, so the headers sent don't depend on the
 * machine. Where a link must be refused early, the server's connection count shows that nothing
 * went out.
 */
#include "Subscription/Subscription.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Support/Failure.h"
#include "Support/Json.h"
#include "TestSupport/Failures.h"
#include "TestSupport/HttpsServer.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using testing::HttpReply;
using testing::HttpRequestSeen;
using testing::HttpsServer;

// Must stay above twoLinks and the outbound strings: they are built from it during static
// initialisation, which runs from top to bottom within one source file.
const std::string uuid = "11111111-2222-3333-4444-555555555555";
const std::string otherUuid = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// Builds a link that parse accepts as it stands: reality needs a non-empty pbk, and tcp is a
// transport it allows. Two links with the same host count as one server even when tag and id
// differ, so a test that wants two servers must pass two hosts.
std::string link(const std::string& host, const std::string& tag, const std::string& id = uuid) {
    return "vless://" + id + "@" + host + ":443?security=reality&type=tcp&pbk=PUBKEY&sid=ab#" + tag;
}

using testing::failureOf;

// Names are the handle the tests compare by: one equality check covers the number of servers,
// their order and which of several repeats survived.
std::vector<std::string> namesOf(const std::vector<Endpoint>& servers) {
    std::vector<std::string> names;
    for (const auto& s : servers) names.push_back(s.name);
    return names;
}

// --- Body formats ------------------------------------------------------------------------

const std::string twoLinks = link("a.example", "A") + "\n" + link("b.example", "B") + "\n";

// Breaks text the way mail-style base64 is wrapped. The last piece may be shorter, since substr
// stops at the end, and it gets a line break as well. The width must be above zero, or the loop
// would not advance.
std::string wrapped(const std::string& text, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + "\r\n";
    return out;
}

// Base64 of a list whose encoding ends in padding, with the padding cut off.
std::string unpadded() {
    // twoLinks is 210 bytes, a multiple of 3, and its base64 would have no padding to cut. One
    // extra line feed makes 211 bytes, which encode to 284 characters ending in two "=".
    std::string list = twoLinks;
    while (list.size() % 3 == 0) list += "\n";
    std::string encoded = json::base64Encode(list);
    // Cuts at the first "=", leaving 282 characters here. Without the loop above, find would
    // return npos and the whole, valid encoding would be returned.
    return encoded.substr(0, encoded.find('='));
}

// Base64 of a list whose encoding holds a "/", optionally in the URL-safe alphabet instead.
std::string withSlash(bool urlSafe) {
    std::string list = twoLinks;
    while (list.size() % 3 != 0) list += "\n";
    std::string encoded = json::base64Encode(list + "???\n");  // "???" encodes as "Pz8/"
    // Swaps just the two characters in which the alphabets differ and leaves the padding alone, so
    // the alphabet is the single reason for the different outcome of the two cases that use this.
    if (urlSafe)
        for (auto& c : encoded) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return encoded;
}

// Base64 of the two links followed by blank lines, `size` bytes of list in all.
std::string longBase64(std::size_t size) {
    std::string list = twoLinks;
    // resize also shortens: a size under the 210 bytes of twoLinks would cut into the links
    // instead of adding blank lines.
    list.resize(size, '\n');
    return json::base64Encode(list);
}

// The extra text lands after the outbounds value and inside the object, so it has to bring its own
// leading comma, as hiddenLine does.
std::string document(const std::string& outbounds, const std::string& extra = "") {
    return "{\"outbounds\":" + outbounds + extra + "}";
}

const std::string vlessOutbound =
    R"({"type":"vless","tag":"A","server":"a.example","server_port":443,"uuid":")" + uuid +
    R"(","tls":{"enabled":true,"server_name":"a.example","reality":{"enabled":true,"public_key":"K"}}})";
const std::string trojanOutbound =
    R"({"type":"trojan","tag":"B","server":"b.example","server_port":8443,"password":"secret","tls":{"enabled":true}})";
// Two of the four entries can become servers. The direct one is no proxy, and the last vless one
// has neither tag nor uuid. Both are passed over without spoiling the rest, which leaves A and B
// in document order.
const std::string mixedOutbounds = "[{\"type\":\"direct\",\"tag\":\"direct\"}," + vlessOutbound + "," + trojanOutbound +
                                   ",{\"type\":\"vless\",\"server\":\"c.example\",\"server_port\":443}]";
// A vless line hidden between LINE SEPARATORs inside a JSON string: found only if the payload is
// read as lines.
const std::string hiddenLine = ",\"note\":\"\u2028" + link("h.example", "H") + "\u2028\"";

struct FormatCase {
    // Becomes part of the test's name, so it must be unique within its table and hold only
    // letters, digits and underscores. The name fields of the other case types follow the same
    // rule.
    const char* name;
    std::string body;
    std::vector<std::string> names;  // empty: the body is refused
};

class SubscriptionFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SubscriptionFormat, YieldsTheServersInBodyOrder) {
    const auto& c = GetParam();
    // An empty list can't mean "parsed, but no servers", because parse throws when it finds none.
    // That frees it to mark the bodies that must be refused.
    if (c.names.empty()) {
        EXPECT_EQ(failureOf([&] { Subscription::parse(c.body); }), Failure::invalid);
    } else {
        EXPECT_EQ(namesOf(Subscription::parse(c.body)), c.names);
    }
}

// Several cases pin down when a body counts as a document. If "outbounds" is a list holding
// nothing but objects, even an empty list, the body is judged as a document and hiddenLine stays
// unseen, so the result is a refusal. If an element is not an object, or "outbounds" is absent,
// the text is read as lines; the U+2028 marks then set the hidden link apart and H comes out. For
// base64, white space is ignored wherever it stands, but padding must be present and must come
// last.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SubscriptionFormat,
    ::testing::Values(
        FormatCase{"PlainList", twoLinks, {"A", "B"}},
        FormatCase{"CrLfAndBlankLines", "\r\n\r\n" + link("a.example", "A") + "\r\n\r\n" + link("b.example", "B"),
                   {"A", "B"}},
        FormatCase{"EveryLineBreak",
                   link("a.example", "A") + "\v" + link("b.example", "B") + "\f" + link("c.example", "C") + "\r" +
                       link("d.example", "D") + "\u0085" + link("e.example", "E") + "\u2028" + link("f.example", "F") +
                       "\u2029" + link("g.example", "G"),
                   {"A", "B", "C", "D", "E", "F", "G"}},
        FormatCase{"Base64", json::base64Encode(twoLinks), {"A", "B"}},
        FormatCase{"Base64In76CharacterLines", wrapped(json::base64Encode(twoLinks), 76), {"A", "B"}},
        FormatCase{"Base64WithUnicodeWhiteSpace",
                   "\u3000" + json::base64Encode(twoLinks).insert(8, "\u00a0\u2028").insert(4, "\u0085") + "\u2029",
                   {"A", "B"}},
        FormatCase{"Base64WithOtherCharacter", json::base64Encode(twoLinks) + "\u00e9", {}},
        FormatCase{"Base64WithInvalidUtf8", json::base64Encode(twoLinks) + "\xff", {}},
        FormatCase{"Base64WithoutPadding", unpadded(), {}},
        // 12,287 bytes make 16,384 characters ending in one "=".
        FormatCase{"LongBase64EndingInPadding", longBase64(12'287), {"A", "B"}},
        FormatCase{"LongWrappedBase64EndingInPadding", wrapped(longBase64(12'287), 76), {"A", "B"}},
        FormatCase{"PaddingBeforeTheEnd", longBase64(12'287) + json::base64Encode(twoLinks), {}},
        FormatCase{"ShortPaddingBeforeTheEnd", "Zg==" + json::base64Encode(twoLinks), {}},
        FormatCase{"Base64WithSlash", withSlash(false), {"A", "B"}},
        FormatCase{"UrlSafeBase64", withSlash(true), {}},
        FormatCase{"SingBoxDocument", document(mixedOutbounds), {"A", "B"}},
        FormatCase{"SingBoxDocumentInBase64", json::base64Encode(document(mixedOutbounds)), {"A", "B"}},
        FormatCase{"SingBoxDocumentAfterBlanks", " \r\n\t" + document(mixedOutbounds), {"A", "B"}},
        FormatCase{"SingBoxDocumentAfterByteOrderMark", "\xEF\xBB\xBF" + document(mixedOutbounds), {"A", "B"}},
        FormatCase{"EmptyOutboundsNeverReadAsLines", document("[]", hiddenLine), {}},
        FormatCase{"OnlyRefusedOutboundsNeverReadAsLines", document("[{\"type\":\"direct\"}]", hiddenLine), {}},
        FormatCase{"OutboundsNotAllObjectsReadAsLines", document("[{\"type\":\"direct\"},1]", hiddenLine), {"H"}},
        FormatCase{"NoOutboundsReadAsLines", "{\"servers\":[]" + hiddenLine + "}", {"H"}},
        FormatCase{"OtherSchemesSkipped",
                   "vmess://eyJhZGQiOiJ4In0=\nss://YWVzOnB3@s.example:8388#S\n" + link("a.example", "A") +
                       "\ntrojan://pw@t.example:443#T\n",
                   {"A"}},
        FormatCase{"DuplicatesKeepTheFirst",
                   link("a.example", "A") + "\n" + link("a.example", "Again", otherUuid) + "\n" +
                       link("b.example", "B") + "\n" + link("a.example", "Third"),
                   {"A", "B"}},
        // A refused link takes no id: a later link with that id is the first server to hold it.
        FormatCase{"RefusedLinkHoldsNoId",
                   link("a.example", "Refused", "not-a-uuid") + "\n" + link("a.example", "A") + "\n" +
                       link("a.example", "Again"),
                   {"A"}},
        FormatCase{"InvalidUtf8Elsewhere", "\xff\xfe junk\n" + link("a.example", "A"), {"A"}},
        FormatCase{"TrailingSpaceNotTrimmed", link("a.example", "A") + " \n", {}},
        FormatCase{"NoServer", "hello\nworld\n", {}},
        FormatCase{"OnlyWhiteSpace", " \r\n\t", {}},
        FormatCase{"Empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The line is 105 bytes, so 4,194,199 line feeds bring the body to exactly 4,194,304. One more
// line feed changes nothing in the content, so the second check can fail on size alone.
TEST(Subscription, BodyLimitIsInclusive) {
    std::string line = link("a.example", "A") + "\n";
    std::string body = line + std::string(Subscription::bodyLimit - line.size(), '\n');
    EXPECT_EQ(Subscription::parse(body).size(), 1u);
    EXPECT_EQ(failureOf([&] { Subscription::parse(body + "\n"); }), Failure::invalid);
}

// A full-size document holding over a million objects (its time is measured by the benchmarks).
TEST(Subscription, LongListOfObjectsIsJudged) {
    // The opening is 14 bytes and each turn adds 3, so the loop ends after 1,398,094 objects at
    // 4,194,296 bytes. The closing text makes 4,194,299, still under the limit: the refusal has to
    // come from the content, not from the size.
    std::string body = "{\"outbounds\":[";
    while (body.size() < Subscription::bodyLimit - 8) body += "{},";
    // The number makes the list one that is not all objects, which is known only at its very end.
    // The body then falls back to being read as lines, and no vless link is found there.
    body += "1]}";
    EXPECT_EQ(failureOf([&] { Subscription::parse(body); }), Failure::invalid);
}

// --- vless links --------------------------------------------------------------------------

struct LinkCase {
    const char* name;
    std::string line;
    // Takes the single server that the link gave. A nullptr in the table leaves the function
    // empty, which tests as false in the test body.
    std::function<void(const Endpoint&)> check;  // none: the link is refused
};

class VlessLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(VlessLink, BuildsOrRefusesTheServer) {
    const auto& c = GetParam();
    if (!c.check) {
        EXPECT_EQ(failureOf([&] { Subscription::parse(c.line); }), Failure::invalid);
        return;
    }
    auto servers = Subscription::parse(c.line);
    // ASSERT rather than EXPECT: it leaves the test on a mismatch, so servers[0] is not read from
    // a list of another length.
    ASSERT_EQ(servers.size(), 1u);
    c.check(servers[0]);
}

using Props = std::map<std::string, std::string>;

// The refused links at the end of the table are each built to break one rule. Reality needs a
// non-empty pbk and does not go over ws; tls goes over tcp, raw or ws but not grpc; the scheme is
// matched in lower case; the port must lie between 1 and 65535; raw spaces and non-ASCII
// characters are refused, while the same characters percent-encoded can pass. With "pbk=K&pbk" the
// later bare name takes the earlier value away, so that link ends up with no key.
INSTANTIATE_TEST_SUITE_P(
    Links, VlessLink,
    ::testing::Values(
        LinkCase{"RealityDefaults", "vless://" + uuid + "@a.example?pbk=KEY#Name",
                 [](const Endpoint& e) {
                     EXPECT_EQ(e.type, "vless");
                     EXPECT_EQ(e.host, "a.example");
                     EXPECT_EQ(e.port, 443);
                     EXPECT_EQ(e.name, "Name");
                     // The link names no security at all. Reality is the default, which is why pbk
                     // alone is enough here and why a link without it is refused further down.
                     EXPECT_TRUE(e.tls);
                     // With no sni parameter the host is used in its place.
                     EXPECT_EQ(e.sni, "a.example");
                     EXPECT_EQ(e.fingerprint, "chrome");
                     // A missing sid is kept as an empty short_id, not left out of the map; the
                     // comparison covers the whole map, so an additional key would fail too.
                     EXPECT_EQ(e.reality, (Props{{"public_key", "KEY"}, {"short_id", ""}}));
                     EXPECT_EQ(e.properties, (Props{{"uuid", uuid}, {"flow", ""}, {"packet_encoding", "xudp"}}));
                     // Empty optionals tell "no WebSocket" apart from a WebSocket with default
                     // values, where the path is "/" and the host is the server's own.
                     EXPECT_EQ(e.wsPath, std::nullopt);
                     EXPECT_EQ(e.wsHost, std::nullopt);
                     EXPECT_EQ(e.alpn, std::nullopt);
                 }},
        LinkCase{"RealityEveryParameter",
                 "vless://" + uuid +
                     "@a.example:8443/?security=reality&type=raw&pbk=KEY&sid=0a1b&sni=s.example&fp=firefox"
                     "&flow=xtls-rprx-vision&extra=ignored#N",
                 [](const Endpoint& e) {
                     EXPECT_EQ(e.port, 8443);
                     EXPECT_EQ(e.sni, "s.example");
                     EXPECT_EQ(e.fingerprint, "firefox");
                     EXPECT_EQ(e.reality, (Props{{"public_key", "KEY"}, {"short_id", "0a1b"}}));
                     EXPECT_EQ(e.properties.at("flow"), "xtls-rprx-vision");
                 }},
        LinkCase{"TlsWebSocketDefaults", "vless://" + uuid + "@w.example?security=tls&type=ws",
                 [](const Endpoint& e) {
                     // Without a "#" the name falls back to the host. A "#" with nothing after it
                     // is different: it gives an empty name, as EmptyFragmentGivesEmptyName shows.
                     EXPECT_EQ(e.name, "w.example");
                     EXPECT_EQ(e.wsPath, "/");
                     EXPECT_EQ(e.wsHost, "w.example");
                     EXPECT_EQ(e.sni, "w.example");
                     EXPECT_EQ(e.reality, std::nullopt);
                 }},
        LinkCase{"TlsWebSocketPathAndHost",
                 "vless://" + uuid + "@w.example?security=tls&type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example",
                 [](const Endpoint& e) {
                     // The escapes decode inside the value, so "%3Fed%3D2048" becomes part of the
                     // path and does not start parameters of its own.
                     EXPECT_EQ(e.wsPath, "/ws?ed=2048");
                     EXPECT_EQ(e.wsHost, "cdn.example");
                 }},
        LinkCase{"TlsOverTcp", "vless://" + uuid + "@t.example?security=tls&type=tcp",
                 [](const Endpoint& e) {
                     EXPECT_TRUE(e.tls);
                     EXPECT_EQ(e.wsPath, std::nullopt);
                     EXPECT_EQ(e.reality, std::nullopt);
                 }},
        LinkCase{"TlsOverRaw", "vless://" + uuid + "@t.example?security=tls&type=raw&sni=s.example",
                 [](const Endpoint& e) {
                     EXPECT_TRUE(e.tls);
                     EXPECT_EQ(e.sni, "s.example");
                     EXPECT_EQ(e.wsPath, std::nullopt);
                     EXPECT_EQ(e.reality, std::nullopt);
                 }},
        LinkCase{"AlpnList", "vless://" + uuid + "@a.example?pbk=K&alpn=h2,http%2F1.1",
                 [](const Endpoint& e) { EXPECT_EQ(e.alpn, (std::vector<std::string>{"h2", "http/1.1"})); }},
        LinkCase{"EmptyAlpn", "vless://" + uuid + "@a.example?pbk=K&alpn=",
                 [](const Endpoint& e) { EXPECT_EQ(e.alpn, (std::vector<std::string>{""})); }},
        LinkCase{"PlusStaysAndEscapesDecode", "vless://" + uuid + "@a.example?pbk=K+1&sid=a%2Bb#Fast+%D0%A1%D0%B5%D1%80",
                 [](const Endpoint& e) {
                     // "+" is not turned into a space as in form data, because it is a legal
                     // character in a key. Only percent escapes decode, so "a%2Bb" gives "a+b".
                     EXPECT_EQ(e.reality, (Props{{"public_key", "K+1"}, {"short_id", "a+b"}}));
                     EXPECT_EQ(e.name, "Fast+Сер");
                 }},
        LinkCase{"EmptyFragmentGivesEmptyName", "vless://" + uuid + "@a.example?pbk=K#",
                 [](const Endpoint& e) { EXPECT_EQ(e.name, ""); }},
        LinkCase{"EncodedBracketsAroundTheHost", "vless://" + uuid + "@%5Ba.example%5D?pbk=K",
                 [](const Endpoint& e) {
                     // Encoded brackets come off the host alone; the name and sni that default
                     // from it keep them. An IPv6 literal with plain brackets behaves differently:
                     // there the sni has none either.
                     EXPECT_EQ(e.host, "a.example");
                     EXPECT_EQ(e.name, "[a.example]");
                     EXPECT_EQ(e.sni, "[a.example]");
                 }},
        LinkCase{"LineBreaksLeaveTheName", "vless://" + uuid + "@a.example?pbk=K#A%0D%0AB%E2%80%A8C%C2%85D",
                 [](const Endpoint& e) { EXPECT_EQ(e.name, "ABCD"); }},
        LinkCase{"LongNameCut", "vless://" + uuid + "@a.example?pbk=K#" + std::string(150, 'n'),
                 [](const Endpoint& e) { EXPECT_EQ(e.name, std::string(100, 'n')); }},
        LinkCase{"CyrillicNameOverHundredBytesKept",
                 "vless://" + uuid + "@a.example?pbk=K#" + [] {
                     std::string name;
                     // Each turn adds one Cyrillic letter of two UTF-8 bytes, 60 letters and 120
                     // bytes in all. The name comes through whole, so the cut at 100 seen in
                     // LongNameCut counts characters, not bytes.
                     for (int i = 0; i < 60; ++i) name += "%D0%81";
                     return name;
                 }(),
                 [](const Endpoint& e) {
                     std::string name;
                     for (int i = 0; i < 60; ++i) name += "Ё";
                     EXPECT_EQ(e.name, name);
                 }},
        LinkCase{"EmptyPortGives443", "vless://" + uuid + "@a.example:?pbk=K",
                 [](const Endpoint& e) { EXPECT_EQ(e.port, 443); }},
        LinkCase{"PortWithLeadingZeros", "vless://" + uuid + "@a.example:000008443?pbk=K",
                 [](const Endpoint& e) { EXPECT_EQ(e.port, 8443); }},
        LinkCase{"IPv6Literal", "vless://" + uuid + "@[2001:db8::1]:443?pbk=K",
                 [](const Endpoint& e) {
                     EXPECT_EQ(e.host, "2001:db8::1");
                     EXPECT_EQ(e.sni, "2001:db8::1");
                 }},
        LinkCase{"EncodedCyrillicHost",
                 "vless://" + uuid + "@%D1%81%D0%B5%D1%80%D0%B2%D0%B5%D1%80.%D1%80%D1%84?pbk=K",
                 [](const Endpoint& e) { EXPECT_EQ(e.host, "сервер.рф"); }},
        LinkCase{"UpperCaseUuid", "vless://AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE@a.example?pbk=K",
                 [](const Endpoint& e) { EXPECT_EQ(e.properties.at("uuid"), "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"); }},
        LinkCase{"PasswordPartIgnored", "vless://" + uuid + ":secret@a.example?pbk=K",
                 [](const Endpoint& e) { EXPECT_EQ(e.properties.at("uuid"), uuid); }},
        LinkCase{"ValueHoldsEquals", "vless://" + uuid + "@a.example?pbk=K==&sid=a=b",
                 [](const Endpoint& e) { EXPECT_EQ(e.reality, (Props{{"public_key", "K=="}, {"short_id", "a=b"}})); }},
        LinkCase{"EmptyItemsAndUnknownNamesPass", "vless://" + uuid + "@a.example?&pbk=K&&=x&p=1&sni&",
                 [](const Endpoint& e) {
                     // The query splits at "&" into an empty item, pbk=K, an empty item, "=x",
                     // p=1, a bare sni and another empty item. Only pbk has an effect: the bare
                     // sni counts as not given, so the host is used for it.
                     EXPECT_EQ(e.reality, (Props{{"public_key", "K"}, {"short_id", ""}}));
                     EXPECT_EQ(e.sni, "a.example");
                 }},
        LinkCase{"LaterParameterWins", "vless://" + uuid + "@a.example?security=tls&security=reality&pbk=K",
                 [](const Endpoint& e) { EXPECT_TRUE(e.reality.has_value()); }},
        LinkCase{"RealityOverWebSocket", "vless://" + uuid + "@a.example?security=reality&type=ws&pbk=K", nullptr},
        LinkCase{"RealityWithoutKey", "vless://" + uuid + "@a.example?type=tcp", nullptr},
        LinkCase{"RealityWithEmptyKey", "vless://" + uuid + "@a.example?pbk=", nullptr},
        LinkCase{"BareParameterRemovesValue", "vless://" + uuid + "@a.example?pbk=K&pbk", nullptr},
        LinkCase{"TlsOverGrpc", "vless://" + uuid + "@a.example?security=tls&type=grpc", nullptr},
        LinkCase{"SecurityNone", "vless://" + uuid + "@a.example?security=none", nullptr},
        LinkCase{"UpperCaseScheme", "VLESS://" + uuid + "@a.example?pbk=K", nullptr},
        LinkCase{"NoUser", "vless://a.example?pbk=K", nullptr},
        LinkCase{"MalformedUuid", "vless://1234@a.example?pbk=K", nullptr},
        LinkCase{"PortOutOfRange", "vless://" + uuid + "@a.example:65536?pbk=K", nullptr},
        LinkCase{"PortFarOutOfRange", "vless://" + uuid + "@a.example:99999999999999999999999?pbk=K", nullptr},
        LinkCase{"PortZero", "vless://" + uuid + "@a.example:0?pbk=K", nullptr},
        LinkCase{"SpaceInside", "vless://" + uuid + "@a.example?pbk=K&sni=a b", nullptr},
        LinkCase{"RawNonAscii", "vless://" + uuid + "@сервер.рф?pbk=K", nullptr},
        LinkCase{"BadEscape", "vless://" + uuid + "@a.example?pbk=%zz", nullptr},
        LinkCase{"EscapeThatIsNotUtf8", "vless://" + uuid + "@a.example?pbk=%ff", nullptr},
        LinkCase{"UnderscoreHost", "vless://" + uuid + "@a_b.example?pbk=K", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Subscription, LinksDifferingOnlyInNameOrUuidGiveOneServer) {
    auto servers = Subscription::parse(link("a.example", "First") + "\n" + link("a.example", "Second", otherUuid));
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].name, "First");
    // The uuid is checked as well as the name, to show that the first link is kept whole and not
    // merged with fields of the second.
    EXPECT_EQ(servers[0].properties.at("uuid"), uuid);
}

TEST(Subscription, RepeatsNextToEachOtherKeepTheFirstAndTheOrder) {
    // Repeats side by side and a few apart, refused links between them.
    std::string body;
    for (int i = 0; i < 40; ++i) {
        // Integer division gives each host to two neighbours: i = 0 and 1 both make h0, 2 and 3
        // make h1, up to h19.
        std::string host = "h" + std::to_string(i / 2) + ".example";
        body += link(host, "n" + std::to_string(i)) + "\nvless://broken\n";
        // Brings h0 back after i = 0, 5, 10 and so on to 35, so a repeat must be recognised when
        // other servers stand between it and the first, not only when the two are adjacent.
        if (i % 5 == 0) body += link("h0.example", "late" + std::to_string(i)) + "\n";
    }
    std::vector<std::string> names;
    // The first link of each pair has the even number, so 20 names are expected, n0 to n38, and
    // none of the "late" ones.
    for (int i = 0; i < 40; i += 2) names.push_back("n" + std::to_string(i));
    EXPECT_EQ(namesOf(Subscription::parse(body)), names);
}

// Hundreds of servers, then each of them again: every repeat is found however far back its
// first stands, in a list and in a document alike.
std::vector<std::string> manyServers(bool asDocument, std::vector<std::string>& names) {
    std::vector<std::string> items;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 300; ++i) {
            std::string host = "h" + std::to_string(i) + ".example";
            std::string name = (round ? "again" : "first") + std::to_string(i);
            // Names are collected in the first round only. The items come to 600 and the expected
            // names to 300, since the second round offers the same hosts again under other names.
            if (!round) names.push_back(name);
            items.push_back(asDocument ? R"({"type":"vless","tag":")" + name + R"(","server":")" + host +
                                             R"(","server_port":443,"uuid":")" + uuid + R"("})"
                                       : link(host, name));
        }
    return items;
}

TEST(Subscription, RepeatsAreDroppedAcrossLongBodies) {
    for (bool asDocument : {false, true}) {
        std::vector<std::string> names;
        auto items = manyServers(asDocument, names);
        std::string body;
        // The separator goes before each item but the first: a comma inside the JSON list, a line
        // feed between links. A trailing comma would make the document invalid JSON.
        for (const auto& item : items) body += (body.empty() ? "" : asDocument ? "," : "\n") + item;
        if (asDocument) body = document("[" + body + "]");
        EXPECT_EQ(namesOf(Subscription::parse(body)), names) << (asDocument ? "document" : "list");
    }
}

// --- Quota header -------------------------------------------------------------------------

struct QuotaCase {
    const char* name;
    std::string header;
    double now;
    bool exhausted;
};

class Quota : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(Quota, DecidesWhetherTheSubscriptionIsUsedUp) {
    EXPECT_EQ(Subscription::quotaExhausted(GetParam().header, GetParam().now), GetParam().exhausted);
}

// Used up means upload plus download has reached total, or expire is not later than now; equality
// counts in both. So 5 + 5 against 10 is exhausted, and in StrtodForms 1e1 + 0 = 10 passes 0x1p3,
// which is 8. A total or expire of 0 sets no limit, and nan compares false with anything. Blanks
// around a whole piece are trimmed but not those around "=", so "total = 10" sets no total. A
// later value replaces an earlier one, and one that is no number removes it.
INSTANTIATE_TEST_SUITE_P(
    Headers, Quota,
    ::testing::Values(QuotaCase{"Missing", "", 1000, false},
                      QuotaCase{"TrafficEqualsTotal", "upload=0; download=10; total=10; expire=0", 1000, true},
                      QuotaCase{"TrafficBelowTotal", "upload=2; download=7; total=10", 1000, false},
                      QuotaCase{"UploadAndDownloadAdd", "upload=5;download=5;total=10", 1000, true},
                      QuotaCase{"TotalZeroNeverRunsOut", "upload=100; download=100; total=0", 1000, false},
                      QuotaCase{"ExpireZeroNeverExpires", "expire=0", 1000, false},
                      QuotaCase{"ExpireInThePast", "expire=1", 1000, true},
                      QuotaCase{"ExpireNow", "expire=1000", 1000, true},
                      QuotaCase{"ExpireLater", "expire=1000.5", 1000, false},
                      QuotaCase{"BlanksAroundEqualsIgnored", "download=10; total = 10", 1000, false},
                      QuotaCase{"BlanksAroundPiecesTrimmed", "\tdownload=10 ;\u00a0 total=10\t", 1000, true},
                      QuotaCase{"LaterNonNumberRemovesTotal", "download=10; total=10; total=none", 1000, false},
                      QuotaCase{"LaterNumberReplaces", "download=10; total=100; total=10", 1000, true},
                      QuotaCase{"ThreePartsIgnored", "download=10; total=10=10", 1000, false},
                      QuotaCase{"KeysAreCaseSensitive", "download=10; Total=10", 1000, false},
                      QuotaCase{"StrtodForms", "download=1e1; upload=+0; total=0x1p3", 1000, true},
                      QuotaCase{"NotANumberNeverExhausts", "download=10; total=nan; expire=nan", 1000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Download -----------------------------------------------------------------------------

double secondsNow() {
    // Uses the system clock because expire counts seconds since 1970; a steady clock has no fixed
    // relation to that date.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SubscriptionLoad : public ::testing::Test {
protected:
    SubscriptionLoad() : override_(withOsRelease()) {}

    // Runs while override_ is being initialised and writes into dir_, so it relies on dir_ being
    // constructed already. It starts from the default table and changes a single entry, leaving
    // the rest of the platform as it is.
    Platform withOsRelease() {
        Platform table = Platform::defaults();
        table.osRelease = dir_.write("os-release", "NAME=Test\nPRETTY_NAME=\"Velmor Test OS 1\"\n");
        return table;
    }

    // The test server's certificate comes from its own CA, which the system store doesn't hold.
    // Without this caFile the load would end in a TLS error before any answer could be judged.
    static HttpClient trusting(const HttpsServer& server) {
        HttpClient client;
        client.caFile = server.caFile();
        return client;
    }

    static std::optional<Failure> loadFailure(const HttpsServer& server, const std::string& url,
                                              const std::string& hardware = "0123456789abcdef") {
        return failureOf([&] { Subscription::load(url, hardware, trusting(server)); });
    }

private:
    // Must be declared before override_: members are constructed in this order and destroyed in
    // reverse, so the directory exists before the table points into it and until the override is
    // gone.
    testing::TempDir dir_;
    PlatformOverride override_;
};

TEST_F(SubscriptionLoad, ReturnsTheServersAndSendsTheDeviceHeaders) {
    // A quota that is present but not used up, with 3 of 100 bytes spent and an hour left, so the
    // test also shows that the header by itself doesn't stop a load.
    std::string quota = "upload=1; download=2; total=100; expire=" + std::to_string(secondsNow() + 3600);
    HttpsServer server([&](const HttpRequestSeen&) {
        return HttpReply(200, {{"subscription-userinfo", quota}}, json::base64Encode(twoLinks));
    });
    auto servers = Subscription::load(server.url("/sub/abc?token=t1"), "0123456789abcdef", trusting(server));
    EXPECT_EQ(namesOf(servers), (std::vector<std::string>{"A", "B"}));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/sub/abc?token=t1");
    // Picks out the headers that load sets itself. Others, such as Host, are left aside, while the
    // order and number of the chosen ones are still compared.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& header : requests[0].headers)
        if (header.first == "User-Agent" || header.first.starts_with("x-")) ours.push_back(header);
    // The last value is the PRETTY_NAME of the os-release file written by the fixture, without its
    // quotes; the NAME line is not what gets sent.
    std::vector<std::pair<std::string, std::string>> expected = {{"User-Agent", "singbox"},
                                                                 {"x-hwid", "0123456789abcdef"},
                                                                 {"x-device-os", "darwin"},
                                                                 {"x-device-model", "Velmor Connect"},
                                                                 {"x-ver-os", "Velmor Test OS 1"}};
    EXPECT_EQ(ours, expected);
}

// Adds the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class SubscriptionStatus : public SubscriptionLoad, public ::testing::WithParamInterface<int> {};

TEST_P(SubscriptionStatus, AnythingButOkIsAFetchFailure) {
    // The body is a good list, so the status is the only ground for refusal. Even 204, a success
    // code, is refused, and so is a 301 that names no Location.
    HttpsServer server([](const HttpRequestSeen&) { return HttpReply(GetParam(), {}, twoLinks); });
    EXPECT_EQ(loadFailure(server, server.url("/sub")), Failure::fetch);
}

INSTANTIATE_TEST_SUITE_P(Statuses, SubscriptionStatus, ::testing::Values(204, 301, 403, 404, 500));

TEST_F(SubscriptionLoad, AnAnswerThatIsNotHttpIsAFetchFailure) {
    HttpsServer server([](const HttpRequestSeen&) {
        HttpReply reply;
        reply.raw = twoLinks;
        return reply;
    });
    EXPECT_EQ(loadFailure(server, server.url("/sub")), Failure::fetch);
}

// The redirect itself carries a quota that ran out in 1970. If it were judged, the load would fail
// as expired; the final answer has no such header, so both servers come back. The relative
// Location also has to be resolved against the first address.
TEST_F(SubscriptionLoad, FollowsHttpsRedirectsAndReadsTheQuotaOfTheLastAnswer) {
    HttpsServer server([](const HttpRequestSeen& request) {
        if (request.target == "/start")
            return HttpReply(302, {{"Location", "/final"}, {"subscription-userinfo", "expire=1"}});
        return HttpReply(200, {}, twoLinks);
    });
    EXPECT_EQ(Subscription::load(server.url("/start"), "0123456789abcdef", trusting(server)).size(), 2u);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(SubscriptionLoad, RedirectToPlainHttpIsAFetchFailureAndSendsNothingThere) {
    // Declared before the HTTPS server because that server's handler asks it for its address; this
    // way it also outlives the handler.
    HttpsServer plain([](const HttpRequestSeen&) { return HttpReply(200, {}, twoLinks); }, /*tls=*/false);
    HttpsServer server([&](const HttpRequestSeen&) { return HttpReply(301, {{"Location", plain.url("/sub")}}); });
    EXPECT_EQ(loadFailure(server, server.url("/sub")), Failure::fetch);
    // Counts connections, not requests: the plain address must not even be dialled, since the
    // device headers would travel there unencrypted.
    EXPECT_EQ(plain.connections(), 0);
}

TEST_F(SubscriptionLoad, RedirectToSomethingThatIsNoAddressIsAFetchFailure) {
    HttpsServer server([&](const HttpRequestSeen&) { return HttpReply(302, {{"Location", "https://a b/"}}); });
    EXPECT_EQ(loadFailure(server, server.url("/sub")), Failure::fetch);
}

TEST_F(SubscriptionLoad, ExhaustedQuotaIsExpiredWhateverTheHeaderCase) {
    // One header for each way to run out: traffic, with 0 + 10 against a total of 10, and time,
    // with an expiry one second into 1970. The header name is capitalised here and in lower case
    // elsewhere, because HTTP header names ignore case.
    for (std::string header : {"upload=0; download=10; total=10; expire=0", "expire=1"}) {
        HttpsServer server([&](const HttpRequestSeen&) {
            return HttpReply(200, {{"Subscription-Userinfo", header}}, twoLinks);
        });
        EXPECT_EQ(loadFailure(server, server.url("/sub")), Failure::expired) << header;
    }
}

struct CutShortCase {
    const char* name;
    HttpReply reply;
    Failure expected;
};

class SubscriptionCutShort : public SubscriptionLoad, public ::testing::WithParamInterface<CutShortCase> {};

// The head is judged before the body: a body that then breaks off cannot hide it.
TEST_P(SubscriptionCutShort, StatusAndQuotaComeBeforeTheBody) {
    HttpReply reply = GetParam().reply;
    // Announces 1000 bytes while the replies carry at most the 4 of "gone", so the transfer breaks
    // off early. If the body were awaited first, the broken transfer would be reported in place of
    // the status or the quota.
    reply.contentLength = 1000;
    HttpsServer server([&](const HttpRequestSeen&) { return reply; });
    EXPECT_EQ(loadFailure(server, server.url("/sub")), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, SubscriptionCutShort,
    ::testing::Values(CutShortCase{"NotFound", HttpReply(404, {}, ""), Failure::fetch},
                      CutShortCase{"NotFoundWithSomeBody", HttpReply(404, {}, "gone"), Failure::fetch},
                      CutShortCase{"Expired", HttpReply(200, {{"subscription-userinfo", "expire=1"}}, ""),
                                   Failure::expired}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SubscriptionLoad, RefusesABodyWithoutServers) {
    for (std::string body : {"", "<html>nothing</html>"}) {
        HttpsServer server([&](const HttpRequestSeen&) { return HttpReply(200, {}, body); });
        EXPECT_EQ(loadFailure(server, server.url("/sub")), Failure::invalid) << body;
    }
}

struct SizeCase {
    const char* name;
    std::size_t size;
    bool rest;  // announce twice the size and hold the connection open after sending `size`
    bool accepted;
};

class SubscriptionBodySize : public SubscriptionLoad, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SubscriptionBodySize, IsCappedWhileItStreams) {
    const auto& c = GetParam();
    std::string line = link("a.example", "A") + "\n";
    // The size must be at least the 105 bytes of the line, or the subtraction would wrap around to
    // a huge count. The padding is blank lines, so the body has one valid server at any size, and
    // only its length can get it refused.
    std::string body = line + std::string(c.size - line.size(), '\n');
    HttpsServer server([&](const HttpRequestSeen&) {
        HttpReply reply(200, {}, body);
        if (c.rest) {
            // For one byte over the limit this announces 8,388,610 bytes and then stalls, so the
            // end of the body never arrives.
            reply.contentLength = 2 * c.size;
            reply.stallAfterBody = true;
        }
        return reply;
    });
    HttpClient client = trusting(server);
    // Deliberately longer than the 20 seconds allowed below: a load that waited for the rest of a
    // stalled body would run into this timeout and miss the bound, while one that stops at the
    // limit stays well under it.
    client.timeout = std::chrono::seconds(30);
    auto started = std::chrono::steady_clock::now();
    auto failure = failureOf([&] { Subscription::load(server.url("/sub"), "0123456789abcdef", client); });
    EXPECT_EQ(failure, c.accepted ? std::nullopt : std::optional(Failure::invalid));
    // A refusal comes at the limit, not when the announced body would have ended.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SubscriptionBodySize,
                         ::testing::Values(SizeCase{"ExactlyTheLimit", Subscription::bodyLimit, false, true},
                                           SizeCase{"OneByteMore", Subscription::bodyLimit + 1, false, false},
                                           SizeCase{"MoreStillComing", Subscription::bodyLimit + 1, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class SubscriptionLink : public SubscriptionLoad, public ::testing::WithParamInterface<std::string> {};

TEST_P(SubscriptionLink, IsRefusedBeforeAnyRequest) {
    HttpsServer server([](const HttpRequestSeen&) { return HttpReply(200, {}, twoLinks); });
    std::string url = GetParam();
    // The port is known only once the server runs, so the table holds a placeholder. Some links
    // have none, and the check is needed for them because replace throws when given npos.
    if (auto at = url.find("PORT"); at != std::string::npos) url.replace(at, 4, std::to_string(server.port()));
    EXPECT_EQ(loadFailure(server, url), Failure::invalid);
    // Tells a refusal of the link itself from one made after an exchange: the server is listening,
    // yet nobody has connected.
    EXPECT_EQ(server.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, SubscriptionLink,
                         ::testing::Values("HTTPS://127.0.0.1:PORT/sub", "Https://127.0.0.1:PORT/sub",
                                           "http://127.0.0.1:PORT/sub", "https://user@127.0.0.1:PORT/sub",
                                           "https://user:pw@127.0.0.1:PORT/sub", "https://:pw@127.0.0.1:PORT/sub",
                                           "https://@127.0.0.1:PORT/sub", "https:///sub", "https:127.0.0.1:PORT/sub",
                                           "https://127.0.0.1:PORT/a b", "https://127.0.0.1:99999/sub", "",
                                           "127.0.0.1:PORT/sub"));

TEST_F(SubscriptionLoad, RefusesADeviceIdentifierThatWouldBreakTheRequest) {
    HttpsServer server([](const HttpRequestSeen&) { return HttpReply(200, {}, twoLinks); });
    // The line break would end the x-hwid header and let the rest of the identifier pass as a
    // header of its own, so the value is refused before anything is sent.
    EXPECT_EQ(loadFailure(server, server.url("/sub"), "0123\r\nx-other: 1"), Failure::invalid);
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(SubscriptionLoad, PassesTransportErrorsOnWithoutTheLink) {
    HttpsServer server([](const HttpRequestSeen&) { return HttpReply(200, {}, twoLinks); });
    try {
        // The default client trusts only the system store, never the test CA.
        Subscription::load(server.url("/sub?token=secret-token"), "0123456789abcdef");
        // Reached only if load returns normally, which would mean that a certificate from an
        // unknown CA had been accepted. A Failure in place of the transport error is not caught
        // here and fails the test as well.
        FAIL() << "no error";
    } catch (const HttpClient::Error& error) {
        EXPECT_EQ(error.kind(), HttpClient::Error::Kind::tls);
        // The token in the query gives access to the subscription, and error messages tend to end
        // up in logs, so the text must not repeat it.
        EXPECT_EQ(std::string(error.what()).find("secret-token"), std::string::npos);
    }
}

}  // namespace
}  // namespace velmor
