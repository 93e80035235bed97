#include "Gateway/Gateway.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Support/Crypto.h"

namespace velmor {
namespace {

std::string keyHex(const std::string& link) {
    auto key = Gateway::key(link);
    return key ? crypto::hex(*key) : std::string("none");
}

// --- Key derivation -------------------------------------------------------------------------

// Expected keys are SHA-256 over the label and the normalised link, computed with
//   printf 'velmor-gateway-presence-key\n%s' '<normalised link>' | openssl dgst -sha256 -r
struct KeyVector {
    const char* name;
    const char* link;
    const char* expected;  // hex digest, or "none"
};

class KeyDerivation : public ::testing::TestWithParam<KeyVector> {};

TEST_P(KeyDerivation, GivesTheExpectedKey) { EXPECT_EQ(keyHex(GetParam().link), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Links, KeyDerivation,
    ::testing::Values(
        // normalised: https://sub.example.com/s/abcdefghijklmnop
        KeyVector{"SixteenCharacterPath", "https://sub.example.com/s/abcdefghijklmnop",
                  "fa27826d88dd44199db862497cc287a613b3b820128010fb147e593741575edb"},
        KeyVector{"FragmentDropped", "https://sub.example.com/s/abcdefghijklmnop#section-2",
                  "fa27826d88dd44199db862497cc287a613b3b820128010fb147e593741575edb"},
        KeyVector{"FifteenCharacterPath", "https://sub.example.com/s/abcdefghijklmno", "none"},
        // normalised: https://sub.example.com/api?Token=abcdefghijklmnopqr
        KeyVector{"CredentialNameAnyCase", "https://sub.example.com/api?Token=abcdefghijklmnopqr",
                  "ed35db83ad3acdc154919c429d648dfb7c591e975e2b48b31a6d49bb9c00657e"},
        KeyVector{"UpperCaseCredentialName", "https://sub.example.com/api?TOKEN=abcdefghijklmnopqr",
                  // printf 'velmor-gateway-presence-key\n%s' 'https://sub.example.com/api?TOKEN=abcdefghijklmnopqr'
                  "dfb7110bb612b3246e7ff65d1d1c056e4b888d82baf16c726c3d169318fca26f"},
        KeyVector{"NotACredentialName", "https://sub.example.com/api?tok=abcdefghijklmnopqr", "none"},
        KeyVector{"CredentialWithoutValue", "https://sub.example.com/api?token&x=abcdefghijklmnopqr", "none"},
        // normalised: https://h.example/p?A=1&b=2&token=abcdefghijklmnopqr
        KeyVector{"QuerySortedByName", "https://h.example/p?token=abcdefghijklmnopqr&b=2&A=1",
                  "dee9af8f810b57ee53220193ae40ac6a3e41a409bb85ee056f85a36839b44b04"},
        KeyVector{"OtherOrderSameKey", "https://h.example/p?b=2&A=1&token=abcdefghijklmnopqr",
                  "dee9af8f810b57ee53220193ae40ac6a3e41a409bb85ee056f85a36839b44b04"},
        // b, A and a are written back as A, a, b; escapes stay as written.
        // normalised: https://h.example/p?A&a=1&b=%2F&token=abcdefghijklmnopqr
        KeyVector{"UpperCaseSortsFirst", "https://h.example/p?b=%2F&token=abcdefghijklmnopqr&a=1&A",
                  "f20e6c1fe79d09f6afc8c46dcfafd7f01d87dd83bfaa68f65b52133be12940d4"},
        // Scheme, user, host, port and path keep their case; an empty query stays "?".
        // The decoded last segment "Abcdefghijklmnop" has 16 characters.
        // normalised: HTTPS://User:Pw@Sub.Example.com:8443/S/%41bcdefghijklmnop?
        KeyVector{"ComponentsVerbatim", "HTTPS://User:Pw@Sub.Example.com:8443/S/%41bcdefghijklmnop?#x",
                  "b0e2d1c96bf1114f8dad2b5156665842fa76f11150f195c98891ccf031217c8a"},
        KeyVector{"SpaceInLink", "https://h.example/s/abcdefgh ijklmnop", "none"},
        KeyVector{"BrokenEscape", "https://h.example/s/abcdefghijklmnop%zz", "none"},
        KeyVector{"BadPort", "https://h.example:80a/s/abcdefghijklmnop", "none"},
        KeyVector{"Empty", "", "none"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyDerivation, SameNameItemsKeepTheirOrder) {
    auto a = Gateway::key("https://h.example/p?x=1&x=2&token=abcdefghijklmnopqr");
    auto b = Gateway::key("https://h.example/p?x=2&x=1&token=abcdefghijklmnopqr");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST(KeyDerivation, HostCaseMatters) {
    auto a = Gateway::key("https://sub.example.com/s/abcdefghijklmnop");
    auto b = Gateway::key("https://SUB.example.com/s/abcdefghijklmnop");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST(KeyDerivation, CharactersNotBytesCount) {
    // 15 two-byte letters: 30 bytes but 15 characters.
    std::string cyrillic;
    for (int i = 0; i < 15; ++i) cyrillic += "%D0%B6";
    EXPECT_FALSE(Gateway::key("https://h.example/s/" + cyrillic));
    EXPECT_TRUE(Gateway::key("https://h.example/s/" + cyrillic + "%D0%B6"));
}

// --- Reply check ----------------------------------------------------------------------------

// Key 00 01 .. 1f, nonce 0123456789abcdef0123456789abcdef, gateway id "gw-1":
//   printf 'v1\n0123456789abcdef0123456789abcdef\ngw-1' |
//     openssl dgst -sha256 -mac HMAC -macopt hexkey:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
constexpr const char* nonce = "0123456789abcdef0123456789abcdef";
constexpr const char* goodProof = "07ea5f713e7e92704309b6c52b3d0373172ea3fff8b50e8d188b4758d85bad01";

Gateway::Bytes testKey(std::size_t size = 32) {
    Gateway::Bytes key(size);
    for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

std::string presence(const std::string& override = "", const std::string& drop = "") {
    // Fields in declaration order; `override` replaces one "key":value member by key.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"product", "\"velmor\""},      {"role", "\"gateway\""},
        {"gatewayId", "\"gw-1\""},      {"proof", std::string("\"") + goodProof + "\""},
        {"available", "true"},          {"transparentRouting", "true"},
        {"protocolVersion", "1"}};
    std::string out = "{";
    bool first = true;
    for (auto& [k, v] : fields) {
        if (k == drop) continue;
        std::string value = v;
        if (!override.empty() && override.starts_with("\"" + k + "\":")) value = override.substr(k.size() + 3);
        if (!first) out += ",";
        first = false;
        out += "\"" + k + "\":" + value;
    }
    return out + "}";
}

bool check(const std::string& body, const Gateway::Bytes& key = testKey(), const std::string& n = nonce) {
    auto bytes = crypto::view(body);
    return Gateway::verify(bytes, n, key);
}

TEST(Verify, AcceptsTheGenuineReply) { EXPECT_TRUE(check(presence())); }

TEST(Verify, AcceptsUpperCaseProofAndExtraKeys) {
    std::string upper = goodProof;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(check(presence("\"proof\":\"" + upper + "\"")));
    auto withExtra = presence();
    withExtra.insert(1, "\"firmware\":\"2.1\",\"available_ports\":[1,2],");
    EXPECT_TRUE(check(withExtra));
}

struct BadReply {
    const char* name;
    std::string body;
};

class VerifyRefuses : public ::testing::TestWithParam<BadReply> {};

TEST_P(VerifyRefuses, Reply) { EXPECT_FALSE(check(GetParam().body)); }

INSTANTIATE_TEST_SUITE_P(
    Replies, VerifyRefuses,
    ::testing::Values(
        BadReply{"ProtocolVersion2", presence("\"protocolVersion\":2")},
        BadReply{"ProtocolVersionAsText", presence("\"protocolVersion\":\"1\"")},
        BadReply{"NotAvailable", presence("\"available\":false")},
        BadReply{"NoTransparentRouting", presence("\"transparentRouting\":false")},
        BadReply{"EmptyGatewayId", presence("\"gatewayId\":\"\"")},
        BadReply{"OtherGatewayId", presence("\"gatewayId\":\"gw-2\"")},
        BadReply{"OtherProduct", presence("\"product\":\"Velmor\"")},
        BadReply{"OtherRole", presence("\"role\":\"client\"")},
        BadReply{"ShortProof", presence(std::string("\"proof\":\"") + std::string(goodProof).substr(2) + "\"")},
        BadReply{"NonHexProof", presence("\"proof\":\"" + std::string(64, 'g') + "\"")},
        BadReply{"WrongProof", presence("\"proof\":\"" + std::string(64, '0') + "\"")},
        BadReply{"MissingProduct", presence("", "product")},
        BadReply{"MissingRole", presence("", "role")},
        BadReply{"MissingGatewayId", presence("", "gatewayId")},
        BadReply{"MissingProof", presence("", "proof")},
        BadReply{"MissingAvailable", presence("", "available")},
        BadReply{"MissingTransparentRouting", presence("", "transparentRouting")},
        BadReply{"MissingProtocolVersion", presence("", "protocolVersion")},
        BadReply{"NullAvailable", presence("\"available\":null")},
        BadReply{"Array", "[" + presence() + "]"},
        BadReply{"TrailingData", presence() + "{}"},
        BadReply{"Empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty gateway id is refused even with the proof that is right for it:
//   printf 'v1\n0123456789abcdef0123456789abcdef\n' | openssl dgst -sha256 -mac HMAC -macopt hexkey:0001..1f
TEST(Verify, EmptyGatewayIdFailsEvenWithItsProof) {
    auto body = presence("\"gatewayId\":\"\"");
    auto at = body.find(goodProof);
    ASSERT_NE(at, std::string::npos);
    body.replace(at, 64, "4f7d70904d136fd915cd4c92324ae365554963f403259ca1001500cb8d0b14b8");
    EXPECT_FALSE(check(body));
}

TEST(Verify, KeyOfWrongSizeFailsFirst) {
    EXPECT_FALSE(check(presence(), testKey(31)));
    EXPECT_FALSE(check(presence(), testKey(33)));
}

TEST(Verify, NonceMustBe32HexDigits) {
    EXPECT_FALSE(check(presence(), testKey(), std::string(nonce).substr(1)));
    EXPECT_FALSE(check(presence(), testKey(), std::string(nonce) + "0"));
    EXPECT_FALSE(check(presence(), testKey(), std::string("x") + std::string(nonce).substr(1)));
}

TEST(Nonce, IsFreshLowercaseHexOfARandomUuid) {
    auto a = Gateway::makeNonce();
    auto b = Gateway::makeNonce();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 32u);
    for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
    EXPECT_EQ(a[12], '4');  // UUID version 4
}

}  // namespace
}  // namespace velmor
