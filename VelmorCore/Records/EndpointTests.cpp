/*
 * Exercises Endpoint from five sides: the id, the validation rules, import from a sing-box
 * outbound, writing an outbound, and the stored record form. Most tests start from one of two
 * small valid records and change one thing, so a failure points to a single rule. Broken rules
 * surface as Failure::invalid and are checked through refused(), while wrong types in stored
 * records surface as json::DecodeError and are checked directly. Written JSON is compared as whole
 * text, so key order counts too.
 */
#include "Records/Endpoint.h"

#include <functional>

#include <gtest/gtest.h>

#include "Support/Failure.h"
#include "Support/Crypto.h"
#include "Support/Unicode.h"

namespace velmor {
namespace {

using namespace std::string_literals;

// Shared by the records, the import texts and the expected output, so it has to stay a valid UUID.
// The id pinned below does not depend on it.
const std::string uuid = "3f1c2a4e-8b7d-4c6a-9e2f-1a2b3c4d5e6f";

// The smallest vless record that validates, with every optional field absent. The pinned id is
// computed from its type, host and port, so changing one of them breaks that test.
Endpoint vless() {
    Endpoint e;
    e.name = "Server";
    e.host = "a.example";
    e.port = 443;
    e.type = "vless";
    e.properties = {{"uuid", uuid}};
    return e;
}

// The whole map is replaced, so no uuid is left over; the case that turns this record into vmess
// relies on that to be refused.
Endpoint trojan() {
    Endpoint e = vless();
    e.type = "trojan";
    e.properties = {{"password", "secret"}};
    return e;
}

// True means that a Failure was thrown; one other than invalid also fails the test through the
// EXPECT. An exception of another type, such as json::DecodeError, is not caught here and fails
// the calling test.
bool refused(const std::function<void()>& f) {
    try {
        f();
    } catch (Failure failure) {
        EXPECT_EQ(failure, Failure::invalid);
        return true;
    }
    return false;
}

// For pieces longer than one byte, such as a letter with a combining mark or a flag, which the
// fill constructor of std::string cannot repeat.
std::string repeated(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// --- Identity -------------------------------------------------------------------------------

TEST(EndpointIdentity, HashesTheJoinedTextsWithNulSeparators) {
    // The separators are added as single characters because a NUL inside a plain literal would end
    // the text early. Five bytes of type, nine of host, three of port and five separators make 22;
    // the last three separators stand before the absent sni, wsPath and wsHost.
    const std::string input = "vless"s + '\0' + "a.example" + '\0' + "443" + '\0' + '\0' + '\0';
    ASSERT_EQ(input.size(), 5u + 9u + 3u + 5u);
    auto digest = crypto::sha256(input);
    // Twelve bytes of the digest, at two digits each, give the 24 characters checked next.
    EXPECT_EQ(vless().id(), crypto::hex(std::span<const std::uint8_t>(digest).first(12)));
    EXPECT_EQ(vless().id().size(), 24u);
    // Worked out independently of the helpers above.
    EXPECT_EQ(vless().id(), "38338c73b2f11343d647bf60");
}

TEST(EndpointIdentity, BytesAreWhatTheIdSpells) {
    auto e = vless();
    e.port = 65535;
    e.sni = "s.example";
    e.wsPath = "/ws";
    // bytes is a copy, so it still holds the old id after the port changes. The later calls reuse
    // the thread's input buffer, so the last check also needs that buffer to be cleared and filled
    // afresh.
    auto bytes = e.idBytes();
    EXPECT_EQ(crypto::hex(bytes), e.id());
    e.port = 443;
    EXPECT_NE(e.idBytes(), bytes);
}

TEST(EndpointIdentity, CoversAddressAndTransportOnly) {
    auto base = vless();
    // All six fields that stay out of the id are changed at once here; the loop below repeats them
    // one at a time to show that each also matters to equality.
    auto other = base;
    other.name = "Other";
    other.properties["uuid"] = "00000000-0000-0000-0000-000000000000";
    other.tls = true;
    other.fingerprint = "chrome";
    other.reality = std::map<std::string, std::string>{{"public_key", "k"}};
    other.alpn = std::vector<std::string>{"h2"};
    EXPECT_EQ(other.id(), base.id());
    EXPECT_NE(other, base);
    // Each of these alone keeps the identity but makes another record.
    std::vector<std::function<void(Endpoint&)>> outsideIdentity = {
        [](Endpoint& e) { e.name = "Other"; },
        [](Endpoint& e) { e.properties["uuid"] = "00000000-0000-0000-0000-000000000000"; },
        [](Endpoint& e) { e.tls = true; },
        [](Endpoint& e) { e.fingerprint = "chrome"; },
        [](Endpoint& e) { e.reality = std::map<std::string, std::string>{}; },
        [](Endpoint& e) { e.alpn = std::vector<std::string>{}; },
    };
    for (std::size_t i = 0; i < outsideIdentity.size(); ++i) {
        // Each change starts from a fresh copy, so the effects do not add up, and the index
        // printed on failure names the one at fault.
        auto changed = base;
        outsideIdentity[i](changed);
        EXPECT_EQ(changed.id(), base.id()) << i;
        EXPECT_NE(changed, base) << i;
    }

    // sni and wsHost are given the same text as the host on purpose. The id still changes, because
    // every part has its own place between the separators.
    std::vector<std::function<void(Endpoint&)>> changes = {
        [](Endpoint& e) { e.type = "vmess"; },     [](Endpoint& e) { e.host = "b.example"; },
        [](Endpoint& e) { e.port = 8443; },        [](Endpoint& e) { e.sni = "a.example"; },
        [](Endpoint& e) { e.wsPath = "/"; },       [](Endpoint& e) { e.wsHost = "a.example"; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        auto changed = base;
        changes[i](changed);
        EXPECT_NE(changed.id(), base.id()) << i;
    }
    // An empty sni stands for the same text as an absent one.
    auto emptySni = base;
    emptySni.sni = "";
    EXPECT_EQ(emptySni.id(), base.id());
}

// --- Validation -----------------------------------------------------------------------------

struct ValidationCase {
    // Becomes part of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char* label;
    // A function instead of a finished record, so that the record is built while the test runs and
    // not during static initialization.
    std::function<Endpoint()> make;
    bool passes;
};

class EndpointValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(EndpointValidation, FollowsTheRules) {
    auto e = GetParam().make();
    // A record counts as passing when nothing is thrown; for the others refused() also checks that
    // the failure is Failure::invalid.
    EXPECT_EQ(!refused([&] { e.validate(); }), GetParam().passes);
}

// Takes the record by value, so a change touches this copy alone and the result can be returned
// from a one-line lambda.
Endpoint with(Endpoint e, const std::function<void(Endpoint&)>& change) {
    change(e);
    return e;
}

// Limits are tested from both sides: ports 0 and 1, 65535 and 65536, hosts of 253 and 254
// characters. Each refused entry should break one rule only, otherwise it could pass for another
// reason.
const ValidationCase validationCases[] = {
    {"vless", [] { return vless(); }, true},
    {"trojan", [] { return trojan(); }, true},
    {"port0", [] { return with(vless(), [](Endpoint& e) { e.port = 0; }); }, false},
    {"port1", [] { return with(vless(), [](Endpoint& e) { e.port = 1; }); }, true},
    {"port65535", [] { return with(vless(), [](Endpoint& e) { e.port = 65535; }); }, true},
    {"port65536", [] { return with(vless(), [](Endpoint& e) { e.port = 65536; }); }, false},
    {"portNegative", [] { return with(vless(), [](Endpoint& e) { e.port = -443; }); }, false},
    {"typeUpperCase", [] { return with(vless(), [](Endpoint& e) { e.type = "VLESS"; }); }, false},
    {"typeUnknown", [] { return with(trojan(), [](Endpoint& e) { e.type = "socks"; }); }, false},
    {"typeEmpty", [] { return with(trojan(), [](Endpoint& e) { e.type = ""; }); }, false},
    {"hostEmpty", [] { return with(vless(), [](Endpoint& e) { e.host = ""; }); }, false},
    {"host253", [] { return with(vless(), [](Endpoint& e) { e.host = std::string(253, 'a'); }); }, true},
    {"host254", [] { return with(vless(), [](Endpoint& e) { e.host = std::string(254, 'a'); }); }, false},
    // 253 characters of two scalars each: counted as characters, not scalars or bytes.
    {"host253Combined", [] { return with(vless(), [](Endpoint& e) { e.host = repeated("e\u0301", 253); }); }, true},
    {"host254Combined", [] { return with(vless(), [](Endpoint& e) { e.host = repeated("e\u0301", 254); }); }, false},
    {"hostUnderscore", [] { return with(vless(), [](Endpoint& e) { e.host = "a_b.example"; }); }, false},
    {"hostBrackets", [] { return with(vless(), [](Endpoint& e) { e.host = "[2001:db8::1]"; }); }, false},
    {"hostSpace", [] { return with(vless(), [](Endpoint& e) { e.host = "a b"; }); }, false},
    {"hostPercent", [] { return with(vless(), [](Endpoint& e) { e.host = "fe80::1%en0"; }); }, false},
    {"hostSlash", [] { return with(vless(), [](Endpoint& e) { e.host = "a.example/x"; }); }, false},
    {"hostNul", [] { return with(vless(), [](Endpoint& e) { e.host = "a"s + '\0' + "b"; }); }, false},
    {"hostInvalidUtf8", [] { return with(vless(), [](Endpoint& e) { e.host = "a\xff"; }); }, false},
    {"hostAnyV6", [] { return with(vless(), [](Endpoint& e) { e.host = "::"; }); }, false},
    {"hostAnyV4", [] { return with(vless(), [](Endpoint& e) { e.host = "0.0.0.0"; }); }, false},
    {"hostV6", [] { return with(vless(), [](Endpoint& e) { e.host = "2001:db8::1"; }); }, true},
    {"hostCyrillic", [] { return with(vless(), [](Endpoint& e) { e.host = "сервер.пример.рф"; }); }, true},
    {"hostLeadingHyphen", [] { return with(vless(), [](Endpoint& e) { e.host = "-a.example"; }); }, true},
    {"propertyUnknown", [] { return with(vless(), [](Endpoint& e) { e.properties["server"] = "x"; }); }, false},
    {"propertiesAllFields",
     [] {
         // uuid keeps its valid value because "x" would fail the UUID check. The other keys are
         // free text for a vless record, so any value will do.
         return with(vless(), [](Endpoint& e) {
             for (const auto& key : Endpoint::fields())
                 if (key != "uuid") e.properties[key] = "x";
         });
     },
     true},
    {"realityEmpty",
     [] { return with(vless(), [](Endpoint& e) { e.reality = std::map<std::string, std::string>{}; }); }, true},
    {"realityKeys",
     [] {
         return with(vless(), [](Endpoint& e) {
             e.reality = std::map<std::string, std::string>{{"public_key", "k"}, {"short_id", "01"}};
         });
     },
     true},
    {"realityUnknownKey",
     [] {
         // "enabled" belongs to the outbound form, where outbound() writes it itself; a record
         // that stores it is refused.
         return with(vless(),
                     [](Endpoint& e) { e.reality = std::map<std::string, std::string>{{"enabled", "true"}}; });
     },
     false},
    {"uuidUpperCase", [] { return with(vless(), [](Endpoint& e) { e.properties["uuid"] = "3F1C2A4E-8B7D-4C6A-9E2F-1A2B3C4D5E6F"; }); }, true},
    {"uuidNotUuid", [] { return with(vless(), [](Endpoint& e) { e.properties["uuid"] = "not-a-uuid"; }); }, false},
    {"uuidNoHyphens", [] { return with(vless(), [](Endpoint& e) { e.properties["uuid"] = "3f1c2a4e8b7d4c6a9e2f1a2b3c4d5e6f"; }); }, false},
    {"uuidBraced", [] { return with(vless(), [](Endpoint& e) { e.properties["uuid"] = "{" + uuid + "}"; }); }, false},
    {"uuidNonHex", [] { return with(vless(), [](Endpoint& e) { e.properties["uuid"] = "3f1c2a4e-8b7d-4c6a-9e2f-1a2b3c4d5e6g"; }); }, false},
    {"uuidMissing", [] { return with(vless(), [](Endpoint& e) { e.properties.clear(); }); }, false},
    {"vmessUuid", [] { return with(vless(), [](Endpoint& e) { e.type = "vmess"; }); }, true},
    {"vmessPasswordOnly", [] { return with(trojan(), [](Endpoint& e) { e.type = "vmess"; }); }, false},
    {"trojanEmptyPassword", [] { return with(trojan(), [](Endpoint& e) { e.properties["password"] = ""; }); }, false},
    {"trojanMissingPassword", [] { return with(vless(), [](Endpoint& e) { e.type = "trojan"; }); }, false},
    {"trojanAnyPassword", [] { return with(trojan(), [](Endpoint& e) { e.properties["password"] = " "; }); }, true},
    {"shadowsocks",
     [] {
         // The method is there as an allowed key, but its value is not examined: for this type
         // validate() asks only for a password.
         return with(trojan(), [](Endpoint& e) {
             e.type = "shadowsocks";
             e.properties["method"] = "2022-blake3-aes-128-gcm";
         });
     },
     true},
    {"hysteria2", [] { return with(trojan(), [](Endpoint& e) { e.type = "hysteria2"; }); }, true},
};

INSTANTIATE_TEST_SUITE_P(Records, EndpointValidation, ::testing::ValuesIn(validationCases),
                         [](const auto& info) { return std::string(info.param.label); });

// --- Import from a sing-box outbound ----------------------------------------------------------

Endpoint import(const std::string& text) { return Endpoint::fromOutbound(json::parse(text)); }

// extra goes in just before the closing brace and must bring its own leading comma: ,"tls":true
// yields an object that ends in "tls":true}.
std::string vlessOutbound(const std::string& extra) {
    return R"({"type":"vless","server":"a.example","server_port":443,"uuid":")" + uuid + "\"" + extra + "}";
}

TEST(EndpointImport, BracketedHostWithoutTag) {
    // With no tag the name comes from the host, and it does so after the brackets are gone, so
    // both fields end up equal.
    auto e = import(R"({"type":"vless","server":"[2001:db8::1]","server_port":443,"uuid":")" + uuid + R"("})");
    EXPECT_EQ(e.host, "2001:db8::1");
    EXPECT_EQ(e.name, "2001:db8::1");
    EXPECT_FALSE(e.tls);
    EXPECT_EQ(e.properties, (std::map<std::string, std::string>{{"uuid", uuid}}));
    // Tests presence, not content: an optional holding an empty text would count as present and
    // fail here.
    EXPECT_FALSE(e.sni || e.fingerprint || e.reality || e.wsPath || e.wsHost || e.alpn);
}

TEST(EndpointImport, ReadsEveryField) {
    // The number under "password" and the unknown "extra" must both vanish without an error, and
    // "Host" must win over "host" when both are given.
    auto e = import(R"({"type":"vless","tag":"Амстердам","server":"a.example","server_port":8443,
        "uuid":")" + uuid + R"(","flow":"xtls-rprx-vision","packet_encoding":"xudp","password":7,"extra":"x",
        "tls":{"enabled":true,"server_name":"sni.example","alpn":["h2","http/1.1"],
               "utls":{"enabled":true,"fingerprint":"firefox"},
               "reality":{"enabled":true,"public_key":"pk","short_id":"0123"}},
        "transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example","host":"other.example"}}})");
    EXPECT_EQ(e.name, "Амстердам");
    EXPECT_EQ(e.port, 8443);
    EXPECT_TRUE(e.tls);
    EXPECT_EQ(e.sni, "sni.example");
    EXPECT_EQ(e.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(e.fingerprint, "firefox");
    EXPECT_EQ(e.reality, (std::map<std::string, std::string>{{"public_key", "pk"}, {"short_id", "0123"}}));
    EXPECT_EQ(e.wsPath, "/ws");
    EXPECT_EQ(e.wsHost, "cdn.example");
    // Only text values of the known keys are copied.
    EXPECT_EQ(e.properties, (std::map<std::string, std::string>{
                                {"uuid", uuid}, {"flow", "xtls-rprx-vision"}, {"packet_encoding", "xudp"}}));
}

TEST(EndpointImport, NameLosesLineBreaksAndKeeps100Characters) {
    // The doubled backslashes leave JSON escapes in the text, which the parser turns into a real
    // CR and LF. Without them 150 characters remain, and the cut at 100 keeps the 70 x and the
    // first 30 y.
    auto tag = std::string(70, 'x') + "\\r\\n" + std::string(80, 'y');
    auto e = import(vlessOutbound(R"(,"tag":")" + tag + "\""));
    EXPECT_EQ(e.name, std::string(70, 'x') + std::string(30, 'y'));

