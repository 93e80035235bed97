/*
 * Builds a signed rules package in a fresh folder for each test, optionally breaks it, and checks
 * whether TrafficRule::checkPackage or TrafficRule::load accepts what is on disk. Acceptance means
 * that the call returns, and refusal means that it throws Failure::rules, which refused() turns
 * into a bool. The ways to break a package are rows of one table, and a single parameterised test
 * applies a row's change before it runs the check. A row has to leave the rest of the package as
 * it was, or the refusal could come from another cause than the one it names.
 */
#include <functional>

#include <gtest/gtest.h>

#include "Rules/RuleBundle.h"
#include "Rules/RuleRelease.h"
#include "Rules/TrafficRule.h"
#include "Support/Failure.h"
#include "TestSupport/RulePackages.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using testing::PackageFiles;
using testing::SigningKey;

using Package = testing::ReleasePackage;
using testing::nowSeconds;

// Gives false when the call returns and true when it throws a Failure. A Failure other than rules
// still gives true but marks the test as failed, and an exception of another type is left to the
// test framework.
bool refused(const std::function<void()>& check) {
    try {
        check();
        return false;
    } catch (Failure f) {
        EXPECT_EQ(f, Failure::rules);
        return true;
    }
}

TEST(PackageCheck, CompleteReleasePasses) {
    Package package;
    EXPECT_NO_THROW(TrafficRule::checkPackage(package.folder));
}

TEST(PackageCheck, LoadGivesOneEntryPerListByName) {
    Package package;
    // The four names are out of order and hold "ru" twice, so three sorted entries prove that load
    // both removes duplicates and sorts.
    auto entries = TrafficRule::load({"ru", "ads", "private", "ru"}, package.folder);
    ASSERT_EQ(entries.size(), 3u);
    std::vector<std::string> names = {"ads", "private", "ru"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The whole object is compared, so an additional key in an entry fails the test as surely
        // as a wrong value.
        json::Value expected = {{"type", "local"},
                                {"tag", "velmor-" + names[i]},
                                {"format", "binary"},
                                {"path", (package.folder / "sing-box" / (names[i] + ".srs")).string()}};
        EXPECT_EQ(entries[i], expected);
    }
}

TEST(PackageCheck, RelativeFolderGivesAbsolutePaths) {
    Package package;
    auto saved = std::filesystem::current_path();
    std::filesystem::current_path(package.temp.path());
    // The folder is passed as a bare version with a trailing slash; the path that comes back must
    // still equal the absolute one built from package.folder.
    auto entries = TrafficRule::load({"ai"}, package.version + "/");
    // The working directory belongs to the whole process, so it is put back before the assertions,
    // where a failing ASSERT would leave the test early.
    std::filesystem::current_path(saved);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["path"], (package.folder / "sing-box/ai.srs").string());
}

TEST(PackageCheck, NoNamesStillChecksTheManifest) {
    Package package;
    EXPECT_TRUE(TrafficRule::load({}, package.folder).empty());
    // One space more keeps the JSON meaning but changes the bytes and so the digest. The refusal
    // shows that the manifest is proven even when no list is asked for.
    testing::writeFile(package.folder / "manifest.json", package.manifest + " ");
    EXPECT_TRUE(refused([&] { TrafficRule::load({}, package.folder); }));
}

TEST(PackageCheck, ExtraFilesAndEntriesAreIgnored) {
    Package package;
    package.files.lists["unused"] = "more";
    package.write();
    package.writeList("stray", "not in the manifest");
    EXPECT_NO_THROW(TrafficRule::checkPackage(package.folder));
}

TEST(PackageCheck, OnlyThePackagesOwnListsAreLoaded) {
    Package package;
    package.files.lists["unused"] = "more";
    package.write();
    testing::writeFile(package.temp.path() / "outside.srs", "x");
    // The first two names have content behind them: "unused" was written with the package, and
    // "../../outside" leads from sing-box to the file just created. They are therefore refused for
    // the name, not for a missing file. The valid "ru" beside them does not save the call.
    for (std::string name : {"unused", "../../outside", "", "ADS"})
        EXPECT_TRUE(refused([&] { TrafficRule::load({"ru", name}, package.folder); })) << name;
}

// One way to break a sound package. The name becomes part of the test name, so it must be unique
// in the table and hold only letters, digits and underscores.
struct Damage {
    std::string name;
    std::function<void(Package&)> apply;
};

class PackageRefused : public ::testing::TestWithParam<Damage> {};

TEST_P(PackageRefused, CheckFails) {
    Package package;
    GetParam().apply(package);
    EXPECT_TRUE(refused([&] { TrafficRule::checkPackage(package.folder); }));
}

// Replaces the first occurrence of a text. If the text is not found, the test is marked as failed,
// so a change in the JSON layout cannot quietly turn a row into one that damages nothing.
std::string manifestWith(const std::string& manifest, const std::string& from, const std::string& to) {
    auto at = manifest.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return manifest.substr(0, at) + to + manifest.substr(at + from.size());
}

