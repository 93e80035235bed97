#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Rules/RuleRelease.h"
#include "TestSupport/TempDir.h"

namespace velmor::testing {

// An Ed25519 key pair made at test time; nothing of it is kept.
class SigningKey {
public:
    static SigningKey generate();
    // The key of a 32-byte private seed (RFC 8032 vectors).
    static SigningKey fromSeed(const std::vector<std::uint8_t>& seed);

    const std::vector<std::uint8_t>& publicKey() const { return public_; }
    std::string publicBase64() const;
    std::vector<std::uint8_t> sign(std::string_view message) const;

private:
    std::vector<std::uint8_t> seed_;
    std::vector<std::uint8_t> public_;
};

// A well-formed release record issued at `issued`.
RuleRelease sampleRelease(std::int64_t issued, std::string version = "20270101-0123456789ab");

// The canonical descriptor of the release signed with the key.
std::string signedDescriptor(const RuleRelease& release, const SigningKey& key);

// A package folder as the check reads it: manifest.json (schema 1, mode "standard", an entry for
// every file) and sing-box/<name>.srs for each list. Returns the manifest text.
struct PackageFiles {
    std::map<std::string, std::string> lists;  // list name -> rule-set bytes
    std::int64_t schema = 1;
    std::string mode = "standard";
};
PackageFiles completePackage();
std::string writePackage(const std::filesystem::path& directory, const PackageFiles& files);

// Writes verified.json binding the folder to the descriptor and the given manifest text.
void writeReceipt(const std::filesystem::path& directory, const std::string& descriptor,
                  const std::string& manifest);

void writeFile(const std::filesystem::path& path, std::string_view content);

std::int64_t nowSeconds();

// A downloaded release folder in a temporary folder: its receipt vouches for its manifest,
// signed by a key of the test that the release check trusts while the value lives.
struct ReleasePackage {
    TempDir temp;
    SigningKey key = SigningKey::generate();
    RuleRelease::TrustOverride trust{key.publicBase64()};
    std::string version = "20270101-0123456789ab";
    std::filesystem::path folder = temp.path() / version;
    PackageFiles files = completePackage();
    std::string manifest;

    ReleasePackage() { write(); }

    // Writes the files and a receipt that vouches for the manifest written.
    void write();
    // A receipt for the manifest text, signed by `signer` (the package's key when none) for the
    // release version (the folder's when empty).
    void receipt(const std::string& vouchedManifest, const SigningKey* signer = nullptr,
                 const std::string& releaseVersion = {});
    // Replaces the manifest with a text the receipt vouches for.
    void trustedManifest(const std::string& text);
    void writeList(const std::string& name, const std::string& content);
};

}  // namespace velmor::testing