    // Seven different breaks stand between eight letters. Most are written as JSON escapes, while
    // U+2028 and U+2029 are put into the text directly as UTF-8.
    e = import(vlessOutbound(",\"tag\":\"a\\u000bb\\u000cc\\u0085d\u2028e\u2029f\\ng\\rh\""));
    EXPECT_EQ(e.name, "abcdefgh");

    // Characters, not scalars: each flag is two regional indicators.
    auto flags = repeated("🇳🇱", 101);
    // 101 flags make 202 scalars and 404 UTF-16 units, so a limit counted in either would cut far
    // earlier than after 100 flags.
    e = import(vlessOutbound(R"(,"tag":")" + flags + "\""));
    EXPECT_EQ(e.name, repeated("🇳🇱", 100));
    EXPECT_EQ(unicode::characterCount(e.name), 100u);
}

// The name made of a tag handed over whole is the one made of a view of it.
class EndpointNameFromOwnedTag : public ::testing::TestWithParam<std::string> {};

TEST_P(EndpointNameFromOwnedTag, IsTheNameOfItsView) {
    std::string tag = GetParam();
    // The temporary copy selects the overload that may take over the tag's storage; passing tag
    // itself would select the view overload on both sides and compare it with itself.
    EXPECT_EQ(Endpoint::nameFromTag(std::string(tag)), Endpoint::nameFromTag(std::string_view(tag)));
}

