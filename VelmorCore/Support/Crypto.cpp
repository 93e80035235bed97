/*
 * Wraps OpenSSL for hashing, message authentication, signature checks and random values, taking
 * input as non-owning byte spans. Failures in hashing, HMAC or random generation throw, while
 * signature verification reports them as false. The random integer and UUID functions both draw
 * their bytes from randomBytes, so its exception passes through them.
 */
#include "Support/Crypto.h"

#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace velmor::crypto {

// The span borrows the text's memory, so the text must outlive it.
std::span<const std::uint8_t> view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Digest sha256(std::span<const std::uint8_t> data) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::string hex(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        // High nibble first: 0xAF becomes "af".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string sha256Hex(std::span<const std::uint8_t> data) { return hex(sha256(data)); }

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Digest digest{};
    unsigned int length = 0;
    static const std::uint8_t empty = 0;
    // An empty span may hold a null pointer, which OpenSSL's HMAC setup can read as no key
    // supplied. A real address with length 0 passes a zero-length key instead.
    const void* keyData = key.empty() ? &empty : key.data();
    if (!HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), data.data(), data.size(), digest.data(),
              &length) ||
        length != digest.size())
        throw std::runtime_error("HMAC-SHA256 failed");
    return digest;
}

bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
        EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context) return false;
    // Ed25519 hashes internally, so the digest type must stay null.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL can return negative values on error, so only exactly 1 counts as a match.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("random generator failed");
    return out;
}

std::uint64_t randomBelow(std::uint64_t bound) {
    if (bound == 0) throw std::invalid_argument("bound must be positive");
    // Rejects the top remainder so every value is equally likely.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        auto raw = randomBytes(sizeof(std::uint64_t));
        std::uint64_t n = 0;
        for (auto b : raw) n = (n << 8) | b;
        // With bound 10, UINT64_MAX % 10 is 5, so the highest values are redrawn and each
        // remainder 0 to 9 keeps an equal share.
        if (n < limit) return n % bound;
    }
}

std::string randomUuid() {
    auto raw = randomBytes(16);
    // Sets version 4 in the high nibble: 0xAB becomes 0x4B.
    raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0f) | 0x40);
    // Sets the top two bits to the RFC variant 10: 0xFF becomes 0xBF.
    raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3f) | 0x80);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Dashes before these bytes give the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[raw[i] >> 4];
        text += digits[raw[i] & 0x0f];
    }
    return text;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // CRYPTO_memcmp takes one length for both buffers, so sizes must match first; its timing does
    // not depend on where the contents differ.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmor::crypto
