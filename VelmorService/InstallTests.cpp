// tools/install and tools/uninstall against a staged folder (never the machine's own folders), the
// kill switch removed in a network namespace of the test's own.

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LinuxPlatform/Files.h"
#include "LinuxPlatform/HttpClient.h"
#include "Records/Request.h"
#include "Records/ServiceIdentity.h"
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

// GTEST_SKIP returns from the function it stands in, so the check has to expand inside the test
// body; a helper function would only return from itself. The do/while makes it one statement that
// takes its own semicolon.
#define REQUIRE_ROOT()                                                                      \
    do {                                                                                    \
        if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root and network namespaces"; \
    } while (0)

// These paths are written as on an installed machine, without the staging folder. The tests put
// the stage in front to find a file, and use the bare string for the text expected inside units
// and the desktop entry.
const std::string prefix = "/usr/local";
const std::string toolsDir = prefix + "/libexec/velmor-connect";
// The list of installed paths, one on each line, that install leaves behind. It is itself an
// installed file, so it has to name itself.
const std::string manifest = prefix + "/share/velmor-connect/installed-files";
// Install writes the application's hash here and the service unit loads it as its EnvironmentFile;
// both sides are checked against this one constant.
const std::string hashFile = "/etc/velmor-connect/client-hash";
const std::vector<std::string> helpers = {"velmor-service", "pfctl", "pfctl-nftables", "netstat", "route", "arp", "sysctl"};

// The scripts run from the source tree, not from the stage, so uninstall does not depend on a file
// it is about to remove.
std::string script(const std::string& name) { return std::string(VELMOR_SOURCE_DIR) + "/tools/" + name; }

// Binary mode keeps every byte, so a final newline counts in the exact comparisons. A file that
// cannot be opened gives an empty string rather than an error, and a unit that was not installed
// then shows up as a failed search.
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
        // is_directory() follows links, so without the second test a link to a folder would be
        // passed over like a real folder and never be compared with the manifest.
        if (entry.is_directory() && !entry.is_symlink()) continue;
        // A file at usr/local/bin/velmor-connect below the stage is recorded as
        // /usr/local/bin/velmor-connect, the form the manifest uses.
        found.insert("/" + std::filesystem::relative(entry.path(), stage).string());
    }
    return found;
}

// Collected as a set, so the order of the lines does not matter and a repeated line goes
// unnoticed. Without a manifest the set is empty, which cannot equal a filled stage.
std::set<std::string> manifestLines(const std::filesystem::path& stage) {
    std::set<std::string> lines;
    std::istringstream in(readText(stage.string() + manifest));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.insert(line);
    return lines;
}

// Takes the programs already built in the tests' own build folder. The status is left for the
// caller to judge, so the first install in SetUp and a repeated one go through the same call.
CommandResult install(const std::filesystem::path& stage) {
    return runCommand({script("install"), "--no-build", "--build-dir", VELMOR_BUILD_DIR, "--destdir", stage.string()}, 120);
}

// Each test gets a temporary folder and a complete install of its own, so one that removes or
// replaces staged files cannot disturb another.
class Installation : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, so the bodies may rely on a
    // finished install.
    void SetUp() override {
        if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root and network namespaces";
        // A folder below the temporary one, so that what a test writes beside it, such as a token
        // or a platform file, is not counted among the staged files.
        stage_ = dir_.path() / "stage";
        auto result = install(stage_);
        ASSERT_EQ(result.status, 0) << result.output << result.errors;
        output_ = result.output;
    }
    // The strings are joined on purpose. With the path operator an absolute right-hand side
    // replaces the left, so stage_ / "/usr/local" would be the machine's own /usr/local.
    std::filesystem::path staged(const std::string& path) const { return stage_.string() + path; }

    TempDir dir_;
    std::filesystem::path stage_;
    // What install printed, kept because some tests check what it tells the user.
    std::string output_;
};