// The first three tags are returned as they are, including one of exactly 100 bytes. The rest take
// the slow path: too long, holding a break, or not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(Tags, EndpointNameFromOwnedTag,
                         ::testing::Values("Сервер 1", "", std::string(100, 'x'), std::string(101, 'x'),
                                           "a\r\nb", "a\u2028b", "bad \xff byte", repeated("🇳🇱", 101)));

TEST(EndpointImport, UtlsAndReality) {
    // uTLS switched on without a fingerprint falls back to "chrome"; the next case shows that a
    // fingerprint is ignored while uTLS is off.
    auto e = import(vlessOutbound(R"(,"tls":{"enabled":true,"utls":{"enabled":true}})"));
    EXPECT_EQ(e.fingerprint, "chrome");
    e = import(vlessOutbound(R"(,"tls":{"enabled":true,"utls":{"enabled":false,"fingerprint":"firefox"}})"));
    EXPECT_FALSE(e.fingerprint);
    e = import(vlessOutbound(R"(,"tls":{"enabled":true,"reality":{"enabled":false}})"));
    EXPECT_FALSE(e.reality);
    e = import(vlessOutbound(R"(,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":"pk"}})"));
    // A missing short_id is stored as empty text, so an imported reality map holds both keys.
    EXPECT_EQ(e.reality, (std::map<std::string, std::string>{{"public_key", "pk"}, {"short_id", ""}}));
    // A tls value of another type is an empty tls object.
    e = import(vlessOutbound(R"(,"tls":true)"));
    EXPECT_FALSE(e.tls);
    // The number 1 is not the boolean true, and a single number in the list discards all of alpn,
    // "h2" included.
    e = import(vlessOutbound(R"(,"tls":{"enabled":1,"alpn":["h2",3]})"));
    EXPECT_FALSE(e.tls);
    EXPECT_FALSE(e.alpn);
}

