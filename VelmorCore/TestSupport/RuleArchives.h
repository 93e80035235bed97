#pragma once

// Release archives made in tests: a complete package zipped as the rules server publishes it,
// and its signed descriptor.

#include <cstdint>
#include <string>
#include <vector>

#include "Rules/RuleRelease.h"
#include "TestSupport/RulePackages.h"
#include "TestSupport/Zip.h"

namespace velmor::testing {

struct ArchiveContent {
    PackageFiles files = completePackage();
    // The manifest's "version"; none leaves the key out.
    std::optional<std::string> version;
    // lookup.json.gz, only ever hashed; none leaves the file out.
    std::optional<std::string> index = "lookup index";
    std::vector<ZipEntry> extra{};
};

// The zip: manifest.json, lookup.json.gz, sing-box/ with one rule set per list, then `extra`.
std::string packageArchive(const ArchiveContent& content);

struct SignedArchive {
    RuleRelease release;
    std::string descriptor;
    std::string archive;
    std::string index;
};

// A release of the package, its manifest naming `version`; `variant` changes the rule sets so
// that the archive (and its digest) differ.
SignedArchive signedArchive(const SigningKey& key, std::int64_t serial, const std::string& version,
                            int variant = 0, std::int64_t issued = nowSeconds());

}  // namespace velmor::testing
