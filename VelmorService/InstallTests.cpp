// tools/install and tools/uninstall against a staged folder (never the machine's own folders), the
// kill switch removed in a network namespace of the test's own.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LinuxPlatform/Files/Files.h"
#include "LinuxPlatform/Http/HttpClient.h"
#include "Records/Request.h"
#include "Records/ServiceIdentity.h"
#include "Rules/RuleBundle.h"
#include "Rules/TrafficRule.h"
#include "Subscription/Subscription.h"
#include "Support/Json.h"
#include "TestSupport/HttpsServer.h"
#include "TestSupport/OutsideHost.h"
#include "TestSupport/ServiceHarness.h"

namespace velmor {
namespace {

using testing::CommandResult;
using testing::NetNamespace;
using testing::OutsideHost;
using testing::eventually;
using testing::outsideAnswers;
using testing::subscriptionBody;
using testing::ServiceHarness;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::runCommand;

// A macro, because GTEST_SKIP returns from the function it expands in: inside a helper it would
// leave just the helper and the test would run on. The do/while makes it one statement, so it
// takes a semicolon like a call.
#define REQUIRE_ROOT()                                                                      \
    do {                                                                                    \
        if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root and network namespaces"; \
    } while (0)

// These strings are built from one another when the program starts, in the order they are written
// here, so a path has to stay below the ones it is made of.
const std::string prefix = "/usr/local";
const std::string toolsDir = prefix + "/libexec/velmor-connect";
const std::string manifest = prefix + "/share/velmor-connect/installed-files";
const std::string hashFile = "/etc/velmor-connect/client-hash";
// The programs expected in toolsDir, each root's and mode 0755. sing-box is left out, since the
// install must not bring it.
const std::vector<std::string> helpers = {"velmor-service", "pfctl", "pfctl-nftables", "netstat", "route", "arp", "sysctl"};
// The service's own state, which it keeps and tools/uninstall removes: no installed file.
const std::string stateDir = "/var/lib/ru.tramix.VelmorConnect.Service";
// The store holds one folder for a package, named by its version; builtInPackage is the one that
// belongs to the version compiled into this build.
const std::string rulesStore = stateDir + "/velmor-rules";
const std::string builtInPackage = rulesStore + "/" + std::string(RuleBundle::version);

// The scripts are run from the source tree the tests were built from, not from a copy in the
// stage.
std::string script(const std::string& name) { return std::string(VELMOR_SOURCE_DIR) + "/tools/" + name; }

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison of its text and not as an exception.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file and link below the staging folder, named as installed.
std::set<std::string> stagedFiles(const std::filesystem::path& stage) {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stage)) {
        // is_directory follows links, so a link to a folder would pass for a folder and be left
        // out; the second test keeps it in the set. Real folders are dropped, which means an empty
        // folder does not show here.
        if (entry.is_directory() && !entry.is_symlink()) continue;
        // The stage is cut off and a slash put in front: a file at <stage>/usr/local/bin/x is
        // recorded as /usr/local/bin/x, the form the manifest uses.
        found.insert("/" + std::filesystem::relative(entry.path(), stage).string());
    }
    return found;
}

// The staged files an install lists: all but the service's state.
std::set<std::string> installedFiles(const std::filesystem::path& stage) {
    auto files = stagedFiles(stage);
    // The slash at the end limits the match to what lies inside the state folder; a neighbour
    // whose name merely begins the same way would stay in the set.
    std::erase_if(files, [](const std::string& file) { return file.starts_with(stateDir + "/"); });
    return files;
}

// Every folder below the staged prefix.
std::set<std::string> stagedFolders(const std::filesystem::path& stage) {
    std::set<std::string> found;
    std::error_code error;
    // The forms that take an error code are used because after an uninstall the prefix may not
    // exist: the iterator then reports an error where the plain form would throw, and the result
    // is an empty set. Names are relative to the stage, so a folder comes out as /usr/local/share.
    for (auto it = std::filesystem::recursive_directory_iterator(stage.string() + prefix, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_directory() && !it->is_symlink()) found.insert("/" + std::filesystem::relative(it->path(), stage).string());
    return found;
}

// A set, so the order of the lines and repeated lines make no difference to a comparison. A
// missing manifest gives an empty set.
std::set<std::string> manifestLines(const std::filesystem::path& stage) {
    std::set<std::string> lines;
    std::istringstream in(readText(stage.string() + manifest));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.insert(line);
    return lines;
}

// Takes the programs already built in VELMOR_BUILD_DIR and puts them below the stage. The result
// is returned unchecked, so each caller has to assert on the status itself.
CommandResult install(const std::filesystem::path& stage) {
    return runCommand({script("install"), "--no-build", "--build-dir", VELMOR_BUILD_DIR, "--destdir", stage.string()}, 120);
}

// Gives each test a stage of its own, filled by a real run of the install script. A skip or a
// failed assertion in SetUp keeps the test body from running, so a body may take a finished
// install for granted.
class Installation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root and network namespaces";
        stage_ = dir_.path() / "stage";
        auto result = install(stage_);
        ASSERT_EQ(result.status, 0) << result.output << result.errors;
        // Kept because some tests check what the script tells the user, such as where sing-box
        // goes.
        output_ = result.output;
    }
    // Joined as text on purpose: with the path operator / an absolute right side replaces the
    // left, so stage / "/usr/local/bin" would be the machine's own /usr/local/bin.
    std::filesystem::path staged(const std::string& path) const { return stage_.string() + path; }

    TempDir dir_;
    std::filesystem::path stage_;
    std::string output_;
};