TEST(EndpointImport, Transport) {
    // The path defaults to "/" so that wsPath is present and the record still counts as WebSocket.
    auto e = import(vlessOutbound(R"(,"transport":{"type":"ws"})"));
    EXPECT_EQ(e.wsPath, "/");
    EXPECT_FALSE(e.wsHost);
    e = import(vlessOutbound(R"(,"transport":{"type":"ws","headers":{"host":"low.example"}})"));
    EXPECT_EQ(e.wsHost, "low.example");
    // None of these has a "type" with text in it, so the transport is treated as absent and not
    // refused. A "path" alone does not make it WebSocket.
    for (auto ignored : {R"({"path":"/x"})", R"({"type":""})", R"({"type":5})", R"("ws")"}) {
        e = import(vlessOutbound(std::string(R"(,"transport":)") + ignored));
        EXPECT_FALSE(e.wsPath) << ignored;
    }
}

class EndpointImportRefusal : public ::testing::TestWithParam<std::string> {};

TEST_P(EndpointImportRefusal, ThrowsInvalid) {
    auto text = GetParam();
    // The texts are well-formed JSON, so it is fromOutbound() that must refuse them. A
    // json::DecodeError would escape refused() and fail the test.
    EXPECT_TRUE(refused([&] { import(text); })) << text;
}

