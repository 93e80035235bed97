/*
 * Checks the crypto helpers against published answers where the output is fixed, and against
 * properties such as length, range and inequality where it is random. Byte strings are written as
 * hexadecimal text, so digests are compared in that form and signature inputs are converted back
 * to bytes first. The tests share only a constant vector table and run in any order.
 */
#include "Support/Crypto.h"

#include <cctype>
#include <set>

#include <gtest/gtest.h>

namespace velmor::crypto {
namespace {

// Takes two digits at a time, so "72" becomes the single byte 0x72 and empty text gives no bytes.
// A trailing odd digit is ignored, and std::stoi throws if a pair does not start with a number.
Bytes fromHex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

TEST(Crypto, Sha256KnownVectors) {
    EXPECT_EQ(sha256Hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length keeps the NUL inside the string; without it the literal would end after
    // "a".
    std::string withNul("a\0b", 3);
    EXPECT_NE(sha256Hex(std::string_view(withNul)), sha256Hex(std::string_view("ab")));
}

TEST(Crypto, HmacSha256Rfc4231) {
    // RFC 4231 test cases 1 and 2.
    Bytes key(20, 0x0b);
    EXPECT_EQ(hex(hmacSha256(key, view("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex(hmacSha256(view("Jefe"), view("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // An empty key has size zero and possibly a null data pointer. Only the absence of an
    // exception is checked here, not the digest.
    EXPECT_NO_THROW(hmacSha256(Bytes{}, view("x")));
}

// RFC 8032 section 7.1, tests 1 and 2.
struct Ed25519Vector {
    const char* publicKey;
    const char* message;
    const char* signature;
};

const Ed25519Vector rfcVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Crypto, Ed25519AcceptsRfcVectorsAndRefusesTampering) {
    for (const auto& v : rfcVectors) {
        auto key = fromHex(v.publicKey);
        auto message = fromHex(v.message);
        auto signature = fromHex(v.signature);
        EXPECT_TRUE(ed25519Verify(key, message, signature));
        auto badSignature = signature;
        // Flips one bit in the first half of the 64-byte signature, leaving its size valid, so the
        // refusal must come from the verification itself.
        badSignature[10] ^= 1;
        EXPECT_FALSE(ed25519Verify(key, message, badSignature));
        auto longerMessage = message;
        longerMessage.push_back(0);
        EXPECT_FALSE(ed25519Verify(key, longerMessage, signature));
        // A 31-byte key and then a 63-byte signature must give false rather than an exception.
        EXPECT_FALSE(ed25519Verify(Bytes(key.begin(), key.end() - 1), message, signature));
        EXPECT_FALSE(ed25519Verify(key, message, Bytes(signature.begin(), signature.end() - 1)));
    }
}

TEST(Crypto, RandomBytesDiffer) {
    EXPECT_EQ(randomBytes(16).size(), 16u);
    EXPECT_NE(randomBytes(16), randomBytes(16));
    std::set<std::uint64_t> seen;
    // With 200 draws from five values, the chance of missing one is about 5 * 0.8^200, or 2e-19,
    // so the size check below does not fail by bad luck.
    for (int i = 0; i < 200; ++i) {
        auto n = randomBelow(5);
        EXPECT_LT(n, 5u);
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 5u);
}

TEST(Crypto, RandomUuidsAreCanonicalVersionFour) {
    auto text = randomUuid();
    // Stops the test on a wrong length, since fixed positions up to 23 are indexed below. 36 is 32
    // digits plus 4 hyphens.
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(text[i], '-');
        else
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'A' && text[i] <= 'F')) << text;
    }
    EXPECT_EQ(text[14], '4');
    // Position 19 opens the fourth group, whose top two bits are 10 in binary; that leaves 8, 9, A
    // or B.
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    EXPECT_NE(randomUuid(), text);
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(constantTimeEqual(view("abc"), view("abc")));
    EXPECT_FALSE(constantTimeEqual(view("abc"), view("abd")));
    // A matching prefix is not enough: different sizes compare unequal.
    EXPECT_FALSE(constantTimeEqual(view("abc"), view("ab")));
    EXPECT_TRUE(constantTimeEqual(view(""), view("")));
}

}  // namespace
}  // namespace velmor::crypto