TEST_F(Installation, PutsTheServiceItsHelpersAndUnitsInTheFoldersTheProgramsExpect) {
    for (const auto& name : helpers) {
        auto path = staged(toolsDir + "/" + name);
        // The status is taken from the opened file and not from a second look at the path, so
        // type, owner and permissions all belong to one and the same file.
        auto status = fileStatus(openForReading(path, Links::refuse));
        ASSERT_TRUE(status) << path;
        EXPECT_TRUE(status->regular) << path;
        EXPECT_EQ(status->owner, 0u) << path;
        EXPECT_EQ(status->permissions, 0755u) << path;
    }
    // The engine is the user's to install; the test programs are never installed.
    EXPECT_FALSE(std::filesystem::exists(staged(toolsDir + "/sing-box")));
    // installedFiles leaves the state folder out, and this search depends on it: the rules package
    // has a subfolder named sing-box, which would otherwise match.
    for (const auto& file : installedFiles(stage_)) {
        EXPECT_EQ(file.find("sing-box"), std::string::npos) << file;
        EXPECT_EQ(file.find("control-relay"), std::string::npos) << file;
        EXPECT_EQ(file.find("Tests"), std::string::npos) << file;
    }
    EXPECT_NE(output_.find(toolsDir + "/sing-box"), std::string::npos) << "says where sing-box goes: " << output_;
    // The service installed is the one that trusts only the build's release key, never the test
    // build that trusts the tests' own.
    auto installedService = codeHash(staged(toolsDir + "/velmor-service"));
    // codeHash gives an optional, so both must hold a value before they are compared below; two
    // missing hashes must not count as an answer.
    auto testBuild = codeHash(VELMOR_TEST_KEY_SERVICE_PROGRAM);
    ASSERT_TRUE(installedService && testBuild);
    EXPECT_NE(*installedService, *testBuild);

    auto unit = readText(staged(prefix + "/lib/systemd/system/velmor-service.service"));
    // The newlines on both sides make this match a whole line, so a commented-out or longer
    // ExecStart does not pass. The variable stays unexpanded in the unit: systemd fills it in from
    // the EnvironmentFile checked next.
    EXPECT_NE(unit.find("\nExecStart=" + toolsDir + "/velmor-service ${VELMOR_CLIENT_HASH}\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironmentFile=" + hashFile + "\n"), std::string::npos) << unit;
    auto socket = readText(staged(prefix + "/lib/systemd/system/velmor-service.socket"));
    EXPECT_NE(socket.find("\nListenStream=/run/ru.tramix.VelmorConnect.Service/control\n"), std::string::npos);

    bool archive = false;
    // If the folder is missing the iterator throws, which GoogleTest reports as a failure of this
    // test. Any file ending in .zip is enough; its name is not checked.
    for (const auto& entry : std::filesystem::directory_iterator(staged(prefix + "/share/velmor-connect/rules")))
        archive = archive || entry.path().extension() == ".zip";
    EXPECT_TRUE(archive) << "the built-in rules archive";
}

TEST_F(Installation, WritesTheApplicationsCodeHashWhereTheUnitReadsIt) {
    auto app = staged(prefix + "/bin/velmor-connect");
    // Whether there is an application depends on the build, so both outcomes are checked: without
    // one, no hash file and a message that says so; with one, the exact hash. The skip comes after
    // the checks of the first case, so those still count.
    if (!std::filesystem::exists(app)) {
        // Without an application there is no client to admit, and no hash pretends there is one.
        EXPECT_FALSE(std::filesystem::exists(staged(hashFile)));
        EXPECT_NE(output_.find("no tray application"), std::string::npos) << output_;
        GTEST_SKIP() << "this build has no tray application";
    }
    auto hash = codeHash(app);
    ASSERT_TRUE(hash);
    // The whole file is compared, so it must be exactly one NAME=value line, the form systemd
    // reads from an EnvironmentFile.
    EXPECT_EQ(readText(staged(hashFile)), "VELMOR_CLIENT_HASH=" + *hash + "\n");
    EXPECT_EQ(std::filesystem::status(staged(hashFile)).permissions(), std::filesystem::perms(0644));
    auto entry = readText(staged(prefix + "/share/applications/ru.tramix.VelmorConnect.desktop"));
    EXPECT_NE(entry.find("\nExec=" + prefix + "/bin/velmor-connect\n"), std::string::npos) << entry;
}

TEST_F(Installation, ListsEveryInstalledFileForUninstall) {
    // Equality checks both directions: an installed file that is not listed would be left behind
    // by an uninstall, and a listed file that was not installed would be a false entry. The
    // manifest lies outside the state folder, so it has to list itself too.
    EXPECT_EQ(manifestLines(stage_), installedFiles(stage_));
}

TEST_F(Installation, InstallingAgainReplacesTheFilesInPlace) {
    auto before = installedFiles(stage_);
    auto result = install(stage_);
    ASSERT_EQ(result.status, 0) << result.errors;
    // The sets must be equal, so a temporary or backup file left by the second run fails the test
    // just as a lost file would.
    EXPECT_EQ(installedFiles(stage_), before);
    EXPECT_EQ(manifestLines(stage_), before);
}

