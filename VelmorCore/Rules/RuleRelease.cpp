/*
 * Decodes a signed JSON description of a rules archive, decides whether to accept it, and later
 * matches archive bytes against it. Text passes through a size limit, decoding, a byte-for-byte
 * comparison with its own re-encoding, an Ed25519 check, a clock check and field checks; a failure
 * at any step throws. The same canonical encoder serves both the comparison and the signed
 * message, so changing its output changes which descriptors pass. Key and clock come from
 * process-wide overrides when set, otherwise from the build-time macro and the system clock.
 */
#include "Rules/RuleRelease.h"

#include <chrono>

#include "Support/Crypto.h"
#include "Support/Failure.h"
#include "Support/Json.h"

#ifndef VELMOR_RULES_PUBLIC_KEY
#define VELMOR_RULES_PUBLIC_KEY ""
#endif

namespace velmor {
namespace {

constexpr std::string_view channel = "velmor-rules/standard/v1";

// Returned by reference so that TrustOverride can assign through it; an empty optional means the
// built-in key applies.
std::optional<std::string>& keyOverride() {
    static std::optional<std::string> key;
    return key;
}

std::function<std::int64_t()>& clockOverride() {
    static std::function<std::int64_t()> clock;
    return clock;
}

std::int64_t now() {
    if (clockOverride()) return clockOverride()();
    // duration_cast truncates toward zero, which drops the fraction as the check wants.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void appendString(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is
        // signed and would fall into the control-character branch.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

void appendMember(std::string& out, std::string_view key, std::string_view text) {
    appendString(out, key);
    out += ':';
    appendString(out, text);
}

void appendMember(std::string& out, std::string_view key, std::int64_t number) {
    appendString(out, key);
    out += ':';
    out += std::to_string(number);
}

// True for empty text, so callers check the length themselves.
bool allOf(std::string_view text, bool (*accept)(char)) {
    for (char c : text)
        if (!accept(c)) return false;
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

bool versionWellFormed(std::string_view v) {
    // Eight digits, a dash and twelve lowercase hex digits, as in 20240131-0a1b2c3d4e5f. The
    // length test comes first because v[8] and substr(9) rely on it.
    return v.size() == 21 && allOf(v.substr(0, 8), isDigit) && v[8] == '-' && allOf(v.substr(9), isLowerHex);
}

bool digestWellFormed(std::string_view d) { return d.size() == 64 && allOf(d, isLowerHex); }

struct Envelope {
    RuleRelease release;
    std::vector<std::uint8_t> signature;
};

Envelope decodeEnvelope(std::string_view bytes) {
    try {
        auto document = json::parse(bytes);
        json::Object envelope(document);
        json::Object record(envelope.at("release"));
        RuleRelease release{record.string("product"),         record.integer<std::int64_t>("serial"),
                            record.string("version"),         record.integer<std::int64_t>("issued"),
                            record.integer<std::int64_t>("size"), record.string("sha256")};
        return Envelope{std::move(release), envelope.bytes("signature")};
    } catch (const json::DecodeError&) {
        throw Failure::rules;
    }
}

}  // namespace

std::string RuleRelease::canonical() const {
    // Keys in ascending order, which is not the declaration order.
    std::string out = "{";
    auto member = [&out](std::string_view key, const auto& value) {
        // Size 1 means only the opening brace has been written, so the first member gets no comma.
        if (out.size() > 1) out += ',';
        appendMember(out, key, value);
    };
    member("issued", issued);
    member("product", product);
    member("serial", serial);
    member("sha256", sha256);
    member("size", size);
    member("version", version);
    out += '}';
    return out;
}

std::string RuleRelease::canonicalDescriptor(const RuleRelease& release, std::span<const std::uint8_t> signature) {
    std::string out = "{\"release\":";
    out += release.canonical();
    out += ',';
    appendMember(out, "signature", json::base64Encode(std::vector<std::uint8_t>(signature.begin(), signature.end())));
    out += '}';
    return out;
}

std::string RuleRelease::releaseKey() {
    // An override wins even when its string is empty, since the test is whether the optional holds
    // a value.
    if (keyOverride()) return *keyOverride();
    return VELMOR_RULES_PUBLIC_KEY;
}

RuleRelease RuleRelease::inspect(std::string_view descriptor) {
    if (descriptor.size() > maxDescriptorBytes) throw Failure::rules;
    auto envelope = decodeEnvelope(descriptor);
    // Only the one canonical text is accepted: no white space, order, escape or number form of its own.
    if (canonicalDescriptor(envelope.release, envelope.signature) != descriptor) throw Failure::rules;

    auto key = json::base64Decode(releaseKey());
    if (!key || key->size() != 32) throw Invalid::signature;
    // The signature covers the canonical release object alone, not the surrounding envelope.
    if (!crypto::ed25519Verify(*key, crypto::view(envelope.release.canonical()), envelope.signature))
        throw Invalid::signature;

    const auto& release = envelope.release;
    // Only issue times too far ahead are refused here; old ones pass. This and the signature check
    // throw Invalid, so callers of inspect can tell them from malformed content.
    if (release.issued > now() + maxFutureSeconds) throw Invalid::timestamp;

    if (release.product != channel) throw Failure::rules;
    if (release.size < 1 || release.size > maxSize) throw Failure::rules;
    if (release.serial < 5) throw Failure::rules;
    if (release.issued < 1) throw Failure::rules;
    if (!versionWellFormed(release.version)) throw Failure::rules;
    if (!digestWellFormed(release.sha256)) throw Failure::rules;
    return release;
}

// Same checks as inspect, but folds Invalid into Failure::rules for callers that need no
// distinction.
RuleRelease RuleRelease::verified(std::string_view descriptor) {
    try {
        return inspect(descriptor);
    } catch (Invalid) {
        throw Failure::rules;
    }
}

void RuleRelease::check(std::span<const std::uint8_t> archive) const {
    // Comparing lengths first avoids hashing an archive that cannot match.
    if (static_cast<std::int64_t>(archive.size()) != size) throw Failure::rules;
    if (crypto::sha256Hex(archive) != sha256) throw Failure::rules;
}

void RuleRelease::check(std::string_view archive) const { check(crypto::view(archive)); }

RuleRelease::TrustOverride::TrustOverride(std::string key, std::function<std::int64_t()> clock)
    : savedKey_(keyOverride()), savedClock_(clockOverride()) {
    keyOverride() = std::move(key);
    // An empty function here makes now() use the system clock.
    clockOverride() = std::move(clock);
}

RuleRelease::TrustOverride::~TrustOverride() {
    keyOverride() = savedKey_;
    clockOverride() = savedClock_;
}

}  // namespace velmor
