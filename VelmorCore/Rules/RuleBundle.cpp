/*
 * Gives the rules code its digest text, the JSON form of a receipt and access to the constants the
 * build generates for the shipped package. Receipts go out through toJson and encode and come back
 * through decode and fromJson.
 */
#include "Rules/RuleBundle.h"

#include "Rules/BuiltInPackage.h"
#include "Support/Crypto.h"

namespace velmor {

std::string RuleBundle::sha(std::span<const std::uint8_t> data) { return crypto::sha256Hex(data); }
std::string RuleBundle::sha(std::string_view data) { return crypto::sha256Hex(data); }

json::Ordered RuleBundle::Receipt::toJson() const {
    json::Ordered out = json::Ordered::object();
    // Base64 carries the envelope's bytes unchanged through JSON.
    out["record"] = json::base64Encode(record);
    out["manifest"] = manifest;
    out["index"] = index;
    return out;
}

// The platform writer's default form, solidi escaped; readers accept either.
std::string RuleBundle::Receipt::encode() const { return json::write(toJson(), true); }

RuleBundle::Receipt RuleBundle::Receipt::fromJson(const json::Value& value) {
    json::Object object(value);
    auto record = object.bytes("record");
    // Filled by position, so the order must follow the struct; manifest and index are both
    // strings, and a swap would compile.
    return Receipt{std::string(record.begin(), record.end()), object.string("manifest"), object.string("index")};
}

RuleBundle::Receipt RuleBundle::Receipt::decode(std::string_view text) { return fromJson(json::parse(text)); }

static_assert(std::string_view(builtin::version) == RuleBundle::version, "the build made another package version");

// The views point at constants with static storage, so they stay valid for the whole run.
std::string_view RuleBundle::builtInManifestDigest() { return builtin::manifestDigest; }
std::string_view RuleBundle::builtInIndexDigest() { return builtin::indexDigest; }
std::string_view RuleBundle::builtInArchiveDigest() { return builtin::archiveDigest; }
std::uint64_t RuleBundle::builtInArchiveLength() { return builtin::archiveLength; }

}  // namespace velmor