// The shipped package reaches the service's rules store, held to the built-in digests, so that
// list rules work on an installed system.
TEST_F(Installation, PutsTheBuiltInRulesPackageInTheStore) {
    // The index has to be there before it is dereferenced for its digest. Comparing that digest
    // with the built-in one ties the package on disk to the version this program was compiled
    // with.
    auto index = RuleBundle::index(staged(builtInPackage));
    ASSERT_TRUE(index) << "no good package in " << staged(builtInPackage);
    EXPECT_EQ(RuleBundle::sha(*index), RuleBundle::builtInIndexDigest());
    EXPECT_FALSE(std::filesystem::exists(staged(builtInPackage + "/verified.json")));
    // checkPackage reports a bad package by throwing, so getting through the call is the result.
    EXPECT_NO_THROW(TrafficRule::checkPackage(staged(builtInPackage)));
    EXPECT_EQ(std::filesystem::status(staged(rulesStore)).permissions(), std::filesystem::perms(0755));
}

// What an earlier install or a damaged disk left in the store before installing again.
struct StoreBefore {
    // Becomes the last part of the test's name, so it may hold letters, digits and underscores and
    // must differ from the other cases.
    const char* name;
    // A plain function pointer: the lambdas in the table convert to it as long as they capture
    // nothing.
    void (*change)(const std::filesystem::path& package);
    bool kept;  // the package folder is the same one after the install
};

// Installation already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class Reinstallation : public Installation, public ::testing::WithParamInterface<StoreBefore> {};

TEST_P(Reinstallation, LeavesTheStoreHoldingTheBuiltInPackage) {
    auto package = staged(builtInPackage);
    // SetUp has already installed once, so the change spoils a good store and the install below
    // has to put it right.
    GetParam().change(package);
    struct stat before {};
    // lstat fails when the case removed the package. The flag records that, since the inode number
    // in the zeroed struct then means nothing.
    bool existed = ::lstat(package.c_str(), &before) == 0;
    auto result = install(stage_);
    ASSERT_EQ(result.status, 0) << result.output << result.errors;
    auto index = RuleBundle::index(package);
    ASSERT_TRUE(index);
    EXPECT_EQ(RuleBundle::sha(*index), RuleBundle::builtInIndexDigest());
    struct stat after {};
    ASSERT_EQ(::lstat(package.c_str(), &after), 0);
    // The inode number tells whether the folder is the same one or a new one in its place.
    // GoodPackage expects the same number, so true; OlderPackage expects another, so false; for
    // PackageGone existed is false and the result is false whatever number the new folder gets.
    EXPECT_EQ(existed && after.st_ino == before.st_ino, GetParam().kept);
    // Nothing of the staging is left beside the package.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(staged(rulesStore))) names.push_back(entry.path().filename());
    // The list must hold exactly one name, so a second version or a half-made folder in the store
    // fails here.
    EXPECT_EQ(names, std::vector<std::string>{std::string(RuleBundle::version)});
}