// Several entries fail by way of a default: a port given as "443" or 443.5 is read as 0, a missing
// type as empty text, the server "[]" as an empty host, and a password inside an array as missing.
// Types are matched by exact case, so "WS" is as unknown as "grpc".
INSTANTIATE_TEST_SUITE_P(
    Records, EndpointImportRefusal,
    ::testing::Values(vlessOutbound(R"(,"tls":{"enabled":true,"reality":{"enabled":true}})"),
                      vlessOutbound(R"(,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":""}})"),
                      vlessOutbound(R"(,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":7}})"),
                      vlessOutbound(R"(,"transport":{"type":"grpc"})"),
                      vlessOutbound(R"(,"transport":{"type":"WS"})"),
                      R"({"type":"vless","server":"a.example","server_port":"443","uuid":")" + uuid + "\"}",
                      R"({"type":"vless","server":"a.example","server_port":443.5,"uuid":")" + uuid + "\"}",
                      R"({"type":"vless","server":"a.example","server_port":443,"uuid":"x"})",
                      R"({"server":"a.example","server_port":443,"password":"x"})",
                      R"({"type":"trojan","server_port":443,"password":"x"})",
                      R"({"type":"trojan","server":"[]","server_port":443,"password":"x"})",
                      R"({"type":"trojan","server":"a.example","server_port":443,"password":["x"]})",
                      R"(["not","an","object"])"));

