/*
 * Builds rule archives with a matching manifest, and releases whose size and digest match the
 * finished archive. packageArchive hashes each list into the manifest and zips everything;
 * signedArchive varies the content, calls it and then signs the result.
 */
#include "TestSupport/RuleArchives.h"

#include "Rules/RuleBundle.h"
#include "Support/Json.h"

namespace velmor::testing {

std::string packageArchive(const ArchiveContent& content) {
    json::Ordered manifest = json::Ordered::object();
    manifest["schema"] = content.files.schema;
    manifest["mode"] = content.files.mode;
    if (content.version) manifest["version"] = *content.version;
    json::Ordered entries = json::Ordered::object();
    // The manifest goes first but stays empty until the lists below have been hashed; zip[0] is
    // filled in afterwards.
    std::vector<ZipEntry> zip = {{"manifest.json", ""}, {"sing-box/", "", ZipEntry::Kind::folder}};
    if (content.index) zip.push_back({"lookup.json.gz", *content.index});
    for (const auto& [name, bytes] : content.files.lists) {
        auto relative = "sing-box/" + name + ".srs";
        entries[relative] = {{"bytes", bytes.size()}, {"sha256", RuleBundle::sha(bytes)}};
        zip.push_back({relative, bytes});
    }
    manifest["files"] = entries;
    zip[0].content = json::write(manifest);
    // Neither these entries nor the index are listed in the manifest's "files".
    zip.insert(zip.end(), content.extra.begin(), content.extra.end());
    return makeZip(zip);
}

SignedArchive signedArchive(const SigningKey& key, std::int64_t serial, const std::string& version, int variant,
                            std::int64_t issued) {
    ArchiveContent content;
    content.version = version;
    // Changes each list's bytes, and through them the manifest hashes and the archive digest.
    // Variant 0 gets a suffix too.
    for (auto& [name, bytes] : content.files.lists) bytes += " variant " + std::to_string(variant);
    content.index = "index of " + version + " variant " + std::to_string(variant);
    SignedArchive out;
    out.archive = packageArchive(content);
    out.index = *content.index;
    // Needs the finished archive, and the descriptor in turn needs this release.
    out.release = RuleRelease{"velmor-rules/standard/v1", serial, version, issued,
                              static_cast<std::int64_t>(out.archive.size()), RuleBundle::sha(out.archive)};
    out.descriptor = signedDescriptor(out.release, key);
    return out;
}

}  // namespace velmor::testing