TEST_F(Installation, PutsTheServiceItsHelpersAndUnitsInTheFoldersTheProgramsExpect) {
    for (const auto& name : helpers) {
        auto path = staged(toolsDir + "/" + name);
        // Links are refused on opening, so the owner and mode checked below belong to the file
        // itself and not to something a link points at.
        auto status = fileStatus(openForReading(path, Links::refuse));
        ASSERT_TRUE(status) << path;
        EXPECT_TRUE(status->regular) << path;
        EXPECT_EQ(status->owner, 0u) << path;
        EXPECT_EQ(status->permissions, 0755u) << path;
    }
    // The engine is the user's to install; the test programs are never installed.
    EXPECT_FALSE(std::filesystem::exists(staged(toolsDir + "/sing-box")));
    // The whole path is searched, not just the file name, so a folder with one of these names
    // fails as well.
    for (const auto& file : stagedFiles(stage_)) {
        EXPECT_EQ(file.find("sing-box"), std::string::npos) << file;
        EXPECT_EQ(file.find("control-relay"), std::string::npos) << file;
        EXPECT_EQ(file.find("Tests"), std::string::npos) << file;
    }
    EXPECT_NE(output_.find(toolsDir + "/sing-box"), std::string::npos) << "says where sing-box goes: " << output_;
    // The service installed is the one that trusts only the build's release key, never the test
    // build that trusts the tests' own.
    auto installedService = codeHash(staged(toolsDir + "/velmor-service"));
    auto testBuild = codeHash(VELMOR_TEST_KEY_SERVICE_PROGRAM);
    // Either hash may be absent, and both are dereferenced in the comparison below.
    ASSERT_TRUE(installedService && testBuild);
    EXPECT_NE(*installedService, *testBuild);

    auto unit = readText(staged(prefix + "/lib/systemd/system/velmor-service.service"));
    // The newlines at both ends make this match a complete line, so a commented-out ExecStart or
    // one with further arguments fails. The variable stays unexpanded in the unit; systemd fills
    // it in from the EnvironmentFile.
    EXPECT_NE(unit.find("\nExecStart=" + toolsDir + "/velmor-service ${VELMOR_CLIENT_HASH}\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironmentFile=" + hashFile + "\n"), std::string::npos) << unit;
    auto socket = readText(staged(prefix + "/lib/systemd/system/velmor-service.socket"));
    EXPECT_NE(socket.find("\nListenStream=/run/ru.tramix.VelmorConnect.Service/control\n"), std::string::npos);

    bool archive = false;
    // One archive is enough. If the rules folder does not exist, the iterator throws and the test
    // fails there.
    for (const auto& entry : std::filesystem::directory_iterator(staged(prefix + "/share/velmor-connect/rules")))
        archive = archive || entry.path().extension() == ".zip";
    EXPECT_TRUE(archive) << "the built-in rules archive";
}

TEST_F(Installation, WritesTheApplicationsCodeHashWhereTheUnitReadsIt) {
    auto app = staged(prefix + "/bin/velmor-connect");
    // A build may come without the tray application. Install then has to say so and leave no hash
    // file, and there is nothing further to compare.
    if (!std::filesystem::exists(app)) {
        // Without an application there is no client to admit, and no hash pretends there is one.
        EXPECT_FALSE(std::filesystem::exists(staged(hashFile)));
        EXPECT_NE(output_.find("no tray application"), std::string::npos) << output_;
        GTEST_SKIP() << "this build has no tray application";
    }
    auto hash = codeHash(app);
    ASSERT_TRUE(hash);
    // The whole file is compared: a single NAME=value line with its newline, as systemd reads an
    // EnvironmentFile. The value becomes the service's one argument.
    EXPECT_EQ(readText(staged(hashFile)), "VELMOR_CLIENT_HASH=" + *hash + "\n");
    EXPECT_EQ(std::filesystem::status(staged(hashFile)).permissions(), std::filesystem::perms(0644));
    auto entry = readText(staged(prefix + "/share/applications/ru.tramix.VelmorConnect.desktop"));
    // The entry names the final path without the stage, since it is read only once the files are
    // in their real place.
    EXPECT_NE(entry.find("\nExec=" + prefix + "/bin/velmor-connect\n"), std::string::npos) << entry;
}

TEST_F(Installation, ListsEveryInstalledFileForUninstall) {
    // Equality works in both directions: a file the list leaves out would stay behind after
    // uninstall, and a listed path that is not there would mean the list is wrong.
    EXPECT_EQ(manifestLines(stage_), stagedFiles(stage_));
}

TEST_F(Installation, InstallingAgainReplacesTheFilesInPlace) {
    auto before = stagedFiles(stage_);
    auto result = install(stage_);
    ASSERT_EQ(result.status, 0) << result.errors;
    // The same names after the second run mean that no backup or temporary copy was left beside
    // the files. Only names are compared here, not contents.
    EXPECT_EQ(stagedFiles(stage_), before);
    EXPECT_EQ(manifestLines(stage_), before);
}

