#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Support/Json.h"

namespace velmor {

// Rules packages as files: the digest text form, the receipt of a downloaded release folder and
// what the build compiles in about the package that ships with the system.
struct RuleBundle {
    // The release version of the shipped package, also its folder name.
    static constexpr std::string_view version = "20261217-a9e791e7d434";

    // SHA-256 as 64 lowercase hexadecimal digits: the one digest text of the rules code, always
    // compared as exact text.
    static std::string sha(std::span<const std::uint8_t> data);
    static std::string sha(std::string_view data);

    // verified.json: binds a downloaded release folder to its signed release.
    struct Receipt {
        std::string record;    // the signed release envelope exactly as received
        std::string manifest;  // sha of the folder's manifest.json
        std::string index;     // sha of the folder's lookup.json.gz

        bool operator==(const Receipt&) const = default;

        json::Ordered toJson() const;
        std::string encode() const;
        // Throws json::DecodeError when a key is missing, of the wrong type or not padded base64.
        static Receipt fromJson(const json::Value& value);
        static Receipt decode(std::string_view text);
    };

    // The shipped package, as the build made it from our own lists.
    static std::string_view builtInManifestDigest();
    static std::string_view builtInIndexDigest();
    static std::string_view builtInArchiveDigest();
    static std::uint64_t builtInArchiveLength();
};

}  // namespace velmor
