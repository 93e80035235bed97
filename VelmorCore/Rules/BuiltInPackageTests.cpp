/*
 * Checks the package the build has just made against the code that will read it. The tests compare
 * the folder, the zip and the digests compiled into RuleBundle with one another, then unpack the
 * index and read the rule sets back to their entries. The later tests work on a temporary copy,
 * which they change to see what the package check refuses, so the built folder itself stays as it
 * was.
 */
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "Rules/RuleBundle.h"
#include "Rules/RuleSet.h"
#include "Rules/TrafficRule.h"
#include "Support/Failure.h"
#include "TestSupport/RulePackages.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

const fs::path builtRules = VELMOR_BUILTIN_RULES_DIR;
// Built from builtRules, so it must stay below it: constants in one file are initialised from top
// to bottom.
const fs::path builtIn = builtRules / std::string(RuleBundle::version);
const fs::path archivePath = builtRules / (std::string(RuleBundle::version) + ".zip");

// A file that can't be opened marks the test as failed but does not stop it; the caller goes on
// with an empty string.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

struct ArchiveEntry {
    std::string content;
    // File type and permission bits together: 0100644 is a regular file and 040755 a folder.
    unsigned mode;
};

// Keyed by path, so the order inside the archive is not checked, and of two entries with one path
// the later would win.
std::map<std::string, ArchiveEntry> unzip(const std::string& bytes) {
    std::map<std::string, ArchiveEntry> out;
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
    struct archive_entry* entry;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        std::string content;
        char buffer[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
        out[archive_entry_pathname(entry)] = {content, static_cast<unsigned>(archive_entry_mode(entry))};
    }
    archive_read_free(a);
    return out;
}

std::string gunzip(const std::string& bytes) {
    z_stream stream{};
    // 15 + 16 accepts a gzip wrapper only, the same form the package builder writes.
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buffer[4096];
    int status;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        // The unused part of the buffer is taken off: with 96 bytes still available, 4000 are
        // appended.
        out.append(buffer, sizeof buffer - stream.avail_out);
    } while (status == Z_OK);
    inflateEnd(&stream);
    // Input that is cut short ends the loop with another status than Z_STREAM_END and fails here
    // instead of passing as a shorter text.
    EXPECT_EQ(status, Z_STREAM_END);
    return out;
}

TEST(BuiltInPackage, PassesTheCheckWithoutReceipt) {
    // With no receipt in the folder, the package has to pass on the compiled-in digests alone.
    EXPECT_FALSE(fs::exists(builtIn / "verified.json"));
    EXPECT_NO_THROW(TrafficRule::checkPackage(builtIn));
    EXPECT_EQ(TrafficRule::load(TrafficRule::packageLists(), builtIn).size(), 9u);
}

// Fails when the header and the files come from different builds, which the version alone would
// not show.
TEST(BuiltInPackage, DigestsAndLengthAreCompiledIn) {
    EXPECT_EQ(RuleBundle::sha(contents(builtIn / "manifest.json")), RuleBundle::builtInManifestDigest());
    EXPECT_EQ(RuleBundle::sha(contents(builtIn / "lookup.json.gz")), RuleBundle::builtInIndexDigest());
    auto archive = contents(archivePath);
    EXPECT_EQ(RuleBundle::sha(archive), RuleBundle::builtInArchiveDigest());
    EXPECT_EQ(archive.size(), RuleBundle::builtInArchiveLength());
}

TEST(BuiltInPackage, ArchiveHoldsThePackageAtItsTop) {
    auto entries = unzip(contents(archivePath));
    std::map<std::string, ArchiveEntry> expected = {
        {"manifest.json", {contents(builtIn / "manifest.json"), 0100644}},
        {"lookup.json.gz", {contents(builtIn / "lookup.json.gz"), 0100644}},
        {"sing-box/", {"", 040755}}};
    for (const auto& name : TrafficRule::packageLists())
        expected["sing-box/" + name + ".srs"] = {contents(builtIn / "sing-box" / (name + ".srs")), 0100644};
    // Equal sizes, together with finding each expected path below, leave no room for an extra
    // entry.
    ASSERT_EQ(entries.size(), expected.size());
    for (const auto& [path, entry] : expected) {
        ASSERT_TRUE(entries.count(path)) << path;
        // Compared as a bool, so a mismatch prints the path and not the binary content.
        EXPECT_TRUE(entries[path].content == entry.content) << path;
        EXPECT_EQ(entries[path].mode, entry.mode) << path;
    }
}