// --- Outbound for sing-box ----------------------------------------------------------------------

TEST(EndpointOutbound, WritesTheFullObject) {
    // Sets every optional field, so no fallback takes part and the host "a.example" must not
    // appear in the output; "server" is the address passed in.
    auto e = vless();
    e.properties["flow"] = "xtls-rprx-vision";
    e.tls = true;
    e.sni = "sni.example";
    e.fingerprint = "chrome";
    e.alpn = std::vector<std::string>{"h2", "http/1.1"};
    e.reality = std::map<std::string, std::string>{{"public_key", "pk"}, {"short_id", "ab"}};
    e.wsPath = "/ws";
    e.wsHost = "cdn.example";
    // The expected keys are in alphabetical order at every level, unlike the stored record form,
    // which keeps the order in which fields are written.
    EXPECT_EQ(json::write(e.outbound("203.0.113.7", "eth0")),
              R"({"bind_interface":"eth0","flow":"xtls-rprx-vision","server":"203.0.113.7","server_port":443,)"
              R"("tag":"personal","tls":{"alpn":["h2","http/1.1"],"enabled":true,)"
              R"("reality":{"enabled":true,"public_key":"pk","short_id":"ab"},"server_name":"sni.example",)"
              R"("utls":{"enabled":true,"fingerprint":"chrome"}},)"
              R"("transport":{"headers":{"Host":"cdn.example"},"path":"/ws","type":"ws"},"type":"vless",)"
              R"("uuid":")" + uuid + R"("})");
}

