#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

    // --- Packages on disk ---

    // The shipped package's folder: the rules store's root plus `version`.
    static std::filesystem::path directory();

    // The folder's lookup.json.gz when the folder holds a good package: the index matches the
    // receipt's digest (or the built-in one without a valid receipt) and the package check passes.
    // Never throws.
    static std::optional<std::string> index(const std::filesystem::path& folder);

    // Makes `target` hold the package in the zip `archive`, built and proven aside in a staging
    // folder beside it and then moved or swapped in whole. `record` is a downloaded release's
    // signed envelope, written into the package as its receipt; none for the shipped archive.
    // Throws Failure::rules for an archive that is refused, a manifest whose "version" is not the
    // target's name (with a record) or a package that fails its proof; file-system errors as they
    // come. On any failure the target is untouched and the staging folder is gone.
    static void unpack(std::string_view archive, const std::filesystem::path& target,
                       std::optional<std::string_view> record);

    // Installs the shipped archive, recognised by its exact length and digest (else
    // Failure::rules); a target that already holds a good package is left untouched.
    static void install(std::string_view archive, const std::filesystem::path& target);

    // The rule index of the package in use (the store's catalog); none when it holds no good package.
    static std::optional<std::string> installedIndex();
};

}  // namespace velmor