TEST_F(Installation, UninstallRemovesTheKillSwitchFirstThenEveryFile) {
    ServiceHarness service;
    service.start();
    {
        // The inner block ends the client before the service is killed. The strict request carries
        // the revision the read has just returned.
        auto client = service.connect();
        auto state = client->perform(testing::readRequest());
        ASSERT_TRUE(state);
        auto armed = client->perform(testing::strictRequest(state->state.revision));
        ASSERT_TRUE(armed && !armed->error);
    }
    service.kill();
    // Both have to exist beforehand, or the checks after uninstall would pass without it having
    // removed anything.
    ASSERT_TRUE(service.tablePresent());
    ASSERT_TRUE(std::filesystem::exists(service.record()));

    // env -i leaves the script only this PATH and the platform file, which leads it to the
    // harness's record and tools. It runs in the service's namespace because nftables tables
    // belong to a network namespace.
    auto result = service.home().run({"/usr/bin/env", "-i", "PATH=/usr/bin:/usr/sbin:/bin:/sbin",
                                      "VELMOR_PLATFORM_FILE=" + service.platformFile(), script("uninstall"),
                                      "--destdir", stage_.string()},
                                     60);
    ASSERT_EQ(result.status, 0) << result.output << result.errors;
    EXPECT_FALSE(service.tablePresent());
    EXPECT_FALSE(std::filesystem::exists(service.record()));
    EXPECT_TRUE(stagedFiles(stage_).empty());
    // stagedFiles passes over folders, so empty ones left behind need checks of their own.
    EXPECT_FALSE(std::filesystem::exists(staged(toolsDir)));
    EXPECT_FALSE(std::filesystem::exists(staged(prefix + "/share/velmor-connect")));
    EXPECT_FALSE(std::filesystem::exists(staged("/etc/velmor-connect")));
}

TEST_F(Installation, UninstallKeepsEveryFileWhenTheKillSwitchStays) {
    // A token says rules are loaded; a pfctl that always fails cannot remove them.
    NetNamespace home("uninstall");
    auto token = dir_.write("pf-token", "1\n");
    // Only pfctl is replaced, by /bin/false, which exits with 1 whatever it is given. The other
    // tools are the staged ones, so the failure can come from pfctl alone.
    json::Value table = json::Value::object();
    table["pfctl"] = "/bin/false";
    table["pfToken"] = token;
    table["protectionRecord"] = dir_.file("protection");
    table["pfctlState"] = dir_.file("pfctl-state");
    for (const auto* tool : {"netstat", "route", "arp", "sysctl"}) table[tool] = staged(toolsDir + "/" + tool).string();
    auto platformFile = dir_.write("platform.json", json::write(table));
    auto before = stagedFiles(stage_);

    auto result = home.run({"/usr/bin/env", "-i", "PATH=/usr/bin:/usr/sbin:/bin:/sbin",
                            "VELMOR_PLATFORM_FILE=" + platformFile, script("uninstall"), "--destdir", stage_.string()},
                           60);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("README"), std::string::npos) << result.errors;
    // The kill switch has to be dealt with before the first file goes. Otherwise a failed run
    // would take away the programs needed to lift the rules later.
    EXPECT_EQ(stagedFiles(stage_), before);
}

