/*
 * Drives release descriptors through RuleRelease::inspect and verified and pins which refusal each
 * defect produces, then covers archive checking, SHA-256 hex and receipt encoding. The fixture
 * replaces the trusted key and the clock for the length of one test, so each descriptor is judged
 * against known values. A test usually alters a sample release or its signed text, and outcome()
 * reduces the call to one of four results. The expected results also fix the order of the checks:
 * size and canonical form, then signature, then clock, then the remaining fields.
 */
#include "Rules/RuleRelease.h"

#include <functional>

#include <gtest/gtest.h>

#include "Rules/RuleBundle.h"
#include "Support/Crypto.h"
#include "Support/Failure.h"
#include "Support/Json.h"
#include "TestSupport/RulePackages.h"

namespace velmor {
namespace {

using testing::SigningKey;

// The fixture's idea of now. The sample release is issued 60 seconds earlier, so it passes the
// clock check unless a test moves it.
constexpr std::int64_t clock0 = 1800000000;

// Takes digits in pairs, so "af82" gives the bytes 0xAF and 0x82. Writing the bound as i + 1 <
// size keeps an empty string from underflowing; a last unpaired digit is dropped.
std::vector<std::uint8_t> unhex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

enum class Outcome { accepted, rules, signature, timestamp };

// Turns the two exception types of inspect into one comparable value. An exception of another type
// is not caught here and fails the calling test.
Outcome outcome(std::string_view descriptor) {
    try {
        RuleRelease::inspect(descriptor);
        return Outcome::accepted;
    } catch (Failure f) {
        EXPECT_EQ(f, Failure::rules);
        return Outcome::rules;
    } catch (RuleRelease::Invalid invalid) {
        return invalid == RuleRelease::Invalid::signature ? Outcome::signature : Outcome::timestamp;
    }
}

// A fixed clock and a release key made for the test.
struct Trusted : ::testing::Test {
    // Members are built in this order and the order matters: trust reads the public half of key.
    // As a fixture member, the override is undone when the test ends.
    SigningKey key = SigningKey::generate();
    RuleRelease::TrustOverride trust{key.publicBase64(), [] { return clock0; }};
    RuleRelease release = testing::sampleRelease(clock0 - 60);