// The cases run from an untouched package to a missing state folder: StoreGone goes up two levels
// from the package, past velmor-rules, and removes the whole state folder. The lambda at the end
// names the tests, as in Cases/Reinstallation.LeavesTheStoreHoldingTheBuiltInPackage/GoodPackage.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reinstallation,
    ::testing::Values(
        StoreBefore{"GoodPackage", [](const std::filesystem::path&) {}, true},
        // An upgrade ships other lists under the same version: the older package differs.
        StoreBefore{"OlderPackage",
                    [](const std::filesystem::path& p) {
                        // Appends three bytes to one list and leaves the index as it was. An
                        // install that compared just the index would take this package for the
                        // current one and keep it.
                        std::ofstream(p / "sing-box" / (TrafficRule::packageLists().front() + ".srs"), std::ios::app) << "old";
                    },
                    false},
        StoreBefore{"IndexChanged", [](const std::filesystem::path& p) { std::ofstream(p / "lookup.json.gz") << "x"; }, false},
        StoreBefore{"PackageGone", [](const std::filesystem::path& p) { std::filesystem::remove_all(p); }, false},
        StoreBefore{"StoreGone", [](const std::filesystem::path& p) { std::filesystem::remove_all(p.parent_path().parent_path()); },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// Enabled at boot, the service's first upkeep enforces an armed record before anyone logs in; the
// unit brings its socket with it.
TEST_F(Installation, TheServiceUnitIsEnabledAtBootWithItsSocket) {
    if (!std::filesystem::exists("/usr/bin/systemctl")) GTEST_SKIP() << "needs systemctl";
    // With --root, systemctl enable works on the unit files and links below that folder and needs
    // no running systemd. The service alone is named; the socket's link checked below must come
    // from the unit file.
    auto result = runCommand({"/usr/bin/systemctl", "--root=" + stage_.string(), "enable", "velmor-service.service"});
    ASSERT_EQ(result.status, 0) << result.errors;
    // The link is read, not followed: it names the unit by its path on the installed system,
    // without the stage, so following it would lead to the machine's own /usr/local.
    EXPECT_EQ(std::filesystem::read_symlink(staged("/etc/systemd/system/multi-user.target.wants/velmor-service.service")),
              prefix + "/lib/systemd/system/velmor-service.service");
    EXPECT_EQ(std::filesystem::read_symlink(staged("/etc/systemd/system/sockets.target.wants/velmor-service.socket")),
              prefix + "/lib/systemd/system/velmor-service.socket");
    auto unit = readText(staged(prefix + "/lib/systemd/system/velmor-service.service"));
    EXPECT_NE(unit.find("\nRestart=always\n"), std::string::npos) << unit;
}

TEST_F(Installation, UninstallRemovesTheKillSwitchFirstThenEveryFile) {
    // This harness runs beside the stage and provides a real kill switch. The uninstall below
    // reaches it through the harness's platform file and removes the programs from the stage.
    ServiceHarness service;
    service.start();
    {
        // The inner block drops the client before the service is killed. The read comes first
        // because the request to arm has to carry the revision of the state it is based on.
        auto client = service.connect();
        auto state = client->perform(testing::readRequest());
        ASSERT_TRUE(state);
        auto armed = client->perform(testing::strictRequest(state->state.revision));
        ASSERT_TRUE(armed && !armed->error);
    }
    // The service is killed, not asked to stop, so the table and the record stay. The two
    // assertions make sure there is something to remove; without them the checks after the
    // uninstall could pass for nothing.
    service.kill();
    ASSERT_TRUE(service.tablePresent());
    ASSERT_TRUE(std::filesystem::exists(service.record()));

    // Runs in the harness's network namespace, where the table is. env -i clears the environment,
    // so the script gets just PATH and the platform file, which points it to the harness's record
    // and not to the machine's.
    auto result = service.home().run({"/usr/bin/env", "-i", "PATH=/usr/bin:/usr/sbin:/bin:/sbin",
                                      "VELMOR_PLATFORM_FILE=" + service.platformFile(), script("uninstall"),
                                      "--destdir", stage_.string()},
                                     60);
    ASSERT_EQ(result.status, 0) << result.output << result.errors;
    EXPECT_FALSE(service.tablePresent());
    EXPECT_FALSE(std::filesystem::exists(service.record()));
    // stagedFiles and not installedFiles: the service's state has to go as well. Folders do not
    // show in this set, so they are checked one by one below.
    EXPECT_TRUE(stagedFiles(stage_).empty());
    EXPECT_FALSE(std::filesystem::exists(staged(toolsDir)));
    EXPECT_FALSE(std::filesystem::exists(staged(prefix + "/share/velmor-connect")));
    EXPECT_FALSE(std::filesystem::exists(staged("/etc/velmor-connect")));
    EXPECT_FALSE(std::filesystem::exists(staged(stateDir)));
    // Every folder the install made below the prefix is gone with it.
    EXPECT_EQ(stagedFolders(stage_), std::set<std::string>{}) << "left behind";
}

TEST_F(Installation, UninstallKeepsEveryFileWhenTheKillSwitchStays) {
    // A token says rules are loaded; a pfctl that always fails cannot remove them.
    NetNamespace home("uninstall");
    // The token and the platform file are written by hand, with no service started: the script
    // needs no more than this to believe that a kill switch is loaded.
    auto token = dir_.write("pf-token", "1\n");
    json::Value table = json::Value::object();
    // /bin/false ends with status 1 whatever its arguments. The other tools below are the staged
    // ones, so the removal of the rules is the one step made to fail.
    table["pfctl"] = "/bin/false";
    table["pfToken"] = token;
    table["protectionRecord"] = dir_.file("protection");
    table["pfctlState"] = dir_.file("pfctl-state");
    table["serviceLock"] = dir_.file("service.lock");
    for (const auto* tool : {"netstat", "route", "arp", "sysctl"}) table[tool] = staged(toolsDir + "/" + tool).string();
    auto platformFile = dir_.write("platform.json", json::write(table));
    // Taken with the state folder included, just before the run. The equal set at the end shows
    // that the script tries the kill switch before it deletes its first file.
    auto before = stagedFiles(stage_);

    auto result = home.run({"/usr/bin/env", "-i", "PATH=/usr/bin:/usr/sbin:/bin:/sbin",
                            "VELMOR_PLATFORM_FILE=" + platformFile, script("uninstall"), "--destdir", stage_.string()},
                           60);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("README"), std::string::npos) << result.errors;
    EXPECT_EQ(stagedFiles(stage_), before);
}

// An uninstall of a system installed in the machine's own folders, in a mount namespace of the
// test's own: /usr/local, /var/lib and /run are empty folders there and /etc an overlay whose changes
// stay in the test's folder, so nothing of the machine is touched. The tray application runs (a
// program in its place), and the service and the packet filter left their state in /run.
TEST_F(Installation, UninstallEndsTheApplicationRemovesTheRunStateAndSaysWhatStays) {
    if (!std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs unshare";
    NetNamespace home("uninstall");
    auto root = dir_.path();
    std::filesystem::create_directories(root / "etc-upper");
    std::filesystem::create_directories(root / "etc-work");
    // The script masks the real folders first, then copies the stage over them and runs uninstall
    // without --destdir. "|| status=$?" keeps set -e from ending it when uninstall fails, so the
    // status still gets written. The overlay's upper and work folders lie side by side, as they
    // must be on one file system. An application the test added itself is removed before the
    // search, so it is not counted as left behind.
    auto body = dir_.write("uninstall-here", R"script(#!/bin/bash
set -eu
stage=$1 tools=$2 out=$3
mount -t overlay overlay -o lowerdir=/etc,upperdir=$out/etc-upper,workdir=$out/etc-work /etc
for dir in /usr/local /var/lib /run; do mount -t tmpfs tmpfs "$dir"; done
cp -a "$stage/usr/local/." /usr/local/
cp -a "$stage/var/lib/." /var/lib/
[ ! -d "$stage/etc/velmor-connect" ] || cp -a "$stage/etc/velmor-connect" /etc/
# A build without the application (the sanitizer build) lists none: the test puts one there.
listed=yes
[ -f /usr/local/bin/velmor-connect ] || { listed=no; mkdir -p /usr/local/bin; }
cp /usr/bin/sleep /usr/local/bin/velmor-connect
/usr/local/bin/velmor-connect 600 &
app=$!
mkdir -p /run/ru.tramix.VelmorConnect.Service
: >/run/ru.tramix.VelmorConnect.Service/control
: >/run/ru.tramix.VelmorConnect.Service.lock
: >/run/ru.tramix.VelmorConnect.pfctl-state
: >/run/ru.tramix.VelmorConnect.Service.pid
status=0
"$tools/uninstall" >"$out/said" 2>&1 || status=$?
echo "status $status" >"$out/result"
[ "$(readlink /proc/$app/exe 2>/dev/null)" != /usr/local/bin/velmor-connect ] || echo "application still runs" >>"$out/result"
kill $app 2>/dev/null || true
[ "$listed" = yes ] || { rm -f /usr/local/bin/velmor-connect; rmdir /usr/local/bin; }
find /run /usr/local /var/lib /etc/velmor-connect -mindepth 1 >>"$out/result" 2>/dev/null || true
)script",
                           0755);
    // Private propagation keeps the mounts made in the script from spreading to the machine's own
    // mount namespace; they vanish when the script's last process ends.
    auto result = home.run({"/usr/bin/unshare", "--mount", "--propagation", "private", body, stage_.string(),
                            std::string(VELMOR_SOURCE_DIR) + "/tools", root.string()},
                           60);
    // This is the status of the wrapper script. The status of uninstall itself is in the result
    // file.
    ASSERT_EQ(result.status, 0) << result.output << result.errors;
    // The file starts with the status, and whatever is found afterwards adds a line: a forgotten
    // lock file would make it "status 0" followed by /run/ru.tramix.VelmorConnect.Service.lock.
    // Equality with the one line therefore also says that nothing was left.
    EXPECT_EQ(readText(root / "result"), "status 0\n") << readText(root / "said");
    auto said = readText(root / "said");
    EXPECT_NE(said.find("Tray application: ended."), std::string::npos) << said;
    EXPECT_NE(said.find("settings (~/.config/ru.tramix/VelmorConnect.ini) and stored subscriptions"), std::string::npos)
        << said;
    EXPECT_NE(said.find("tools/uninstall --purge removes them too"), std::string::npos) << said;
}

// The installed service and helpers, with the sing-box stand-in where the service looks for it:
// a subscription imported, a server chosen, the machine connected and protected, the service
// killed and restarted, connected again and disconnected with the kill switch removed.
TEST_F(Installation, InstalledProgramsConnectProtectSurviveAKillAndDisarm) {
    // Given the staged tools folder, the harness runs the programs the install put there and not
    // those of the build folder.
    ServiceHarness service(staged(toolsDir));
    service.serveProbe();
    OutsideHost outside(service.router());
    service.start();
    ASSERT_TRUE(service.home().ping("192.168.77.1"));
    // The outside host must answer before anything is armed; otherwise the later check that it
    // does not answer would prove nothing about the kill switch.
    ASSERT_TRUE(outsideAnswers(service, outside));

    testing::HttpsServer provider([](const testing::HttpRequestSeen&) { return testing::HttpReply(200, {}, subscriptionBody()); });
    HttpClient http;
    // The test server's certificate is signed by no public authority, so the client is told which
    // one to accept.
    http.caFile = provider.caFile();
    auto servers = Subscription::load(provider.url("/sub/0123456789abcdef"), "0123456789abcdef", http);
    // Asserted, not just expected, because the next line reads the second entry.
    ASSERT_EQ(servers.size(), 2u);
    const Endpoint chosen = servers[1];
    EXPECT_EQ(chosen.name, "Frankfurt");

    auto client = service.connect();
    auto state = client->perform(testing::readRequest());
    ASSERT_TRUE(state);
    Plan plan{chosen, false, false, std::nullopt, std::nullopt, std::nullopt};
    // Built on the revision just read. Each later request takes the revision from the answer
    // before it, so the steps have to stay in this order.
    auto connected = client->perform(Request{Action{Action::Apply{plan}}, state->state.revision});
    ASSERT_TRUE(connected);
    // The message is built just when the assertion fails, so dereferencing the error here is
    // sound: at that point there is one.
    ASSERT_FALSE(connected->error) << message(*connected->error);
    EXPECT_EQ(connected->state.mode, Mode::vpn);
    EXPECT_EQ(connected->state.serverID, chosen.id());
    EXPECT_TRUE(connected->state.latency) << "the tunnel's proof is timed";
    EXPECT_EQ(service.home().run({"/usr/sbin/ip", "link", "show", "utun42"}).status, 0) << "the tunnel device";
    EXPECT_EQ(service.singBoxes().size(), 1u);

    auto armed = client->perform(testing::strictRequest(connected->state.revision));
    ASSERT_TRUE(armed);
    ASSERT_FALSE(armed->error) << message(*armed->error);
    EXPECT_EQ(armed->state.protection, ProtectionMode::strict);
    EXPECT_EQ(armed->state.mode, Mode::vpn);
    // Arming must leave the tunnel up, so the mode is still vpn while the table is loaded.
    EXPECT_TRUE(service.tablePresent());
    // Held back outside the tunnel; the tunnel's own process (its SOCKS port) still gets out.
    ASSERT_TRUE(armed->state.rulesPort);
    EXPECT_FALSE(outsideAnswers(service, outside));
    // With the port the request goes through the engine's SOCKS port, without it straight out. The
    // pair shows that the rules tell the two apart and do not simply block everything.
    EXPECT_TRUE(outsideAnswers(service, outside, armed->state.rulesPort));

    service.kill();
    client.reset();
    EXPECT_TRUE(service.tablePresent()) << "the kill switch stays when the service dies";
    // Its engine dies with it, so the tunnel's device is free for the next instance.
    ASSERT_TRUE(eventually([&] { return service.singBoxes().empty(); }, 5s)) << "the engine outlived the service";
    EXPECT_TRUE(eventually([&] { return service.home().run({"/usr/sbin/ip", "link", "show", "utun42"}).status != 0; }, 5s));
    // Removed by hand so that finding the table later proves the new service loaded it; left in
    // place, it would be found either way.
    ASSERT_EQ(service.nft({"delete", "table", "inet", "velmor_pf"}).status, 0);
    service.start();
    EXPECT_TRUE(eventually([&] { return service.tablePresent(); }, 3s)) << "the restarted service restores it";
    client = service.connect();
    std::optional<Response> restored;
    // The lambda both stores the answer and tests it. A restarted service may not answer at once,
    // so an empty result is tried again until the time is up; after that, restored is certain to
    // hold a value.
    ASSERT_TRUE(eventually([&] { return (restored = client->perform(testing::readRequest())).has_value(); }, 5s));
    EXPECT_EQ(restored->state.protection, ProtectionMode::strict);
    EXPECT_FALSE(restored->state.protectionFailed);
    // Just the protection comes back from the record. The connection does not, so the machine is
    // held back until a client connects again.
    EXPECT_EQ(restored->state.mode, Mode::stopped);

    // Connected again under the restored protection, then disconnected with the kill switch off.
    auto again = client->perform(Request{Action{Action::Apply{plan}}, restored->state.revision});
    ASSERT_TRUE(again);
    ASSERT_FALSE(again->error) << message(*again->error);
    EXPECT_EQ(again->state.mode, Mode::vpn);
    EXPECT_EQ(again->state.protection, ProtectionMode::strict);
    // One request ends the tunnel and removes the protection. The checks below look at the reply,
    // the table, the record, the engine and the device, since a reply alone would not show that
    // the system followed.
    auto ended = client->perform(Request{Action{Action::StopAndDisarm{}}, again->state.revision});
    ASSERT_TRUE(ended);
    ASSERT_FALSE(ended->error) << message(*ended->error);
    EXPECT_EQ(ended->state.mode, Mode::stopped);
    EXPECT_EQ(ended->state.protection, ProtectionMode::off);
    EXPECT_FALSE(service.tablePresent());
    EXPECT_FALSE(std::filesystem::exists(service.record()));
    EXPECT_TRUE(eventually([&] { return service.singBoxes().empty(); }, 10s));
    EXPECT_NE(service.home().run({"/usr/sbin/ip", "link", "show", "utun42"}).status, 0);
    EXPECT_TRUE(outsideAnswers(service, outside)) << "nothing is held back any more";
}

// The installed system as a user meets it: the built-in package in the store, a smart plan with
// list rules accepted, the kill switch enforced after a reboot by a service that no client has
// reached, and --disable-protection refusing while that service runs and removing it once it is
// stopped.
TEST_F(Installation, StagedSystemKeepsItsRulesAndKillSwitchFromBootUntilDisabled) {
    ServiceHarness service(staged(toolsDir));
    // Points the harness at the store the install filled. The rules of kind set name lists, and
    // those have to come from this package.
    service.useRulesStore(staged(rulesStore));
    service.serveProbe();
    OutsideHost outside(service.router());
    service.start();
    ASSERT_TRUE(RuleBundle::index(staged(builtInPackage)));

    // Two rules that need lists from the package, one blocking and one direct, and one domain rule
    // that needs none.
    const std::vector<TrafficRule> rules = {
        {TrafficRule::Kind::set, "ads", TrafficRule::Action::block},
        {TrafficRule::Kind::set, "ru", TrafficRule::Action::direct},
        {TrafficRule::Kind::domain_suffix, "example.org", TrafficRule::Action::vpn},
    };
    // Borrows the plan from the tests' ready-made request; the request and its revision 0 are
    // thrown away. std::get throws if the action is not an Apply, so a change there shows up here.
    auto plan = std::get<Action::Apply>(testing::applyRequest(0).action.value).plan;
    plan.trafficRules = rules;
    {
        auto client = service.connect();
        auto state = client->perform(testing::readRequest());
        ASSERT_TRUE(state);
        auto connected = client->perform(Request{Action{Action::Apply{plan}}, state->state.revision});
        ASSERT_TRUE(connected);
        ASSERT_FALSE(connected->error) << message(*connected->error);
        EXPECT_EQ(connected->state.mode, Mode::vpn);
        // Smart protection carries a plan of its own, the same one that was just applied, list
        // rules included. That is what the record has to bring back after the restart.
        auto armed = client->perform(
            Request{Action{Action::Protect{Protection(ProtectionMode::smart, plan)}}, connected->state.revision});
        ASSERT_TRUE(armed);
        ASSERT_FALSE(armed->error) << message(*armed->error);
        EXPECT_EQ(armed->state.protection, ProtectionMode::smart);
        EXPECT_TRUE(service.tablePresent());
    }

    // A reboot: the service gone, its rules gone from the kernel, the record kept. The service
    // that starts at boot enforces the record at its first upkeep, with no client.
    service.kill();
    ASSERT_TRUE(eventually([&] { return service.singBoxes().empty(); }, 5s));
    // A reboot would empty the kernel's rules; a killed service leaves them. Deleting the table
    // makes up the difference.
    ASSERT_EQ(service.nft({"delete", "table", "inet", "velmor_pf"}).status, 0);
    ASSERT_TRUE(std::filesystem::exists(service.record()));
    // No client is connected from here on, so the table can come back through the service's own
    // work alone.
    service.start();
    EXPECT_TRUE(eventually([&] { return service.tablePresent(); }, 5s)) << "not enforced from the record";
    EXPECT_FALSE(outsideAnswers(service, outside)) << "the kill switch holds";

    auto refused = service.runOnce({"--disable-protection"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.errors.find("would put the kill switch back"), std::string::npos) << refused.errors;
    // The refusal must change nothing: both the record and the loaded table are still there.
    EXPECT_TRUE(std::filesystem::exists(service.record()));
    EXPECT_TRUE(service.tablePresent());

    // The service has to be gone first; the same command that was refused above now succeeds.
    service.kill();
    auto removed = service.runOnce({"--disable-protection"});
    EXPECT_EQ(removed.status, 0) << removed.errors;
    EXPECT_FALSE(std::filesystem::exists(service.record()));
    EXPECT_FALSE(service.tablePresent());
    EXPECT_TRUE(outsideAnswers(service, outside)) << "nothing is held back any more";
}

// --- tools/run's checks, against a staged install and a desktop of the test's own -----------------
//
// loginctl and busctl are stand-ins that answer from files: one graphical session on seat0 of the
// account "nobody", whose session bus offers a tray host and an unlocked default keyring.

constexpr std::uint32_t nobody = 65534;

// One way to spoil a desktop that is otherwise ready, and the answer expected. status and line are
// independent: NoTrayHost expects status 0 and still a line, because it is a warning.
struct RunCase {
    const char* name;
    void (*change)(const TempDir& desktop, const std::filesystem::path& engine);
    int status;
    std::string line;  // what the one line about it says ("" when nothing is wrong)
    bool asNobody = false;
};

void bindSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte is held back, and the struct starts out zeroed, so the path ends with a zero.
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ADD_FAILURE() << path;
    // Closing the descriptor does not remove the file bind made; it stays until it is unlinked.
    if (fd >= 0) ::close(fd);
}

// The install is made once and shared by all cases, while each case gets a fresh desktop folder.
// The one thing a case may change in the shared stage is the engine, which SetUp writes anew and
// TearDown removes.
class RunChecks : public ::testing::TestWithParam<RunCase> {
protected:
    static void SetUpTestSuite() {
        // Leaves staging_ null when not root. The skip itself happens in SetUp, and TearDown has
        // to allow for the null pointer.
        if (!testing::runningAsRoot()) return;
        staging_ = new TempDir;
        auto result = install(staging_->path() / "stage");
        ASSERT_EQ(result.status, 0) << result.output << result.errors;
    }
    static void TearDownTestSuite() {
        delete staging_;
        staging_ = nullptr;
    }

    void SetUp() override {
        if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root";
        // An install that failed for the whole suite has already set the pointer, so this guards
        // just the case where no folder was made.
        ASSERT_TRUE(staging_);
        // One case runs the script as another account, which must be able to pass through this
        // folder to reach the tools in it.
        std::filesystem::permissions(desktop_.path(), std::filesystem::perms(0755));
        const auto& d = desktop_;
        // The raw string is closed and reopened around each path, so the script holds the full
        // paths of this case's files. A case then changes the answer by rewriting a file and
        // leaves the script alone.
        d.write("bin/loginctl", R"(#!/bin/sh
case "$1" in
  list-sessions) cat )" + d.file("sessions") + R"( ;;
  show-session) cat )" + d.file("session") + R"( ;;
  show-user) echo )" + d.file("runtime") + R"( ;;
  *) exit 1 ;;