INSTANTIATE_TEST_SUITE_P(Table, PackageRefused, ::testing::Values(
    Damage{"NoManifest", [](Package& p) { std::filesystem::remove(p.folder / "manifest.json"); }},
    Damage{"ManifestIsAFolder", [](Package& p) {
        std::filesystem::remove(p.folder / "manifest.json");
        std::filesystem::create_directory(p.folder / "manifest.json");
    }},
    Damage{"ManifestChangedAfterReceipt", [](Package& p) {
        // The added space is harmless to a JSON parser, so only a comparison of the exact bytes
        // with the receipt can notice it.
        testing::writeFile(p.folder / "manifest.json", manifestWith(p.manifest, "\"standard\"", "\"standard\" "));
    }},
    Damage{"NoReceipt", [](Package& p) { std::filesystem::remove(p.folder / "verified.json"); }},
    Damage{"ReceiptNotJson", [](Package& p) { testing::writeFile(p.folder / "verified.json", "{\"record\":"); }},
    Damage{"ReceiptWithoutIndex", [](Package& p) {
        testing::writeFile(p.folder / "verified.json",
                           manifestWith(RuleBundle::Receipt{"x", RuleBundle::sha(p.manifest), "y"}.encode(),
                                        ",\"index\":\"y\"", ""));
    }},
    Damage{"ReceiptForAnotherVersion", [](Package& p) { p.receipt(p.manifest, nullptr, "20270101-0123456789ac"); }},
    Damage{"ReceiptSignedByAnotherKey", [](Package& p) {
        auto stranger = SigningKey::generate();
        p.receipt(p.manifest, &stranger);
    }},
    Damage{"ReceiptEnvelopeAltered", [](Package& p) {
        auto release = testing::sampleRelease(nowSeconds(), p.version);
        auto descriptor = testing::signedDescriptor(release, p.key);
        // The serial is changed after signing, while version, time and manifest stay right, which
        // leaves the signature as the reason to refuse.
        descriptor = manifestWith(descriptor, "\"serial\":7", "\"serial\":8");
        testing::writeReceipt(p.folder, descriptor, p.manifest);
    }},
    Damage{"ReceiptIssuedInTheFuture", [](Package& p) {
        // The descriptor is properly signed but dated 3600 seconds ahead, so the time alone must
        // lead to refusal.
        auto release = testing::sampleRelease(nowSeconds() + 3600, p.version);
        testing::writeReceipt(p.folder, testing::signedDescriptor(release, p.key), p.manifest);
    }},
    Damage{"Schema2", [](Package& p) { p.trustedManifest(manifestWith(p.manifest, "\"schema\":1", "\"schema\":2")); }},
    Damage{"SchemaAsText", [](Package& p) { p.trustedManifest(manifestWith(p.manifest, "\"schema\":1", "\"schema\":\"1\"")); }},
    Damage{"SchemaWithFraction", [](Package& p) { p.trustedManifest(manifestWith(p.manifest, "\"schema\":1", "\"schema\":1.0")); }},
    Damage{"OtherMode", [](Package& p) { p.trustedManifest(manifestWith(p.manifest, "\"standard\"", "\"strict\"")); }},
    Damage{"NoMode", [](Package& p) { p.trustedManifest(manifestWith(p.manifest, "\"mode\":\"standard\",", "")); }},
    Damage{"NoFiles", [](Package& p) { p.trustedManifest("{\"schema\":1,\"mode\":\"standard\"}"); }},
    Damage{"ManifestNotJson", [](Package& p) { p.trustedManifest("schema=1"); }},
    Damage{"EntryWithoutBytes", [](Package& p) {
        // Cuts from the first "bytes" key through the next comma, which removes one member and
        // leaves valid JSON as long as another member follows it in the entry.
        auto at = p.manifest.find("\"bytes\":");
        auto comma = p.manifest.find(',', at);
        p.trustedManifest(p.manifest.substr(0, at) + p.manifest.substr(comma + 1));
    }},
    Damage{"NoEntryForAList", [](Package& p) {
        auto files = p.files;
        files.lists.erase("youtube");
        auto manifest = testing::writePackage(p.folder, files);
        p.receipt(manifest);
        // The file is put back after the package was written without it, so the list is on disk
        // and only its manifest entry is absent.
        p.writeList("youtube", p.files.lists["youtube"]);
    }},
    Damage{"NoAllowList", [](Package& p) {
        p.files.lists.erase("allow");
        // The folder already holds allow.srs from the first write; without this removal the file
        // would survive the second one.
        std::filesystem::remove_all(p.folder / "sing-box");
        p.write();
    }},
    Damage{"ListFileMissing", [](Package& p) { std::filesystem::remove(p.folder / "sing-box/ru-ip.srs"); }},
    Damage{"ListOneByteLonger", [](Package& p) { p.writeList("ru", p.files.lists["ru"] + "x"); }},
    Damage{"ListOneByteShorter", [](Package& p) {
        auto content = p.files.lists["ru"];
        p.writeList("ru", content.substr(0, content.size() - 1));
    }},
    Damage{"ListChangedSameSize", [](Package& p) {
        auto content = p.files.lists["google"];
        // Flips the lowest bit of the last byte. The size stays equal, so the digest has to catch
        // the change.
        content.back() ^= 1;
        p.writeList("google", content);
    }},
    Damage{"DigestInUppercase", [](Package& p) {
        auto digest = RuleBundle::sha(p.files.lists["ads"]);
        auto upper = digest;
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values. The digest keeps its value and changes only its letter case, which is enough to
        // be refused.
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        p.trustedManifest(manifestWith(p.manifest, digest, upper));
    }}),
    [](const ::testing::TestParamInfo<Damage>& info) { return info.param.name; });

TEST(PackageCheck, ABuildWithoutReleaseKeyTrustsNoReceipt) {
    Package package;
    // The same untouched package passes in CompleteReleasePasses; this override is the only
    // difference here.
    RuleRelease::TrustOverride noKey{""};
    EXPECT_TRUE(refused([&] { TrafficRule::checkPackage(package.folder); }));
}

}  // namespace
}  // namespace velmor