TEST(BuiltInPackage, ManifestAndIndex) {
    auto manifest = json::parse(contents(builtIn / "manifest.json"));
    EXPECT_EQ(manifest["schema"], 1);
    EXPECT_EQ(manifest["mode"], "standard");
    EXPECT_EQ(manifest["version"], std::string(RuleBundle::version));
    EXPECT_EQ(manifest["files"].size(), 9u);
    auto index = json::parse(gunzip(contents(builtIn / "lookup.json.gz")));
    EXPECT_EQ(index["version"], std::string(RuleBundle::version));
    std::vector<std::string> named;
    for (const auto& [name, lists] : index["lists"].items()) named.push_back(name);
    // The names come back in alphabetical order, not in the builder's. The lists private and allow
    // are missing because they are not indexed.
    EXPECT_EQ(named, (std::vector<std::string>{"ads", "ai", "external", "google", "ru", "ru-ip", "youtube"}));
}

// Every rule set reads back to the entries of its list.
TEST(BuiltInPackage, RuleSetsReadBackToTheLists) {
    auto index = json::parse(gunzip(contents(builtIn / "lookup.json.gz")))["lists"];
    for (const auto& name : TrafficRule::packageLists()) {
        auto set = RuleSet::read(contents(builtIn / "sing-box" / (name + ".srs")));
        EXPECT_EQ(set.version, 2);
        ASSERT_EQ(set.rules.size(), 1u) << name;
        // For private and allow there is nothing to compare with, so only the version and the
        // single rule are checked.
        if (!index.contains(name)) continue;
        RuleSet::Rule listed;
        const auto& lists = index[name];
        if (lists.contains("domain")) listed.domain = json::strings(lists["domain"]);
        if (lists.contains("domain_suffix")) listed.domainSuffix = json::strings(lists["domain_suffix"]);
        if (lists.contains("domain_keyword")) listed.domainKeyword = json::strings(lists["domain_keyword"]);
        if (lists.contains("ip_cidr")) listed.ipCidr = json::strings(lists["ip_cidr"]);
        // Domains and addresses are compared by what domainKeys and ranges make of them, so a rule
        // set need not keep the text or layout of its list. Keywords must match as they stand.
        EXPECT_EQ(RuleSet::domainKeys(set.rules[0], 2), RuleSet::domainKeys(listed, 2)) << name;
        EXPECT_EQ(set.rules[0].domainKeyword, listed.domainKeyword) << name;
        EXPECT_EQ(RuleSet::ranges(set.rules[0].ipCidr), RuleSet::ranges(listed.ipCidr)) << name;
    }
}

// A copy of the built-in package, wherever it lies and whatever its name.
struct Copy {
    // Has to come before folder, whose initialiser uses it; members are initialised in the order
    // of declaration.
    testing::TempDir temp;
    fs::path folder = temp.path() / "elsewhere";
    Copy() { fs::copy(builtIn, folder, fs::copy_options::recursive); }
};

TEST(BuiltInPackage, CopyIsHeldToTheBuiltInDigest) {
    // The copy's folder is called "elsewhere", so a pass also shows that the check does not need
    // the version as the folder name.
    Copy copy;
    EXPECT_NO_THROW(TrafficRule::checkPackage(copy.folder));
    // A receipt that vouches for nothing leaves the built-in digest in charge.
    testing::writeFile(copy.folder / "verified.json", "{}");
    EXPECT_NO_THROW(TrafficRule::checkPackage(copy.folder));
}

TEST(BuiltInPackage, ChangedCopyFails) {
    Copy copy;
    auto manifest = contents(copy.folder / "manifest.json");
    // The extra newline leaves the JSON's meaning unchanged, so only a comparison of the bytes can
    // refuse it.
    testing::writeFile(copy.folder / "manifest.json", manifest + "\n");
    EXPECT_THROW(TrafficRule::checkPackage(copy.folder), Failure);
    // Restored first, so that the next failure can come only from the rule set.
    testing::writeFile(copy.folder / "manifest.json", manifest);
    auto ru = contents(copy.folder / "sing-box/ru.srs");
    // Flips one bit in the middle and keeps the length, so a size check would not notice.
    ru[ru.size() / 2] ^= 1;
    testing::writeFile(copy.folder / "sing-box/ru.srs", ru);
    EXPECT_THROW(TrafficRule::checkPackage(copy.folder), Failure);
    // Loading lists other than ru still works: load answers for the lists it is asked for,
    // checkPackage for the whole package.
    EXPECT_NO_THROW(TrafficRule::load({"ads", "allow", "private"}, copy.folder));
}

TEST(BuiltInPackage, PolicyUsesItsRuleSets) {
    auto policy = TrafficRule::policy({{TrafficRule::Kind::set, "ads", TrafficRule::Action::block}}, builtIn);
    // One rule names one list, yet three sets come back, with the rule's own first.
    ASSERT_EQ(policy.sets.size(), 3u);
    EXPECT_EQ(policy.sets[0]["path"], (builtIn / "sing-box/ads.srs").string());
}

}  // namespace
}  // namespace velmor