esac
)", 0755);
        d.write("bin/busctl", R"(#!/bin/sh
case "$*" in
  --user\ *IsStatusNotifierHostRegistered*) answer=tray ;;
  --user\ *ReadAlias\ s\ default*) answer=alias ;;
  --user\ *org.freedesktop.Secret.Collection\ Locked*) answer=locked ;;
  *) exit 1 ;;
esac
[ -f )" + d.file("") + R"($answer ] && cat )" + d.file("") + R"($answer
)", 0755);
        d.write("sessions", "c2 65534 nobody seat0 tty2\n");
        d.write("session", "Name=nobody\nSeat=seat0\nType=wayland\nActive=yes\nDisplay=\n");
        d.write("tray", "b true\n");
        // The answers have busctl's form, a type letter and then the value: o for an object path,
        // b for a boolean.
        d.write("alias", "o \"/org/freedesktop/secrets/collection/login\"\n");
        d.write("locked", "b false\n");
        std::filesystem::create_directories(d.file("runtime"));
        bindSocket(d.file("runtime/bus"));
        // The leading slash is cut off, so /usr/local/... becomes usr/local/...; an absolute right
        // side would replace the stage in the join.
        engine_ = staging_->path() / "stage" / (toolsDir.substr(1) + "/sing-box");
        // Any program will do as the engine here; /usr/bin/true ends with 0 whatever it is asked.
        // The copy is a new file owned by root, which undoes the owner and permissions the case
        // before may have set.
        std::filesystem::copy_file("/usr/bin/true", engine_, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(engine_, std::filesystem::perms(0755));
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, and then there is no stage and engine_ is
        // empty.
        if (staging_) std::filesystem::remove(engine_);
    }

    CommandResult check(bool asNobody) {
        std::vector<std::string> argv;
        std::string path = desktop_.file("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin";
        if (asNobody) {
            // No sudo anywhere on the way: only what the script needs before its first check.
            auto bare = desktop_.path() / "bare";
            std::filesystem::create_directories(bare);
            for (const char* tool : {"bash", "id", "dirname"}) std::filesystem::create_symlink(std::string("/usr/bin/") + tool, bare / tool);
            path = bare.string();
            // setpriv is named by its full path and runs what is appended below. Clearing the
            // groups matters because root's supplementary groups would otherwise stay with the
            // process.
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody), "--clear-groups"};
        }
        // Appended to either an empty list or the setpriv prefix, so both ways run the same
        // command with an emptied environment.
        argv.insert(argv.end(), {"/usr/bin/env", "-i", "PATH=" + path, script("run"), "--check", "--destdir",
                                 (staging_->path() / "stage").string()});
        return runCommand(argv, 60);
    }

    static TempDir* staging_;
    TempDir desktop_;
    std::filesystem::path engine_;
};

