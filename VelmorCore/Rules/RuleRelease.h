#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor {

// One signed rule release: the record its descriptor ("latest.json") carries.
struct RuleRelease {
    std::string product;
    std::int64_t serial = 0;
    std::string version;
    std::int64_t issued = 0;  // seconds since 1970-01-01 00:00 UTC
    std::int64_t size = 0;
    std::string sha256;

    bool operator==(const RuleRelease&) const = default;

    // The only descriptor refusals that are not Failure::rules.
    enum class Invalid { signature, timestamp };

    static constexpr std::size_t maxDescriptorBytes = 4096;
    static constexpr std::int64_t maxSize = 16777216;
    static constexpr std::int64_t maxFutureSeconds = 300;

    // The full check of descriptor bytes: size, canonical form, signature, clock, fields. Throws
    // Invalid (signature before clock, so a forged descriptor never reads as a clock problem) or
    // Failure::rules.
    static RuleRelease inspect(std::string_view descriptor);
    // inspect with every refusal as Failure::rules.
    static RuleRelease verified(std::string_view descriptor);
    // Throws Failure::rules unless the archive has exactly this size and digest.
    void check(std::span<const std::uint8_t> archive) const;
    void check(std::string_view archive) const;

    // The canonical encoding: the record alone (the signed message), and the whole descriptor.
    std::string canonical() const;
    static std::string canonicalDescriptor(const RuleRelease& release, std::span<const std::uint8_t> signature);

    // The release key this build trusts: 44 standard base64 characters, empty when the build was
    // given none (then every descriptor is refused as unsigned).
    static std::string releaseKey();

    // Replaces the release key and the clock for one scope (tests), restoring them after.
    class TrustOverride {
    public:
        explicit TrustOverride(std::string key, std::function<std::int64_t()> clock = {});
        ~TrustOverride();
        TrustOverride(const TrustOverride&) = delete;
        TrustOverride& operator=(const TrustOverride&) = delete;

    private:
        std::optional<std::string> savedKey_;
        std::function<std::int64_t()> savedClock_;
    };
};

}  // namespace velmor
