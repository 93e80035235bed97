/*
 * Pins down Gateway::key, Gateway::verify and Gateway::makeNonce with fixed inputs. The key tests
 * turn a link into a hex digest, or "none" when no key comes out, and compare it with a digest
 * computed outside the program. The reply tests build a JSON body with presence(), pass it through
 * check() to verify, and change a single input at a time. The default nonce, testKey(), the id
 * "gw-1" and goodProof belong together: the proof is the HMAC over that nonce and id under that
 * key, so changing one means recomputing the proof.
 */
#include "Gateway/Gateway.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Support/Crypto.h"

namespace velmor {
namespace {

// Folds the optional key into a string so that a refusal fits the same table column as a digest.
// "none" holds letters that are not hex digits, so it can't be mistaken for a key.
std::string keyHex(const std::string& link) {
    auto key = Gateway::key(link);
    return key ? crypto::hex(*key) : std::string("none");
}

// --- Key derivation -------------------------------------------------------------------------

// Expected keys are SHA-256 over the label and the normalised link, computed with
//   printf 'velmor-gateway-presence-key\n%s' '<normalised link>' | openssl dgst -sha256 -r
struct KeyVector {
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // must be unique in the table and made of letters and digits.
    const char* name;
    const char* link;
    const char* expected;  // hex digest, or "none"
};

class KeyDerivation : public ::testing::TestWithParam<KeyVector> {};

TEST_P(KeyDerivation, GivesTheExpectedKey) { EXPECT_EQ(keyHex(GetParam().link), GetParam().expected); }

// Many rows stand in pairs around a limit or a rule. The letters a to p make 16 characters and
// give a key, while a to o make 15 and give "none". Two rows with the same digest show that their
// links normalise to the same text. Because the digest covers the whole normalised link, a change
// of one byte in it, such as another item order or a decoded escape, breaks the row.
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
        // Each credential name, in any case; the normalised link is the link itself.
        KeyVector{"AccessTokenName", "https://sub.example.com/api?access_token=abcdefghijklmnopqr",
                  "bc5521b43c709437672dac6e6c7ff0fd92bf4aa2a3bd2856145637baab81315d"},
        KeyVector{"AuthName", "https://sub.example.com/api?Auth=abcdefghijklmnopqr",
                  "af070ff52cc16fac41930e1702d5315a81ca753a25bb97741b7e05e191f036df"},
        KeyVector{"KeyName", "https://sub.example.com/api?KEY=abcdefghijklmnopqr",
                  "7d311cfa5d2e4d79b03332c795168721b9783920e3b670df488f0cec99b822ea"},
        KeyVector{"SecretName", "https://sub.example.com/api?secret=abcdefghijklmnopqr",
                  "3cef4a3384a503661adf6115a614c3f21cdf524265a2408a88f6e553aa2a30c8"},
        KeyVector{"UuidName", "https://sub.example.com/api?UUID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                  "48fa9e3e16a122e578d1573a07b615ae6f3fae7327bc62f31d8f6ea246de36d8"},
        // The name is compared decoded ("%54" is "T") but written back as it stands.
        KeyVector{"EscapedCredentialName", "https://sub.example.com/api?%54oken=abcdefghijklmnopqr",
                  "56c6b7c170e83a8e9b6aa91a51e2cb3388ac53c4cb70c120dde3c8d1a75961cc"},
        KeyVector{"NamesThatOnlyLookLikeCredentials",
                  "https://sub.example.com/api?tokens=abcdefghijklmnopqr&access-token=abcdefghijklmnopqr"
                  "&keys=abcdefghijklmnopqr&x-auth=abcdefghijklmnopqr",
                  "none"},
        KeyVector{"CredentialOfSixteen", "https://sub.example.com/api?token=abcdefghijklmnop",
                  "f5c2e6e1e0fbe3ca893a0dc074a8432b0fb7d7820ae38715c58a1975d5cfef48"},
        KeyVector{"CredentialOfFifteen", "https://sub.example.com/api?token=abcdefghijklmno", "none"},
        // Lengths count decoded characters: 18 written, 6 meant.
        KeyVector{"EscapedPathCountsDecoded", "https://sub.example.com/s/%41%42%43%44%45%46", "none"},
        KeyVector{"EscapedCredentialCountsDecoded", "https://sub.example.com/api?token=%41%42%43%44%45%46", "none"},
        // The last segment of a path with a trailing slash is the one before it.
        KeyVector{"TrailingSlash", "https://sub.example.com/s/abcdefghijklmnop/",
                  "7aef9c718dda9f0adb7663e2fa691a6d0cf11374f51ff502ec150043d022660e"},
        KeyVector{"LongPathShortCredential", "https://sub.example.com/s/abcdefghijklmnop?token=short",
                  "4e7b96569a20d10971788e63acf48bcbd7a877ecf89321b0228ecfc0e1bb92b6"},
        // A long user name is no token.
        KeyVector{"UserIsNoToken", "https://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@sub.example.com/sub", "none"},
        KeyVector{"SpaceInLink", "https://h.example/s/abcdefgh ijklmnop", "none"},
        KeyVector{"BrokenEscape", "https://h.example/s/abcdefghijklmnop%zz", "none"},
        KeyVector{"BadPort", "https://h.example:80a/s/abcdefghijklmnop", "none"},
        KeyVector{"Empty", "", "none"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sorting goes by name alone and must be stable. Both links have "token" moved ahead of the two
// "x" items, but one then reads x=1, x=2 and the other x=2, x=1. A sort that also compared values,
// or an unstable one, could give both links the same key.
TEST(KeyDerivation, SameNameItemsKeepTheirOrder) {
    auto a = Gateway::key("https://h.example/p?x=1&x=2&token=abcdefghijklmnopqr");
    auto b = Gateway::key("https://h.example/p?x=2&x=1&token=abcdefghijklmnopqr");
    // Both optionals must hold a key before they are dereferenced below; ASSERT ends the test here
    // if one is empty.
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

// The two links differ just in the case of "sub", so lower-casing the host during normalisation
// would make the keys equal and fail this test.
TEST(KeyDerivation, HostCaseMatters) {
    auto a = Gateway::key("https://sub.example.com/s/abcdefghijklmnop");
    auto b = Gateway::key("https://SUB.example.com/s/abcdefghijklmnop");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

// The length limit of 16 applies to decoded characters, and this text tells the three possible
// ways of counting apart. Fifteen letters are 90 characters as written, 30 bytes once decoded and
// 15 characters. Counting written characters or bytes would pass the limit and give a key, so the
// first expectation would fail. One more letter makes 16 and must give a key.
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
// Written in lower case and 64 digits long. Tests below cut, extend or upper-case it, and one
// finds it in the body by searching for this exact text.
constexpr const char* goodProof = "07ea5f713e7e92704309b6c52b3d0373172ea3fff8b50e8d188b4758d85bad01";

// Byte i holds the value i, so the default size gives 00 to 1f, the key that goodProof was made
// with. Other sizes give keys of a wrong length with the same beginning; for instance 31 gives 00
// to 1e.
Gateway::Bytes testKey(std::size_t size = 32) {
    Gateway::Bytes key(size);
    for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// Writes the JSON by hand because the refusal tests need values of a wrong type and bytes that are
// not valid UTF-8. The override's value is pasted in unchecked, so a string value must bring its
// own quotes. With both arguments empty the result is the genuine reply. An override whose key is
// not among the fields changes nothing, so its spelling must match the table exactly.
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
        // The skip comes before the comma logic, so dropping the first field leaves no stray
        // comma. An empty `drop` matches no field, since each has a name.
        if (k == drop) continue;
        std::string value = v;
        // The prefix compared includes both quotes and the colon, so a key that merely begins like
        // another doesn't match. Its length is the key's plus 3: for "role" the value starts at
        // index 7, right after "role": with its quotes.
        if (!override.empty() && override.starts_with("\"" + k + "\":")) value = override.substr(k.size() + 3);
        if (!first) out += ",";
        first = false;
        out += "\"" + k + "\":" + value;
    }
    return out + "}";
}

// The defaults are the key and the nonce that goodProof belongs to. A test that passes just a body
// therefore leaves the body as the sole possible reason for a refusal.
bool check(const std::string& body, const Gateway::Bytes& key = testKey(), const std::string& n = nonce) {
    auto bytes = crypto::view(body);
    return Gateway::verify(bytes, n, key);
}

// The baseline for the refusals below: they mean something because the same reply without their
// change is accepted here.
TEST(Verify, AcceptsTheGenuineReply) { EXPECT_TRUE(check(presence())); }

TEST(Verify, AcceptsUpperCaseProofAndExtraKeys) {
    std::string upper = goodProof;
    // std::toupper is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(check(presence("\"proof\":\"" + upper + "\"")));
    auto withExtra = presence();
    // Position 1 is just after the opening brace, and the text ends in a comma, so the new members
    // join the existing ones as valid JSON. "available_ports" begins with the name of a required
    // key and must not be taken for it.
    withExtra.insert(1, "\"firmware\":\"2.1\",\"available_ports\":[1,2],");
    EXPECT_TRUE(check(withExtra));
}

// The body is an owned string, unlike the literals in KeyVector, because presence() builds it at
// run time.
struct BadReply {
    const char* name;
    std::string body;
};

class VerifyRefuses : public ::testing::TestWithParam<BadReply> {};

TEST_P(VerifyRefuses, Reply) { EXPECT_FALSE(check(GetParam().body)); }

// Most rows change or drop one member of the accepted reply, and the last few break the document
// as a whole. "OtherGatewayId" keeps the proof made for "gw-1", which no longer fits because the
// id is part of the signed text. 18446744073709551617 is 2^64 + 1, which would wrap round to the
// accepted version 1 in a 64-bit integer. "WrongProof" has the right length and digits, so its
// refusal comes from comparing the value, while "ShortProof" has 62 digits and "LongProof" 65.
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
        // Every one of the seven keys with a value of another JSON type.
        BadReply{"ProductAsNumber", presence("\"product\":1")},
        BadReply{"RoleNull", presence("\"role\":null")},
        BadReply{"GatewayIdAsNumber", presence("\"gatewayId\":7")},
        BadReply{"ProofNull", presence("\"proof\":null")},
        BadReply{"AvailableAsText", presence("\"available\":\"true\"")},
        BadReply{"TransparentRoutingAsNumber", presence("\"transparentRouting\":1")},
        BadReply{"ProtocolVersionAsBoolean", presence("\"protocolVersion\":true")},
        BadReply{"ProtocolVersionFraction", presence("\"protocolVersion\":1.5")},
        BadReply{"ProtocolVersionOutOfRange", presence("\"protocolVersion\":18446744073709551617")},
        BadReply{"ProductWithSpace", presence("\"product\":\"velmor \"")},
        BadReply{"LongProof", presence(std::string("\"proof\":\"") + goodProof + "0\"")},
        // 64 characters but 65 bytes, and 63 characters in 64 bytes.
        BadReply{"NonAsciiProof",
                 presence(std::string("\"proof\":\"") + std::string(goodProof).substr(0, 63) + "\xc3\xa9\"")},
        BadReply{"NonAsciiProofOf64Bytes",
                 presence(std::string("\"proof\":\"") + std::string(goodProof).substr(0, 62) + "\xc3\xa9\"")},
        BadReply{"InvalidUtf8", presence("\"gatewayId\":\"gw-1\xff\"")},
        BadReply{"NotAnObject", "\"velmor\""},
        BadReply{"Array", "[" + presence() + "]"},
        BadReply{"TrailingData", presence() + "{}"},
        BadReply{"Empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty gateway id is refused even with the proof that is right for it:
//   printf 'v1\n0123456789abcdef0123456789abcdef\n' | openssl dgst -sha256 -mac HMAC -macopt hexkey:0001..1f
TEST(Verify, EmptyGatewayIdFailsEvenWithItsProof) {
    // The table row with an empty id still carries the proof for "gw-1" and would be refused for
    // that alone. Here the proof is exchanged for the matching one, which leaves the empty id as
    // the reason.
    auto body = presence("\"gatewayId\":\"\"");
    auto at = body.find(goodProof);
    // If the proof were not found, replace() would throw for a position past the end; stopping
    // here gives a clearer failure.
    ASSERT_NE(at, std::string::npos);
    body.replace(at, 64, "4f7d70904d136fd915cd4c92324ae365554963f403259ca1001500cb8d0b14b8");
    EXPECT_FALSE(check(body));
}

// One byte below and one above the 32 bytes required, with a reply that is accepted under the key
// of the right size.
TEST(Verify, KeyOfWrongSizeFailsFirst) {
    EXPECT_FALSE(check(presence(), testKey(31)));
    EXPECT_FALSE(check(presence(), testKey(33)));
}

// 31 digits, 33 digits, and 32 characters of which the first is no hex digit, so both the length
// and the alphabet are covered.
TEST(Verify, NonceMustBe32HexDigits) {
    EXPECT_FALSE(check(presence(), testKey(), std::string(nonce).substr(1)));
    EXPECT_FALSE(check(presence(), testKey(), std::string(nonce) + "0"));
    EXPECT_FALSE(check(presence(), testKey(), std::string("x") + std::string(nonce).substr(1)));
}

// Hex digits are accepted in either case, but the HMAC covers the nonce's text as given. The first
// expectation would fail if verify lower-cased the nonce, because the proof was made over the
// upper-case text. The second shows that the proof for the lower-case nonce doesn't fit the
// upper-case one, although both spell the same number.
TEST(Verify, UpperCaseNonceIsUsedAsItStands) {
    std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    auto proof = crypto::hex(crypto::hmacSha256(testKey(), crypto::view("v1\n" + upper + "\ngw-1")));
    EXPECT_TRUE(check(presence("\"proof\":\"" + proof + "\""), testKey(), upper));
    EXPECT_FALSE(check(presence(), testKey(), upper));
}

TEST(Nonce, IsFreshLowercaseHexOfARandomUuid) {
    auto a = Gateway::makeNonce();
    auto b = Gateway::makeNonce();
    EXPECT_NE(a, b);
    // Must hold before a[12] is read below, so it is an ASSERT.
    ASSERT_EQ(a.size(), 32u);
    for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
    // Without hyphens, the first two groups of a UUID take 8 and 4 digits, so index 12 is the
    // first digit of the third group, where the version stands.
    EXPECT_EQ(a[12], '4');  // UUID version 4
}

}  // namespace
}  // namespace velmor