TempDir* RunChecks::staging_ = nullptr;

TEST_P(RunChecks, SayWhatIsMissingInOneLineBeforeAnythingIsBuilt) {
    const auto& c = GetParam();
    // Runs after SetUp has made everything good, so whatever the script complains about comes from
    // this one change.
    c.change(desktop_, engine_);
    auto result = check(c.asNobody);
    EXPECT_EQ(result.status, c.status) << result.output << result.errors;
    std::vector<std::string> lines;
    std::istringstream in(result.errors);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // An empty line means nothing is wrong: the error output must be empty and the normal output
    // must name the account.
    if (c.line.empty()) {
        EXPECT_TRUE(lines.empty()) << result.errors;
        EXPECT_NE(result.output.find("ready for nobody"), std::string::npos) << result.output;
        return;
    }
    // Exactly one line: a script that went on after the first problem and reported what follows
    // from it would fail here.
    ASSERT_EQ(lines.size(), 1u) << result.errors;
    EXPECT_TRUE(lines[0].starts_with("run: ")) << lines[0];
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunChecks,
    ::testing::Values(
        RunCase{"Ready", [](const TempDir&, const std::filesystem::path&) {}, 0, ""},
        RunCase{"NotRootAndNoSudo", [](const TempDir&, const std::filesystem::path&) {}, 1,
                "needs root and there is no sudo", true},
        RunCase{"NoSession", [](const TempDir& d, const std::filesystem::path&) { d.write("sessions", ""); }, 1,
                "no desktop session"},
        RunCase{"SessionWithoutSeat",
                [](const TempDir& d, const std::filesystem::path&) {
                    // The session list still says seat0, so the script has to go by the details of
                    // the session to come to this answer.
                    d.write("session", "Name=nobody\nSeat=\nType=wayland\nActive=yes\n");
                },
                1, "no desktop session"},
        RunCase{"TextSession",
                [](const TempDir& d, const std::filesystem::path&) {
                    // A login on a text console has a seat and is active too; the type is the one
                    // thing that rules it out.
                    d.write("session", "Name=nobody\nSeat=seat0\nType=tty\nActive=yes\n");
                },
                1, "no desktop session"},
        RunCase{"NoSessionBus", [](const TempDir& d, const std::filesystem::path&) { std::filesystem::remove(d.file("runtime/bus")); },
                1, "has no session bus"},
        RunCase{"NoTrayHost", [](const TempDir& d, const std::filesystem::path&) { std::filesystem::remove(d.file("tray")); }, 0,
                "warning: nobody's desktop has no tray host, so the application opens as a window"},
        RunCase{"NoSecretService", [](const TempDir& d, const std::filesystem::path&) { std::filesystem::remove(d.file("alias")); },
                1, "no Secret Service on nobody's session bus"},
        RunCase{"NoDefaultCollection", [](const TempDir& d, const std::filesystem::path&) { d.write("alias", "o \"/\"\n"); }, 1,
                "has no default collection"},
        RunCase{"LockedKeyring", [](const TempDir& d, const std::filesystem::path&) { d.write("locked", "b true\n"); }, 1,
                "default keyring is locked"},
        RunCase{"NoSingBox", [](const TempDir&, const std::filesystem::path& e) { std::filesystem::remove(e); }, 1,
                "sing-box is not installed: put sing-box 1.14 or later at " + toolsDir + "/sing-box"},
        RunCase{"SingBoxWritableByOthers",
                [](const TempDir&, const std::filesystem::path& e) { std::filesystem::permissions(e, std::filesystem::perms(0777)); },
                1, "must be a program owned by root and writable by nobody else"},
        RunCase{"SingBoxNotRoots",
                [](const TempDir&, const std::filesystem::path& e) {
                    // A failed chown is recorded as a failure of its own, so it is not mistaken
                    // for a wrong answer from the script.
                    if (::chown(e.c_str(), nobody, nobody) != 0) ADD_FAILURE() << "chown";
                },
                1, "must be a program owned by root and writable by nobody else"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallScript, RefusesABuildConfiguredForAnotherPrefix) {
    // A plain test has no fixture whose SetUp could skip it, so the check stands in the body.
    REQUIRE_ROOT();
    TempDir dir;
    auto result = runCommand({script("install"), "--no-build", "--prefix", "/opt/elsewhere", "--build-dir",
                              VELMOR_BUILD_DIR, "--destdir", dir.file("stage")},
                             60);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("configured for"), std::string::npos) << result.errors;
    // The test never makes this folder, so its absence shows that the script refused before it
    // wrote anything.
    EXPECT_FALSE(std::filesystem::exists(dir.file("stage")));
}

}  // namespace
}  // namespace velmor