TEST(EndpointOutbound, FallbacksForServerNameAndHostHeader) {
    auto e = trojan();
    e.host = "h";
    e.tls = true;
    // An empty sni is treated in two ways below: server_name falls back to the host, while the
    // Host header takes the empty text as it is.
    e.sni = "";
    // A list that is present but empty is still written, as [], and not left out.
    e.alpn = std::vector<std::string>{};
    auto out = e.outbound("198.51.100.1", "wlan0");
    EXPECT_EQ(json::write(out["tls"]), R"({"alpn":[],"enabled":true,"server_name":"h"})");
    EXPECT_FALSE(out.contains("transport"));

    e.wsPath = "/";
    EXPECT_EQ(json::write(e.outbound("198.51.100.1", "wlan0")["transport"]),
              R"({"headers":{"Host":""},"path":"/","type":"ws"})");
    // With sni absent instead of empty, the Host header does reach the host.
    e.sni.reset();
    EXPECT_EQ(e.outbound("198.51.100.1", "wlan0")["transport"]["headers"]["Host"], "h");
}

TEST(EndpointOutbound, WithoutTlsWritesNoTlsSettings) {
    // tls stays false while every TLS setting is filled in, so the test shows that the flag alone
    // decides whether a "tls" object is written.
    auto e = trojan();
    e.sni = "sni.example";
    e.fingerprint = "chrome";
    e.reality = std::map<std::string, std::string>{{"public_key", "pk"}};
    e.alpn = std::vector<std::string>{"h2"};
    EXPECT_EQ(json::write(e.outbound("2001:db8::2", "eth0")),
              R"({"bind_interface":"eth0","password":"secret","server":"2001:db8::2","server_port":443,)"
              R"("tag":"personal","type":"trojan"})");
}

TEST(EndpointOutbound, RefusesAnInvalidRecord) {
    auto e = vless();
    // Nothing calls validate() beforehand, so the refusal has to come from outbound() itself.
    e.properties["uuid"] = "x";
    EXPECT_TRUE(refused([&] { e.outbound("203.0.113.7", "eth0"); }));
}

// --- Record coding --------------------------------------------------------------------------

TEST(EndpointCoding, FullRecordReadsAndWritesTheSameText) {
    // The keys stand in the order toJson() writes them, and the properties in the sorted order of
    // the map, or the text comparison below could not hold. The empty wsHost and short_id must
    // come back as present and empty.
    const std::string text =
        R"({"name":"Амстердам «1»","host":"a.example","port":443,"type":"vless",)"
        R"("properties":{"flow":"xtls-rprx-vision","uuid":")" + uuid + R"("},"tls":true,"sni":"sni.example",)"
        R"("fingerprint":"chrome","reality":{"public_key":"pk","short_id":""},"wsPath":"/ws","wsHost":"",)"
        R"("alpn":["h2"]})";
    auto e = Endpoint::fromJson(json::parse(text));
    EXPECT_EQ(e.name, "Амстердам «1»");
    EXPECT_EQ(e.port, 443);
    EXPECT_TRUE(e.tls);
    EXPECT_EQ(e.properties.at("flow"), "xtls-rprx-vision");
    EXPECT_EQ(e.reality, (std::map<std::string, std::string>{{"public_key", "pk"}, {"short_id", ""}}));
    EXPECT_EQ(e.wsHost, "");
    EXPECT_EQ(e.alpn, std::vector<std::string>{"h2"});
    EXPECT_EQ(json::write(e.toJson()), text);
    // Checks the other direction as well: the record read back from the written text equals the
    // first one in every field.
    EXPECT_EQ(Endpoint::fromJson(json::parse(json::write(e.toJson()))), e);
}