// The installed service and helpers, with the sing-box stand-in where the service looks for it:
// a subscription imported, a server chosen, the machine connected and protected, the service
// killed and restarted, connected again and disconnected with the kill switch removed.
TEST_F(Installation, InstalledProgramsConnectProtectSurviveAKillAndDisarm) {
    ServiceHarness service(staged(toolsDir));
    service.serveProbe();
    OutsideHost outside(service.router());
    service.start();
    ASSERT_TRUE(service.home().ping("192.168.77.1"));
    // The starting point: the outside host answers before any rule exists, so its later silence
    // can be put down to the kill switch.
    ASSERT_TRUE(outsideAnswers(service, outside));

    testing::HttpsServer provider([](const testing::HttpRequestSeen&) { return testing::HttpReply(200, {}, subscriptionBody()); });
    HttpClient http;
    http.caFile = provider.caFile();
    auto servers = Subscription::load(provider.url("/sub/0123456789abcdef"), "0123456789abcdef", http);
    // Stops here unless there are two servers, because the second is taken by index.
    ASSERT_EQ(servers.size(), 2u);
    const Endpoint chosen = servers[1];
    EXPECT_EQ(chosen.name, "Frankfurt");

    auto client = service.connect();
    auto state = client->perform(testing::readRequest());
    ASSERT_TRUE(state);
    Plan plan{chosen, false, false, std::nullopt, std::nullopt, std::nullopt};
    auto connected = client->perform(Request{Action{Action::Apply{plan}}, state->state.revision});
    ASSERT_TRUE(connected);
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
    EXPECT_TRUE(service.tablePresent());
    // Held back outside the tunnel; the tunnel's own process (its SOCKS port) still gets out.
    ASSERT_TRUE(armed->state.rulesPort);
    EXPECT_FALSE(outsideAnswers(service, outside));
    EXPECT_TRUE(outsideAnswers(service, outside, armed->state.rulesPort));

    // The service dies while its client is still connected, so what is seen next cannot come from
    // the orderly cleanup after a client leaves.
    service.kill();
    client.reset();
    EXPECT_TRUE(service.tablePresent()) << "the kill switch stays when the service dies";
    // Its engine dies with it, so the tunnel's device is free for the next instance.
    ASSERT_TRUE(eventually([&] { return service.singBoxes().empty(); }, 5s)) << "the engine outlived the service";
    EXPECT_TRUE(eventually([&] { return service.home().run({"/usr/sbin/ip", "link", "show", "utun42"}).status != 0; }, 5s));
    // Deleted by hand, so that its return can only be the work of the restarted service and not a
    // leftover.
    ASSERT_EQ(service.nft({"delete", "table", "inet", "velmor_pf"}).status, 0);
    service.start();
    EXPECT_TRUE(eventually([&] { return service.tablePresent(); }, 3s)) << "the restarted service restores it";
    client = service.connect();
    std::optional<Response> restored;
    // The first reads may go unanswered while the service comes up. The assignment inside the
    // condition keeps the answer that succeeded for the checks below.
    ASSERT_TRUE(eventually([&] { return (restored = client->perform(testing::readRequest())).has_value(); }, 5s));
    EXPECT_EQ(restored->state.protection, ProtectionMode::strict);
    EXPECT_FALSE(restored->state.protectionFailed);
    // A restart brings back the protection but not the tunnel; connecting again takes a new
    // request.
    EXPECT_EQ(restored->state.mode, Mode::stopped);

    // Connected again under the restored protection, then disconnected with the kill switch off.
    auto again = client->perform(Request{Action{Action::Apply{plan}}, restored->state.revision});
    ASSERT_TRUE(again);
    ASSERT_FALSE(again->error) << message(*again->error);
    EXPECT_EQ(again->state.mode, Mode::vpn);
    EXPECT_EQ(again->state.protection, ProtectionMode::strict);
    auto ended = client->perform(Request{Action{Action::StopAndDisarm{}}, again->state.revision});
    ASSERT_TRUE(ended);
    ASSERT_FALSE(ended->error) << message(*ended->error);
    EXPECT_EQ(ended->state.mode, Mode::stopped);
    EXPECT_EQ(ended->state.protection, ProtectionMode::off);
    EXPECT_FALSE(service.tablePresent());
    EXPECT_FALSE(std::filesystem::exists(service.record()));
    // The engine may still be ending when the answer arrives, so this is polled. The device is
    // checked only after the process that held it has gone.
    EXPECT_TRUE(eventually([&] { return service.singBoxes().empty(); }, 10s));
    EXPECT_NE(service.home().run({"/usr/sbin/ip", "link", "show", "utun42"}).status, 0);
    EXPECT_TRUE(outsideAnswers(service, outside)) << "nothing is held back any more";
}

TEST(InstallScript, RefusesABuildConfiguredForAnotherPrefix) {
    REQUIRE_ROOT();
    TempDir dir;
    auto result = runCommand({script("install"), "--no-build", "--prefix", "/opt/elsewhere", "--build-dir",
                              VELMOR_BUILD_DIR, "--destdir", dir.file("stage")},
                             60);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("configured for"), std::string::npos) << result.errors;
    // The stage must not even have been created: the prefix is compared before anything is
    // written.
    EXPECT_FALSE(std::filesystem::exists(dir.file("stage")));
}

}  // namespace
}  // namespace velmor
