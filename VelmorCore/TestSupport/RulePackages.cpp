/*
 * Builds signed rule-package folders on disk for tests. writePackage() writes the list files and a
 * manifest holding the size and hash of each, and returns the manifest text. writeReceipt() then
 * stores a hash of that text beside a descriptor signed by a SigningKey. ReleasePackage chains the
 * two in that order, because the receipt can only vouch for a text that is already final.
 */
#include "TestSupport/RulePackages.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "Rules/RuleBundle.h"
#include "Rules/TrafficRule.h"
#include "Support/Crypto.h"
#include "Support/Json.h"

namespace velmor::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// OpenSSL accepts only a 32-byte seed for Ed25519, so another length gives null and throws here.
// The returned pointer owns the key.
Key privateKey(const std::vector<std::uint8_t>& seed) {
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    if (!key) throw std::runtime_error("Ed25519 key");
    return key;
}

}  // namespace

SigningKey SigningKey::fromSeed(const std::vector<std::uint8_t>& seed) {
    auto key = privateKey(seed);
    SigningKey out;
    out.seed_ = seed;
    out.public_.resize(32);
    // In and out: the buffer's capacity going in, the bytes written coming back, hence the second
    // check against 32.
    std::size_t length = out.public_.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.public_.data(), &length) != 1 || length != 32)
        throw std::runtime_error("Ed25519 public key");
    return out;
}

SigningKey SigningKey::generate() { return fromSeed(crypto::randomBytes(32)); }

std::string SigningKey::publicBase64() const { return json::base64Encode(public_); }

std::vector<std::uint8_t> SigningKey::sign(std::string_view message) const {
    // Rebuilt from the seed on each call, so a SigningKey holds only plain vectors and can be
    // copied.
    auto key = privateKey(seed_);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    // The digest argument stays null because Ed25519 does its own hashing, and the message goes in
    // one call because the algorithm has no streaming form.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("Ed25519 signing");
    signature.resize(length);
    return signature;
}

RuleRelease sampleRelease(std::int64_t issued, std::string version) {
    return RuleRelease{"velmor-rules/standard/v1", 7, std::move(version), issued, 1000, std::string(64, 'a')};
}

std::string signedDescriptor(const RuleRelease& release, const SigningKey& key) {
    return RuleRelease::canonicalDescriptor(release, key.sign(release.canonical()));
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open is caught here too, since it leaves the stream in a failed state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

PackageFiles completePackage() {
    PackageFiles files;
    // The name is part of the content, so different lists get different hashes.
    for (const auto& name : TrafficRule::packageLists()) files.lists[name] = "SRS\x02 rules of " + name;
    return files;
}

std::string writePackage(const std::filesystem::path& directory, const PackageFiles& files) {
    json::Ordered manifest = json::Ordered::object();
    manifest["schema"] = files.schema;
    manifest["mode"] = files.mode;
    // The last path component becomes the version, so a directory path with a trailing slash would
    // give an empty one.
    manifest["version"] = directory.filename().string();
    json::Ordered entries = json::Ordered::object();
    for (const auto& [name, content] : files.lists) {
        // One string serves as file location and manifest key: a list "ads" is "sing-box/ads.srs"
        // in both.
        auto relative = "sing-box/" + name + ".srs";
        writeFile(directory / relative, content);
        entries[relative] = {{"bytes", content.size()}, {"sha256", RuleBundle::sha(content)}};
    }
    manifest["files"] = entries;
    auto text = json::write(manifest);
    writeFile(directory / "manifest.json", text);
    return text;
}

void writeReceipt(const std::filesystem::path& directory, const std::string& descriptor, const std::string& manifest) {
    RuleBundle::Receipt receipt{descriptor, RuleBundle::sha(manifest), RuleBundle::sha(std::string_view("index"))};
    writeFile(directory / "verified.json", receipt.encode());
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void ReleasePackage::write() {
    manifest = writePackage(folder, files);
    receipt(manifest);
}

void ReleasePackage::receipt(const std::string& vouchedManifest, const SigningKey* signer,
                             const std::string& releaseVersion) {
    // Issued at the moment of the call, so a receipt written later carries a newer time.
    auto release = sampleRelease(nowSeconds(), releaseVersion.empty() ? version : releaseVersion);
    // Nothing compares the vouched text with the manifest on disk, so a test can pass a different
    // text, or a foreign signer, to get a receipt that does not fit the folder.
    writeReceipt(folder, signedDescriptor(release, signer ? *signer : key), vouchedManifest);
}

// Changes the file and the receipt only; the `manifest` member keeps the text of the last write().
void ReleasePackage::trustedManifest(const std::string& text) {
    writeFile(folder / "manifest.json", text);
    receipt(text);
}

// The manifest is left alone, so its size and hash for this list stop matching when the content
// differs. A later write() puts back the content held in `files`.
void ReleasePackage::writeList(const std::string& name, const std::string& content) {
    writeFile(folder / "sing-box" / (name + ".srs"), content);
}

}  // namespace velmor::testing