TEST(EndpointCoding, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
    // Holds just the required keys. The empty properties and the false tls are written all the
    // same, since decoding would fail without them.
    const std::string minimal =
        R"({"name":"n","host":"a.example","port":443,"type":"trojan","properties":{},"tls":false})";
    auto e = Endpoint::fromJson(json::parse(minimal));
    EXPECT_EQ(json::write(e.toJson()), minimal);
    // The keys are reversed and an unknown one is added, so this also shows that neither order nor
    // extra keys matter when a record is read.
    auto withNulls = Endpoint::fromJson(json::parse(
        R"({"alpn":null,"wsHost":null,"wsPath":null,"reality":null,"fingerprint":null,"sni":null,"extra":[1],)"
        R"("tls":false,"properties":{},"type":"trojan","port":443,"host":"a.example","name":"n"})"));
    EXPECT_EQ(withNulls, e);
}

TEST(EndpointCoding, DecodingDoesNotValidate) {
    // Breaks several rules at once: an empty host, port 0, an unknown type and a property key that
    // is not allowed. All the types are right, so decoding succeeds and only validate() refuses.
    auto e = Endpoint::fromJson(json::parse(
        R"({"name":"","host":"","port":0,"type":"socks","properties":{"server":"x"},"tls":false})"));
    EXPECT_EQ(e.type, "socks");
    EXPECT_TRUE(refused([&] { e.validate(); }));
}

class EndpointDecodingRefusal : public ::testing::TestWithParam<const char*> {};

// The error is json::DecodeError and not Failure::invalid: the shape of the JSON is wrong, and the
// rules of validate() are not reached.
TEST_P(EndpointDecodingRefusal, Throws) {
    EXPECT_THROW(Endpoint::fromJson(json::parse(GetParam())), json::DecodeError) << GetParam();
}

// Null is accepted for optional fields alone, so a null tls or a null inside alpn fails. A port
// given as text throws here, whereas import reads it as absent.
INSTANTIATE_TEST_SUITE_P(
    Records, EndpointDecodingRefusal,
    ::testing::Values(R"({"host":"h","port":1,"type":"t","properties":{},"tls":false})",
                      R"({"name":"n","host":"h","port":1,"type":"t","tls":false})",
                      R"({"name":"n","host":"h","port":1,"type":"t","properties":{},"tls":null})",
                      R"({"name":"n","host":"h","port":"1","type":"t","properties":{},"tls":false})",
                      R"({"name":"n","host":"h","port":1.5,"type":"t","properties":{},"tls":false})",
                      R"({"name":"n","host":"h","port":1,"type":"t","properties":{},"tls":1})",
                      R"({"name":"n","host":"h","port":1,"type":"t","properties":{"uuid":1},"tls":false})",
                      R"({"name":"n","host":"h","port":1,"type":"t","properties":[],"tls":false})",
                      R"({"name":"n","host":"h","port":1,"type":"t","properties":{},"tls":false,"sni":1})",
                      R"({"name":"n","host":"h","port":1,"type":"t","properties":{},"tls":false,"reality":{"a":true}})",
                      R"({"name":"n","host":"h","port":1,"type":"t","properties":{},"tls":false,"alpn":"h2"})",
                      R"({"name":"n","host":"h","port":1,"type":"t","properties":{},"tls":false,"alpn":[null]})",
                      R"(["name"])"));

TEST(EndpointEquality, ComparesEveryFieldAndTellsEmptyFromAbsent) {
    auto a = vless();
    auto b = vless();
    EXPECT_EQ(a, b);
    // The two records differ only in an empty list against an absent one, which is enough to make
    // them unequal.
    b.alpn = std::vector<std::string>{};
    EXPECT_NE(a, b);
    // The same two protocols in another order make different records, since lists are compared
    // element by element.
    a.alpn = std::vector<std::string>{"h2", "http/1.1"};
    b.alpn = std::vector<std::string>{"http/1.1", "h2"};
    EXPECT_NE(a, b);
    // Copying a back undoes the previous change, so each comparison that follows rests on one
    // field alone.
    b = a;
    b.reality = std::map<std::string, std::string>{};
    EXPECT_NE(a, b);
    b = a;
    b.wsHost = "";
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velmor
