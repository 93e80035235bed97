// Every configuration the builders make, against a pretty-printed document reviewed by hand.
// "@RULES@" in a document stands for the rules package folder of the run.

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "Configuration/StandbyConfiguration.h"
#include "Configuration/TunnelConfiguration.h"
#include "TestSupport/ConfigurationSamples.h"
#include "TestSupport/RulePackages.h"

namespace velmor {
namespace {

using Kind = TrafficRule::Kind;
using Action = TrafficRule::Action;
using testing::homeNetwork;
using testing::officeNetwork;
using testing::samplePlan;
using testing::serverAddress;
using testing::splitNetwork;

const std::vector<TrafficRule> domainRules = {
    {Kind::domain_suffix, "example.org", Action::direct},
    {Kind::domain, "tracker.example.net", Action::block},
    {Kind::domain_keyword, "video", Action::vpn},
    {Kind::ip_cidr, "203.0.113.50", Action::direct},
};

// Mixes four lists with single names and an address, and carries both "ru" and "ru-ip", the
// address list that protectedDNS drops when a rule holds nothing else.
const std::vector<TrafficRule> listRules = {
    {Kind::set, "ru", Action::direct},
    {Kind::set, "ru-ip", Action::direct},
    {Kind::set, "youtube", Action::vpn},
    {Kind::set, "ads", Action::block},
    {Kind::domain, "skipped.example", Action::skip},
    {Kind::domain, "chat.example.com", Action::vpn},
    {Kind::domain_suffix, "example.org", Action::direct},
    {Kind::ip_cidr, "203.0.113.50", Action::direct},
};

const std::vector<std::string> homeLab = {"192.168.50.0/24"};

using Build = std::function<std::string(const std::filesystem::path& rules)>;

// Returns a closure that builds the document later, inside the test, because the rules folder is
// known only then. The captures are copies: the arguments are gone by the time the closure runs,
// so capturing by reference would dangle.
Build tunnel(Plan plan, Network network, bool armed = false) {
    return [=](const std::filesystem::path& rules) {
        return configuration(plan, network, serverAddress, testing::proxyPort, rules, armed);
    };
}

Build standbyOf(Protection policy, Network network) {
    return [=](const std::filesystem::path& rules) { return standby(policy, network, rules); };
}

struct Golden {
    std::string name;  // the file under golden/, without ".json"
    Build build;
    // GoogleTest finds this by argument lookup and prints the name in a failure instead of the raw
    // bytes of the struct.
    friend void PrintTo(const Golden& golden, std::ostream* out) { *out << golden.name; }
};

// Reads a golden file and puts this run's folder in place of the marker. A file that cannot be
// opened yields an empty string, which the test turns into a failure that shows the built
// document.
std::string goldenText(const std::string& name, const std::filesystem::path& rules) {
    std::ifstream in(testing::sourceDir() + "/VelmorCore/Configuration/golden/" + name + ".json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto content = text.str();
    // Each pass searches from the start again, so the loop ends only because the folder path does
    // not itself contain the marker; the 7 is the length of "@RULES@".
    for (std::size_t at; (at = content.find("@RULES@")) != std::string::npos;)
        content.replace(at, 7, rules.string());
    return content;
}

class Goldens : public ::testing::TestWithParam<Golden> {};

// Compares parsed trees first, for a readable mismatch, then exact bytes. The golden files can
// stay pretty-printed because they are parsed and rewritten compactly before the byte comparison.
TEST_P(Goldens, MatchTheReviewedDocumentByteStable) {
    testing::ReleasePackage package;
    const auto& golden = GetParam();
    auto built = golden.build(package.folder);
    auto expectedText = goldenText(golden.name, package.folder);
    ASSERT_FALSE(expectedText.empty()) << "no golden/" << golden.name << ".json; built:\n" << built;

    auto document = json::parse(built);
    auto expected = json::parse(expectedText);
    EXPECT_EQ(document, expected) << "built:\n" << built;
    // Compact, every object's keys sorted, "/" unescaped: the bytes follow from the reviewed tree.
    EXPECT_EQ(built, json::write(expected, false));
    EXPECT_EQ(built.find("\\/"), std::string::npos);
    // The builder runs again with the same folder: output that depended on unordered iteration or
    // leftover state could differ here.
    EXPECT_EQ(golden.build(package.folder), built);
    EXPECT_EQ(testing::documentProblems(document), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Documents, Goldens,
    ::testing::Values(
        // Local proxy alone (also the server test), without and with rules.
        Golden{"proxy", tunnel(samplePlan(true), homeNetwork())},
        Golden{"proxy-rules", tunnel(samplePlan(true, domainRules, homeLab), homeNetwork())},
        // Whole machine where the system resolver must keep answering.
        Golden{"office", tunnel(samplePlan(false), officeNetwork())},
        Golden{"office-rules", tunnel(samplePlan(false, listRules), officeNetwork())},
        // Whole machine resolving through the tunnel.
        Golden{"home", tunnel(samplePlan(false, {}, homeLab), homeNetwork())},
        Golden{"split-rules", tunnel(samplePlan(false, listRules, homeLab), splitNetwork())},
        // The same with the kill switch armed.
        Golden{"split-rules-protected", tunnel(samplePlan(false, listRules, homeLab), splitNetwork(), true)},
        Golden{"home-rules-protected", tunnel(samplePlan(false, domainRules), homeNetwork(), true)},
        // The standby of smart protection.
        Golden{"standby", standbyOf(Protection(ProtectionMode::smart, {}, {}), homeNetwork())},
        Golden{"standby-rules", standbyOf(Protection(ProtectionMode::smart, listRules, homeLab), splitNetwork())}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "split-rules"
        // becomes "splitrules". Golden names must stay distinct once their hyphens are gone.
        auto name = info.param.name;
        std::erase(name, '-');
        return name;
    });

// The check above must see a broken tie, or it proves nothing.
TEST(DocumentTies, EachBrokenTieIsFound) {
    testing::ReleasePackage package;
    // The protected split document has the parts the breaks below reach into: a second outbound,
    // rule sets, DNS servers and a local inbound that rules name.
    const auto sound = json::parse(
        tunnel(samplePlan(false, listRules, homeLab), splitNetwork(), true)(package.folder));
    ASSERT_EQ(testing::documentProblems(sound), std::vector<std::string>{});
    // Each entry damages one tie. The first renames the second outbound from "velmor-direct",
    // which direct rules still name; erasing DNS server 0 removes "outside", which the direct DNS
    // rules use; and "system" as the final names an outbound that only proxy documents have.
    std::vector<std::function<void(json::Value&)>> breaks = {
        [](json::Value& d) { d["outbounds"][1]["tag"] = "direct"; },
        [](json::Value& d) { d["route"]["rule_set"].erase(0); },
        [](json::Value& d) { d["dns"]["servers"].erase(0); },
        [](json::Value& d) { d["inbounds"][0]["tag"] = "mixed"; },
        [](json::Value& d) { d["route"]["final"] = "system"; },
        [](json::Value& d) { d["route"]["rule_set"][0]["path"] = "/nonexistent/ads.srs"; },
        [](json::Value& d) { d.erase("route"); },
    };
    for (std::size_t i = 0; i < breaks.size(); ++i) {
        auto broken = sound;
        breaks[i](broken);
        EXPECT_NE(testing::documentProblems(broken), std::vector<std::string>{}) << "break " << i;
    }
}

}  // namespace
}  // namespace velmor
