/*
 * Derives a key from a subscription link and uses it to decide whether the router of an uplink
 * answers as the matching gateway. key() comes first; its 32 bytes go to probe(), which makes a
 * nonce, fetches one reply through curl and hands body, nonce and key to verify(). Nothing is kept
 * between calls, and the nonce ties a reply to its own request. key(), verify() and probe() turn
 * standard exceptions into an empty result or false, while makeNonce() and probeArguments() let
 * them through.
 */
#include "Gateway/Gateway.h"

#include <algorithm>
#include <array>
#include <exception>

#include "Gateway/LinkComponents.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Network/Address.h"
#include "Network/Network.h"
#include "Process/ChildProcess.h"
#include "Support/Crypto.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "Support/Unicode.h"

namespace velmor::Gateway {

namespace {

// Entries must be lower-case, because names are lowercased before the lookup: "Token" matches,
// "tokens" does not.
constexpr std::array<std::string_view, 6> credentialNames = {"access_token", "auth", "key", "secret", "token", "uuid"};

bool isCredentialName(std::string_view decodedName) {
    auto lower = unicode::lowercased(decodedName);
    return std::find(credentialNames.begin(), credentialNames.end(), lower) != credentialNames.end();
}

struct Presence {
    std::string product;
    std::string role;
    std::string gatewayId;
    std::string proof;
    bool available;
    bool transparentRouting;
    std::int64_t protocolVersion;

    static Presence fromJson(const json::Value& value) {
        json::Object o(value);
        return Presence{o.string("product"),   o.string("role"),
                        o.string("gatewayId"), o.string("proof"),
                        o.boolean("available"), o.boolean("transparentRouting"),
                        o.integer<std::int64_t>("protocolVersion")};
    }
};

}  // namespace

std::optional<Bytes> key(std::string_view link) try {
    auto components = LinkComponents::split(link);
    if (!components) return std::nullopt;
    auto items = components->queryItems();

    std::vector<std::string> tokens;
    for (const auto& item : items) {
        // Decoded for the comparison only, so "%74oken=..." counts as a token while the hashed
        // text keeps its escape.
        auto name = text::percentDecoded(item.rawName);
        if (!name || !isCredentialName(*name) || !item.rawValue) continue;
        if (auto value = text::percentDecoded(*item.rawValue)) tokens.push_back(*value);
    }
    if (auto last = components->lastPathComponent()) tokens.push_back(*last);
    // One long enough value is enough. The tokens only decide whether the link qualifies; the hash
    // covers the link text.
    bool qualifies = std::any_of(tokens.begin(), tokens.end(),
                                 [](const std::string& t) { return unicode::characterCount(t) > 15; });
    if (!qualifies) return std::nullopt;

    std::string text = components->head;
    if (components->query) {
        text += '?';
        // A bare "?" stays in the text, so a link ending in "?" gets another key than the same
        // link without it.
        if (items.empty()) {
            text += *components->query;
        } else {
            auto sortName = [](const QueryItem& item) { return text::percentDecoded(item.rawName).value_or(item.rawName); };
            // "b=2&a=1" and "a=1&b=2" give the same key, but "a=2&a=1" keeps its order because the
            // sort is stable.
            std::stable_sort(items.begin(), items.end(),
                             [&](const QueryItem& a, const QueryItem& b) { return sortName(a) < sortName(b); });
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) text += '&';
                text += items[i].rawName;
                // An absent value and an empty one stay distinct: "a" is written without "=", "a="
                // with it.
                if (items[i].rawValue) text += '=' + *items[i].rawValue;
            }
        }
    }
    if (text.empty()) return std::nullopt;

    std::string material(keyLabel);
    material += text;
    auto digest = crypto::sha256(material);
    return Bytes(digest.begin(), digest.end());
} catch (const std::exception&) {
    return std::nullopt;
}

bool verify(std::span<const std::uint8_t> body, std::string_view nonce, std::span<const std::uint8_t> key) try {
    if (key.size() != 32) return false;
    if (nonce.size() != 32 || !std::all_of(nonce.begin(), nonce.end(), text::isHexDigit)) return false;

    Presence presence;
    try {
        presence = Presence::fromJson(
            json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
    } catch (const json::DecodeError&) {
        return false;
    }
    if (presence.product != "velmor") return false;
    if (presence.role != "gateway") return false;
    if (presence.protocolVersion != 1) return false;
    if (!presence.available) return false;
    if (!presence.transparentRouting) return false;
    if (presence.gatewayId.empty()) return false;
    const auto& proof = presence.proof;
    // 64 hex digits decode to 32 bytes, the length of an HMAC-SHA256.
    auto proofBytes = proof.size() == 64 ? text::hexBytes(proof) : std::nullopt;
    if (!proofBytes) return false;

    std::string message = "v1\n";
    message += nonce;
    message += '\n';
    message += presence.gatewayId;
    auto expected = crypto::hmacSha256(key, crypto::view(message));
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // tell how much of a proof matched.
    return crypto::constantTimeEqual(expected, *proofBytes);
} catch (const std::exception&) {
    return false;
}

bool probe(const Uplink& uplink, std::span<const std::uint8_t> key) try {
    const auto& router = uplink.router;
    // The router text becomes part of a URL, so it must first parse as a plain four-byte address.
    auto bytes = ipBytes(router);
    if (!bytes || bytes->size() != 4) return false;
    if (!containsIP("10.0.0.0/8", router) && !containsIP("172.16.0.0/12", router) &&
        !containsIP("192.168.0.0/16", router))
        return false;
    auto nonce = makeNonce();
    // curl's size limit trusts an announced length only, so the reply is capped here as well.
    auto body = commandOutput(platform().curl, probeArguments(router, nonce),
                              CommandLimits{std::chrono::milliseconds(2000), maxReplyBytes});
    return verify(crypto::view(body), nonce, key);
} catch (const std::exception&) {
    return false;
}

std::string makeNonce() {
    auto bytes = crypto::randomBytes(16);
    // Replaces the high four bits only: 0xab becomes 0x4b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return crypto::hex(bytes);
}

// curl honours "-q" only as the first argument; it skips the user's curlrc, and "--noproxy *"
// overrides proxy settings from the environment.
std::vector<std::string> probeArguments(const std::string& router, const std::string& nonce) {
    return {"-q",         "--noproxy",      "*",    "--silent",
            "--fail",     "--max-time",     "1",    "--max-filesize",
            std::to_string(maxReplyBytes),
            "http://" + router + ":" + std::to_string(port) + "/api/gateway-presence?nonce=" + nonce};
}

}  // namespace velmor::Gateway
