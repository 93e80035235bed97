#include "Session/PackageRules.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Rules/RuleBundle.h"
#include "Rules/RuleStore.h"
#include "Rules/TrafficRule.h"
#include "Session/Session.h"
#include "Support/Failure.h"
#include "TestSupport/RuleArchives.h"
#include "TestSupport/RuleStoreSandbox.h"
#include "TestSupport/SessionHarness.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using R = TrafficRule;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Reads the archive in binary mode because a single altered byte makes the install fail. The path
// is built from the version compiled into RuleBundle, so folder and version must match.
std::string shippedArchive() {
    std::ifstream in(fs::path(VELMOR_BUILTIN_RULES_DIR) / (std::string(RuleBundle::version) + ".zip"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const Plan planA = plan("a.example");
const std::string versionB = "20270202-bbbbbbbbbbbb";

// A session with fake engines and the real rule steps, on a rules store in a temporary folder.
class SessionRules : public ::testing::Test, public testing::RuleStoreSandbox {
public:
    // Without an explicit revision the request carries the session's current one, so it cannot be
    // refused as stale. Tests pass 0 to show that a request ignores the revision.
    Response perform(const Action::Value& action, std::optional<std::uint64_t> revision = {}) {
        return session.perform(request(action, revision.value_or(session.state().revision)));
    }

    // Moves the revision on, so that revision 0 is stale.
    void connect() {
        ASSERT_FALSE(perform(Action::Apply{planA}).error);
        ASSERT_EQ(session.state().mode, Mode::vpn);
        ASSERT_GT(session.state().revision, 0u);
    }

    // Members are initialised in declaration order: the log comes first because the fakes take it,
    // and the session comes last because it takes the fakes.
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    ScriptedNetwork net{log, homeNetwork()};
    ScriptedProbe gateway{log};
    FakeClock clock;
    std::shared_ptr<FakeProtectionEngine> engine = std::make_shared<FakeProtectionEngine>(log);
    Session session{engine, net.reader(), gateway.probe(), clock.clock(), std::make_shared<PackageRules>()};
};

TEST_F(SessionRules, InstallRulesTakesTheShippedArchiveWhateverTheRevision) {
    // Arming exactly the policy that follows from planA means that connecting does not reconfigure
    // it. With no policy armed, the upkeep would return before reading the network and the log
    // would stay empty.
    engine->armed = Protection(ProtectionMode::strict, planA);  // so that the upkeep shows
    connect();
    const Snapshot before = session.state();
    log->clear();
    auto response = perform(Action::InstallRules{bytes(shippedArchive())}, 0);
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.state, before);
    EXPECT_NO_THROW(TrafficRule::checkPackage(RuleBundle::directory()));
    EXPECT_EQ(RuleBundle::installedIndex()->size(), fs::file_size(RuleBundle::directory() / "lookup.json.gz"));
    // The upkeep ran after it.
    EXPECT_EQ(*log, (CallLog{"read 1", "ensure"}));
}

// As the installer sends it: the message the service's decoder admits carries the whole archive.
TEST_F(SessionRules, TheShippedArchivesRequestDecodesAndIsPerformed) {
    auto message = Request{Action{Action::InstallRules{bytes(shippedArchive())}}, 0}.encode();
    auto decoded = Request::decode(message);
    ASSERT_TRUE(decoded) << "the decoder refuses the shipped archive";
    auto response = session.perform(*decoded);
    EXPECT_FALSE(response.error);
    auto index = RuleBundle::index(RuleBundle::directory());
    ASSERT_TRUE(index);
    EXPECT_EQ(RuleBundle::sha(*index), RuleBundle::builtInIndexDigest());
}

TEST_F(SessionRules, InstallRulesOfAnyOtherArchiveAnswersRulesAtOnce) {
    connect();
    const Snapshot before = session.state();
    log->clear();
    // The three bad archives are one flipped bit at the same length, one extra byte at the end,
    // and no bytes at all.
    auto changed = shippedArchive();
    changed[10] ^= 1;
    for (const auto& archive : {changed, shippedArchive() + "x", std::string()}) {
        auto response = perform(Action::InstallRules{bytes(archive)}, 0);
        EXPECT_EQ(response.error, Failure::rules);
        EXPECT_EQ(response.state, before);
    }
    // The failure is returned rather than thrown, so perform answers before the upkeep. The
    // missing root folder shows that the refusal came before anything was written.
    EXPECT_TRUE(log->empty());
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(SessionRules, StageRulesRecordsADownloadedReleaseWhileItsTunnelRuns) {
    connect();
    const Snapshot before = session.state();
    // The default revision matters here: staging, unlike installing, is refused when the revision
    // is stale.
    auto release = signedArchive(key, 7, versionB);
    auto response = perform(Action::StageRules{bytes(release.descriptor), bytes(release.archive)});
    EXPECT_FALSE(response.error);
    // Staging leaves the snapshot alone, revision included, so a client's next request with the
    // same revision is still accepted.
    EXPECT_EQ(response.state, before);
    EXPECT_EQ(RuleStore::shared().pending(), release.release);
    EXPECT_TRUE(RuleBundle::index(root() / versionB));
}

TEST_F(SessionRules, AStagingErrorOfAnyKindAnswersRulesAndChangesNothing) {
    connect();
    const Snapshot before = session.state();
    auto release = signedArchive(key, 7, versionB);
    // Each case breaks one part: a descriptor signed by a freshly generated key, an archive
    // without its first byte, and a descriptor that is an empty JSON object. The other half of
    // each pair is genuine, so the failure can be pinned to the broken half.
    auto forged = signedDescriptor(release.release, SigningKey::generate());
    auto shortArchive = release.archive.substr(1);
    for (auto [descriptor, archive] : {std::pair{forged, release.archive}, {release.descriptor, shortArchive},
                                       {std::string("{}"), release.archive}}) {
        auto response = perform(Action::StageRules{bytes(descriptor), bytes(archive)});
        EXPECT_EQ(response.error, Failure::rules);
        EXPECT_EQ(response.state, before);
    }
    // Neither a pending release nor its folder may remain, otherwise a refused release could later
    // be taken for a staged one.
    EXPECT_FALSE(RuleStore::shared().pending());
    EXPECT_FALSE(fs::exists(root() / versionB));
}

TEST_F(SessionRules, StageRulesWithoutItsTunnelIsAConflict) {
    // The revision matches in this unconnected session, so the conflict comes from the absent
    // rules port. The store is not reached, hence no root folder.
    auto release = signedArchive(key, 7, versionB);
    auto response = perform(Action::StageRules{bytes(release.descriptor), bytes(release.archive)});
    EXPECT_EQ(response.error, Failure::conflict);
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(SessionRules, PlansAreCheckedAgainstTheShippedPackage) {
    ASSERT_FALSE(perform(Action::InstallRules{bytes(shippedArchive())}, 0).error);
    auto rules = std::vector<TrafficRule>{{R::Kind::set, "ru", R::Action::direct}, {R::Kind::set, "ads", R::Action::block}};
    auto response = perform(Action::Apply{withRules(planA, rules)});
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.state.mode, Mode::vpn);
}

TEST_F(SessionRules, APlanNamingAListMissingFromThePackageStartsNothing) {
    engine->armed = Protection(ProtectionMode::strict, planA);
    ASSERT_FALSE(perform(Action::InstallRules{bytes(shippedArchive())}, 0).error);
    // Removing one file after a good install leaves the package in place but lacking the list that
    // the plan names.
    fs::remove(RuleBundle::directory() / "sing-box/youtube.srs");
    log->clear();
    auto response = perform(Action::Apply{withRules(planA, std::vector<TrafficRule>{{R::Kind::set, "youtube", R::Action::vpn}})});
    EXPECT_EQ(response.error, Failure::rules);
    EXPECT_FALSE(engine->running());
    // The rules are checked before the handover, so no start may be logged. The failure is thrown,
    // not returned, which is why the upkeep still adds its call at the end.
    for (const auto& call : *log) EXPECT_FALSE(call.starts_with("start")) << call;
    // The protection upkeep still ran.
    EXPECT_EQ(log->back(), "ensure");
}

TEST_F(SessionRules, WithoutAnyPackageOnlyRulesWithoutListsPass) {
    auto lists = std::vector<TrafficRule>{{R::Kind::set, "ru", R::Action::direct}};
    // This failure leaves a reason in the stopped session's state and so can move the revision;
    // the second request picks up the current one by default.
    EXPECT_EQ(perform(Action::Apply{withRules(planA, lists)}).error, Failure::rules);
    auto plain = std::vector<TrafficRule>{{R::Kind::domain, "example.com", R::Action::vpn}};
    EXPECT_FALSE(perform(Action::Apply{withRules(planA, plain)}).error);
}

TEST_F(SessionRules, AStagedReleaseIsThePackageInUseWhileTheActiveFolderIsMissing) {
    connect();
    auto release = signedArchive(key, 7, versionB);
    ASSERT_FALSE(perform(Action::StageRules{bytes(release.descriptor), bytes(release.archive)}).error);
    // No shipped package installed: the store's catalog is the staged release.
    ASSERT_EQ(RuleStore::shared().catalog(), root() / versionB);
    auto rules = std::vector<TrafficRule>{{R::Kind::set, "google", R::Action::vpn}};
    EXPECT_FALSE(perform(Action::Apply{withRules(plan("b.example"), rules)}).error);
    // The same rule passed a moment ago, so the missing file alone makes the next plan fail. A new
    // server name in each plan keeps the requests distinct.
    fs::remove(root() / versionB / "sing-box/google.srs");
    EXPECT_EQ(perform(Action::Apply{withRules(plan("c.example"), rules)}).error, Failure::rules);
}

TEST_F(SessionRules, ASessionToldNothingElseUsesThePackageOnDisk) {
    // Built without the rules argument, to show that the default handling reaches the package on
    // disk too.
    Session plain(engine, net.reader(), gateway.probe(), clock.clock());
    EXPECT_FALSE(plain.perform(request(Action::InstallRules{bytes(shippedArchive())}, 0)).error);
    EXPECT_TRUE(RuleBundle::index(RuleBundle::directory()));
}

}  // namespace
}  // namespace velmor