    std::string descriptor(const RuleRelease& r) const { return testing::signedDescriptor(r, key); }
    // Any envelope text around the record text, signed over `message`.
    std::string envelope(const std::string& record, const std::string& message) const {
        // Unlike descriptor(), this lets the record shown and the message signed differ, which is
        // how a test separates a bad encoding from a bad signature.
        return "{\"release\":" + record + ",\"signature\":\"" + json::base64Encode(key.sign(message)) + "\"}";
    }
};

struct Vector {
    std::string seed, publicKey, message, signature;
};

class Ed25519Vectors : public ::testing::TestWithParam<Vector> {};

// Ed25519 signing is deterministic, so the signature can be compared with the published bytes and
// not merely verified.
TEST_P(Ed25519Vectors, SignAndVerify) {
    const auto& v = GetParam();
    auto key = SigningKey::fromSeed(unhex(v.seed));
    EXPECT_EQ(crypto::hex(key.publicKey()), v.publicKey);
    auto message = unhex(v.message);
    std::string text(message.begin(), message.end());
    EXPECT_EQ(crypto::hex(key.sign(text)), v.signature);
    EXPECT_TRUE(crypto::ed25519Verify(key.publicKey(), message, unhex(v.signature)));
    auto altered = unhex(v.signature);
    // Flipping one bit shows that verification depends on the signature's content; the length
    // stays at 64 bytes.
    altered[10] ^= 1;
    EXPECT_FALSE(crypto::ed25519Verify(key.publicKey(), message, altered));
}

// RFC 8032, section 7.1, tests 1 to 3.
INSTANTIATE_TEST_SUITE_P(Rfc8032, Ed25519Vectors, ::testing::Values(
    Vector{"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
           "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
           "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    Vector{"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
           "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
           "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    Vector{"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
           "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
           "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"}));

TEST_F(Trusted, CanonicalDescriptorIsAccepted) {
    auto text = descriptor(release);
    // Compares the record text literally: keys in alphabetical order, no spaces, and slashes left
    // unescaped. The signature is cut off because it changes with the generated key.
    EXPECT_EQ(text.substr(0, text.find(",\"signature\"")),
              "{\"release\":{\"issued\":" + std::to_string(clock0 - 60) +
                  ",\"product\":\"velmor-rules/standard/v1\",\"serial\":7,\"sha256\":\"" + std::string(64, 'a') +
                  "\",\"size\":1000,\"version\":\"20270101-0123456789ab\"}");
    EXPECT_EQ(RuleRelease::inspect(text), release);
    EXPECT_EQ(RuleRelease::verified(text), release);
}

TEST_F(Trusted, RfcKeySignsADescriptor) {
    auto rfcKey = SigningKey::fromSeed(unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    // This inner override hides the fixture's until the end of the scope. The literal is the
    // base64 form of the first RFC public key, so the test ties the trusted key's text format to
    // known bytes and not to publicBase64().
    RuleRelease::TrustOverride rfc{"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", [] { return clock0; }};
    EXPECT_EQ(RuleRelease::inspect(testing::signedDescriptor(release, rfcKey)), release);
}

TEST_F(Trusted, SizeLimitComesBeforeParsing) {
    // A longer product keeps the text canonical; an unknown signer shows that the size passed.
    auto stranger = SigningKey::generate();
    auto padded = release;
    padded.product = "x";
    // base already counts the one-letter product, hence the + 1 below: with a base of 300, for
    // example, the product becomes 3797 letters and the text 300 - 1 + 3797 = 4096 bytes. The
    // signature's encoded length does not vary, so the sum is exact.
    auto base = testing::signedDescriptor(padded, stranger).size();
    padded.product = std::string(RuleRelease::maxDescriptorBytes - base + 1, 'x');
    auto exact = testing::signedDescriptor(padded, stranger);
    ASSERT_EQ(exact.size(), 4096u);
    EXPECT_EQ(outcome(exact), Outcome::signature);
    padded.product += "x";
    // One byte more moves the result from signature to rules although the signer is still unknown,
    // so the size check must run before the signature check.
    auto over = testing::signedDescriptor(padded, stranger);
    ASSERT_EQ(over.size(), 4097u);
    EXPECT_EQ(outcome(over), Outcome::rules);
}

struct Variant {
    std::string name;
    std::function<std::string(const std::string& canonical)> make;
};

class NonCanonical : public Trusted, public ::testing::WithParamInterface<Variant> {};

// Changes the first occurrence only. A pattern that is not found is reported by name, so a change
// in the canonical text shows up as a broken variant and not as a puzzling outcome.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Most variants keep the signature of the untouched record. Expecting rules and not signature
// therefore shows that the form of the text is judged before the signature is verified.
TEST_P(NonCanonical, RefusedAsRules) {
    auto text = GetParam().make(descriptor(release));
    EXPECT_EQ(outcome(text), Outcome::rules) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, NonCanonical, ::testing::Values(
    Variant{"Empty", [](const std::string&) { return std::string(); }},
    Variant{"NotJson", [](const std::string& c) { return c.substr(0, c.size() - 1); }},
    Variant{"NewlineAppended", [](const std::string& c) { return c + "\n"; }},
    Variant{"ByteOrderMark", [](const std::string& c) { return "\xEF\xBB\xBF" + c; }},
    Variant{"SpaceAfterColon", [](const std::string& c) { return replaced(c, "\"serial\":", "\"serial\": "); }},
    Variant{"PrettyPrinted", [](const std::string& c) { return json::parse(c).dump(2); }},
    Variant{"EnvelopeKeysSwapped", [](const std::string& c) {
        // The record is copied as raw text, starting at 11, the length of the opening brace, the
        // quoted key and its colon. Only the order of the envelope keys then differs from the
        // canonical text.
        auto document = json::parse(c);
        return "{\"signature\":\"" + document["signature"].get<std::string>() + "\",\"release\":" +
               c.substr(11, c.find(",\"signature\"") - 11) + "}";
    }},
    Variant{"RecordInDeclarationOrder", [](const std::string& c) {
        // Rebuilds the record with the same values but in the order of the struct's fields, using
        // an ordered object so that dump() does not sort the keys again.
        auto r = json::parse(c)["release"];
        json::Ordered o = json::Ordered::object();
        for (auto key : {"product", "serial", "version", "issued", "size", "sha256"}) o[key] = r[key];
        return "{\"release\":" + o.dump() + c.substr(c.find(",\"signature\""));
    }},
    Variant{"ExtraRecordKey", [](const std::string& c) { return replaced(c, "{\"issued\"", "{\"extra\":1,\"issued\""); }},
    Variant{"ExtraEnvelopeKey", [](const std::string& c) { return replaced(c, "{\"release\"", "{\"note\":\"x\",\"release\""); }},
    Variant{"RepeatedKey", [](const std::string& c) { return replaced(c, "\"serial\":7", "\"serial\":7,\"serial\":7"); }},
    Variant{"MissingKey", [](const std::string& c) { return replaced(c, ",\"serial\":7", ""); }},
    Variant{"EscapedSolidus", [](const std::string& c) { return replaced(c, "rules/standard/v1", "rules\\/standard\\/v1"); }},
    Variant{"UnicodeEscape", [](const std::string& c) { return replaced(c, "velmor-rules", "\\u0076elmor-rules"); }},
    Variant{"Fraction", [](const std::string& c) { return replaced(c, "\"serial\":7", "\"serial\":7.0"); }},
    Variant{"Exponent", [](const std::string& c) { return replaced(c, "\"serial\":7", "\"serial\":7e0"); }},
    Variant{"LeadingZero", [](const std::string& c) { return replaced(c, "\"serial\":7", "\"serial\":07"); }},
    Variant{"PlusSign", [](const std::string& c) { return replaced(c, "\"serial\":7", "\"serial\":+7"); }},
    Variant{"SerialAsText", [](const std::string& c) { return replaced(c, "\"serial\":7", "\"serial\":\"7\""); }},
    Variant{"SerialTooLarge", [](const std::string& c) { return replaced(c, "\"serial\":7", "\"serial\":9223372036854775808"); }},
    Variant{"SignatureUnpadded", [](const std::string& c) { return replaced(c, "==\"}", "\"}"); }},
    Variant{"SignatureWithLineBreak", [](const std::string& c) { return replaced(c, "\"signature\":\"", "\"signature\":\"\\n"); }},
    Variant{"SignatureNotBase64", [](const std::string& c) { return replaced(c, "==\"}", "=!\"}"); }},
    Variant{"ReleaseNotAnObject", [](const std::string& c) { return "{\"release\":[]" + c.substr(c.find(",\"signature\"")); }}),
    [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

// The displayed record is canonical in both calls, so only the signed bytes differ. The second
// call is the control: it shows that the helper's envelope is itself acceptable.
TEST_F(Trusted, SignatureOverAnotherEncodingIsNotTheRelease) {
    auto r = json::parse(descriptor(release))["release"];
    json::Ordered declared = json::Ordered::object();
    for (auto name : {"product", "serial", "version", "issued", "size", "sha256"}) declared[name] = r[name];
    EXPECT_EQ(outcome(envelope(release.canonical(), declared.dump())), Outcome::signature);
    EXPECT_EQ(outcome(envelope(release.canonical(), release.canonical())), Outcome::accepted);
}

TEST_F(Trusted, SignatureOfWrongLengthOrSigner) {
    auto text = descriptor(release);
    auto signature = json::parse(text)["signature"].get<std::string>();
    // The 63 bytes left are encoded again as well-formed base64. That keeps the text canonical, so
    // the wrong length is reported as a signature failure and not as rules.
    auto cut = json::base64Decode(signature).value();
    cut.pop_back();
    EXPECT_EQ(outcome(replaced(text, signature, json::base64Encode(cut))), Outcome::signature);
    auto altered = release;
    altered.serial = 8;
    // The number still has one digit and the text is still canonical, but the old signature covers
    // serial 7.
    EXPECT_EQ(outcome(replaced(text, "\"serial\":7", "\"serial\":8")), Outcome::signature);
    EXPECT_EQ(outcome(testing::signedDescriptor(altered, SigningKey::generate())), Outcome::signature);
}

// A key that cannot be used must end in the same refusal as a wrong key, rather than in acceptance
// or in Failure::rules. The descriptor itself is valid under the fixture's key.
TEST_F(Trusted, BuildWithoutUsableKeyRefusesEveryRelease) {
    auto text = descriptor(release);
    // None, not base64, too short, a key of 33 bytes, another key.
    auto own = key.publicBase64();
    for (const auto& other : std::vector<std::string>{"", "not base64", "AAAA", own.substr(0, 43) + "AAAA",
                                                      SigningKey::generate().publicBase64()}) {
        RuleRelease::TrustOverride replaced{other, [] { return clock0; }};
        EXPECT_EQ(outcome(text), Outcome::signature) << other;
    }
}

struct ClockCase {
    std::int64_t issued;
    Outcome expected;
};

class ClockEdge : public Trusted, public ::testing::WithParamInterface<ClockCase> {};

// The descriptor is signed again after the change, so its signature is good and the issued value
// alone decides the result.
TEST_P(ClockEdge, IssuedAgainstClock) {
    auto r = release;
    r.issued = GetParam().issued;
    EXPECT_EQ(outcome(descriptor(r)), GetParam().expected) << r.issued;
}

// The limit is inclusive: 300 seconds ahead passes and 301 does not. There is no lower age limit,
// as issued 1 passes, but zero and negative values are malformed and not a clock problem. The two
// extremes guard the arithmetic, since INT64_MIN minus the clock would overflow.
INSTANTIATE_TEST_SUITE_P(Table, ClockEdge, ::testing::Values(
    ClockCase{clock0 + 300, Outcome::accepted}, ClockCase{clock0 + 301, Outcome::timestamp},
    ClockCase{clock0 + 3600, Outcome::timestamp}, ClockCase{1, Outcome::accepted},
    ClockCase{0, Outcome::rules}, ClockCase{-5, Outcome::rules},
    ClockCase{INT64_MAX, Outcome::timestamp}, ClockCase{INT64_MIN, Outcome::rules}));

// The record is wrong in two ways, date and product. Signed by a stranger it stops at the
// signature; signed by the trusted key it stops at the clock, before the product is looked at.
TEST_F(Trusted, ForgedFarFutureIsASignatureFailure) {
    auto r = release;
    r.issued = clock0 + 10 * 365 * 86400;
    r.product = "elsewhere";
    EXPECT_EQ(outcome(testing::signedDescriptor(r, SigningKey::generate())), Outcome::signature);
    EXPECT_EQ(outcome(descriptor(r)), Outcome::timestamp);
}

TEST_F(Trusted, VerifiedTurnsEveryRefusalIntoRules) {
    auto r = release;
    r.issued = clock0 + 3600;
    auto ahead = descriptor(r);
    EXPECT_EQ(outcome(ahead), Outcome::timestamp);
    // One text for each kind of refusal: clock, signature and form. Invalid is not caught below,
    // so it would fail the test if verified let it through.
    for (const auto& text : {ahead, testing::signedDescriptor(release, SigningKey::generate()), std::string("{}")}) {
        try {
            RuleRelease::verified(text);
            ADD_FAILURE() << text;
        } catch (Failure f) {
            EXPECT_EQ(f, Failure::rules);
        }
    }
}

TEST(RuleReleaseClock, RealClockAllowsTheFiveMinutes) {
    auto key = SigningKey::generate();
    RuleRelease::TrustOverride trust{key.publicBase64()};
    // No clock was given to the override, so real time applies. Offsets of 200 and 400 lie 100
    // seconds from the limit on either side, which leaves room for a slow run: the second release
    // would need 100 seconds to come into range.
    auto now = testing::nowSeconds();
    auto near = testing::sampleRelease(now + 200);
    EXPECT_EQ(RuleRelease::inspect(testing::signedDescriptor(near, key)), near);
    auto far = testing::sampleRelease(now + 400);
    EXPECT_THROW(RuleRelease::inspect(testing::signedDescriptor(far, key)), RuleRelease::Invalid);
}

struct FieldCase {
    std::string name;
    std::function<void(RuleRelease&)> change;
    bool accepted;
};

class Fields : public Trusted, public ::testing::WithParamInterface<FieldCase> {};

// Signing after the change lets the record get past the signature check, so a refusal here comes
// from the field rules or from the form of the text.
TEST_P(Fields, Checked) {
    auto r = release;
    GetParam().change(r);
    EXPECT_EQ(outcome(descriptor(r)), GetParam().accepted ? Outcome::accepted : Outcome::rules);
}

// Most limits are tested from both sides: serial 4 and 5, size 0 and 1, size 16777216 and
// 16777217. DigestMixed uses both ends of the lowercase hex range, 0 and f.
INSTANTIATE_TEST_SUITE_P(Table, Fields, ::testing::Values(
    FieldCase{"OtherProduct", [](RuleRelease& r) { r.product = "velmor-rules/standard/v2"; }, false},
    FieldCase{"Serial4", [](RuleRelease& r) { r.serial = 4; }, false},
    FieldCase{"Serial5", [](RuleRelease& r) { r.serial = 5; }, true},
    FieldCase{"SerialLargest", [](RuleRelease& r) { r.serial = INT64_MAX; }, true},
    FieldCase{"Size0", [](RuleRelease& r) { r.size = 0; }, false},
    FieldCase{"Size1", [](RuleRelease& r) { r.size = 1; }, true},
    FieldCase{"SizeLargest", [](RuleRelease& r) { r.size = 16777216; }, true},
    FieldCase{"SizeOverLargest", [](RuleRelease& r) { r.size = 16777217; }, false},
    FieldCase{"SizeNegative", [](RuleRelease& r) { r.size = -1; }, false},
    FieldCase{"VersionUppercase", [](RuleRelease& r) { r.version = "20270101-0123456789AB"; }, false},
    FieldCase{"VersionLonger", [](RuleRelease& r) { r.version += "0"; }, false},
    FieldCase{"VersionShorter", [](RuleRelease& r) { r.version.pop_back(); }, false},
    FieldCase{"VersionNoHyphen", [](RuleRelease& r) { r.version[8] = '_'; }, false},
    FieldCase{"VersionLetterInDate", [](RuleRelease& r) { r.version[0] = 'a'; }, false},
    FieldCase{"DigestUppercase", [](RuleRelease& r) { r.sha256 = std::string(64, 'A'); }, false},
    FieldCase{"DigestLonger", [](RuleRelease& r) { r.sha256 += "a"; }, false},
    FieldCase{"DigestNotHex", [](RuleRelease& r) { r.sha256[3] = 'g'; }, false},
    FieldCase{"DigestMixed", [](RuleRelease& r) { r.sha256 = std::string(32, '0') + std::string(32, 'f'); }, true},
    FieldCase{"ControlCharacterInProduct", [](RuleRelease& r) { r.product += "\x01"; }, false}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return info.param.name; });

// The sample's size is 1000, matching the archive. Changing one byte in place leaves the size
// right, so only the digest can refuse it; the other two archives are one byte too long and one
// too short.
TEST(RuleReleaseCheck, ArchiveMustMatchSizeAndDigest) {
    std::string archive(1000, 'z');
    RuleRelease r = testing::sampleRelease(1);
    r.sha256 = RuleBundle::sha(archive);
    EXPECT_NO_THROW(r.check(archive));
    auto changed = archive;
    changed[500] = 'y';
    EXPECT_THROW(r.check(changed), Failure);
    EXPECT_THROW(r.check(archive + "z"), Failure);
    EXPECT_THROW(r.check(archive.substr(1)), Failure);
    // The digest is compared as text: the same value in capitals does not match.
    auto upper = r;
    for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_THROW(upper.check(archive), Failure);
}

// Standard SHA-256 results for "abc" and for empty input; releases and receipts carry digests in
// this form.
TEST(RuleBundleSha, LowercaseHex) {
    EXPECT_EQ(RuleBundle::sha(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(RuleBundle::sha(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RuleBundleReceipt, CodesRecordAsBase64) {
    // The record ends in a newline, which base64 carries through the JSON unchanged, so decoding
    // must return it byte for byte.
    RuleBundle::Receipt receipt{"{\"release\":1}\n", std::string(64, 'b'), std::string(64, 'c')};
    auto text = receipt.encode();
    EXPECT_EQ(text, "{\"record\":\"" + json::base64Encode(receipt.record) + "\",\"manifest\":\"" +
                        std::string(64, 'b') + "\",\"index\":\"" + std::string(64, 'c') + "\"}");
    EXPECT_EQ(RuleBundle::Receipt::decode(text), receipt);
    // Decoding is looser than the descriptor check: keys may come in another order and an unknown
    // key is ignored. "YS9i" is base64 for "a/b".
    EXPECT_EQ(RuleBundle::Receipt::decode(R"({"index":"i","manifest":"m","record":"YS9i","more":1})"),
              (RuleBundle::Receipt{"a/b", "m", "i"}));
    // In turn: no record, base64 of three characters where four are needed, a number in place of
    // text, and no index.
    for (auto bad : {R"({"manifest":"m","index":"i"})", R"({"record":"YS9","manifest":"m","index":"i"})",
                     R"({"record":"YS9i","manifest":1,"index":"i"})", R"({"record":"YS9i","manifest":"m"})"})
        EXPECT_THROW(RuleBundle::Receipt::decode(bad), json::DecodeError) << bad;
}

}  // namespace
}  // namespace velmor
