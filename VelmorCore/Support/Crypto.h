#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

std::span<const std::uint8_t> view(std::string_view text);

Digest sha256(std::span<const std::uint8_t> data);
inline Digest sha256(std::string_view data) { return sha256(view(data)); }

// 64 lowercase hexadecimal digits.
std::string sha256Hex(std::span<const std::uint8_t> data);
inline std::string sha256Hex(std::string_view data) { return sha256Hex(view(data)); }

// Lowercase hexadecimal text of the bytes.
std::string hex(std::span<const std::uint8_t> data);

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Verifies an Ed25519 signature made with a raw 32-byte public key. False for keys or
// signatures of the wrong size and for any failure of the library.
[[nodiscard]] bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);

// Cryptographically strong random bytes; throws std::runtime_error if the generator fails.
Bytes randomBytes(std::size_t count);
// A uniformly drawn number in 0 ..< bound (bound > 0).
std::uint64_t randomBelow(std::uint64_t bound);

// A new random (version 4) UUID in its canonical text form, upper case: 8-4-4-4-12 digits.
std::string randomUuid();

// Comparison whose time does not depend on where the inputs differ (sizes may leak).
[[nodiscard]] bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace velmor::crypto
