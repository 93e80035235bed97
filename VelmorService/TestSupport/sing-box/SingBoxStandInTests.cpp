// The sing-box stand-in as the service runs it: "check" and "run" with the document on standard
// input and only PATH in the environment, a copy of it in a folder of the test's own beside its
// control file, and "run" inside network namespaces the tests make.

#include <array>
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LinuxPlatform/Files/AtomicFile.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Network/SystemNetwork.h"
#include "Process/ChildProcess.h"
#include "Rules/RuleBundle.h"
#include "Support/Json.h"
#include "TestSupport/HttpsServer.h"
#include "TestSupport/NetNamespace.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/sing-box/SingBoxStandIn.h"

namespace velmor {
namespace {

using json::Value;
using testing::NetNamespace;
using testing::SingBoxControl;
using testing::TempDir;
using namespace std::chrono_literals;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in a
// test body or SetUp, and that function must return void. Called from a helper, it would leave the
// helper and let the test go on.
#define REQUIRE_ROOT() \
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root for network namespaces and tun devices"

// The whole environment the program gets in these tests. A setting passed by any other variable
// would not reach it, which is why misbehaviour is asked for through the control file.
const std::vector<std::string> enginePath = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin"};
constexpr int proxyPort = 8082;
constexpr int echoPort = 7000;
// Nothing in these tests listens here, so a connection to it inside the namespace is refused at
// once. The refusal cases of RunRefuses need that.
constexpr int closedPort = 7001;

// --- The documents the service builds ----------------------------------------------------------

Value mixedInbound(int port) {
    // The tag "local" is what the rules name in their "inbound" lists; renaming it here would have
    // the check refuse the documents that hold those rules.
    return {{"type", "mixed"}, {"tag", "local"}, {"listen", "127.0.0.1"}, {"listen_port", port}, {"set_system_proxy", false}};
}

Value tunInbound(const std::optional<std::string>& device) {
    // HasTunnelAddresses looks for exactly these two prefixes on the running device, so the two
    // places have to change together.
    Value tun = {{"type", "tun"},
                 {"tag", "mac"},
                 {"address", {"198.18.42.1/30", "fdfe:dead:beef:42::1/126"}},
                 {"auto_route", true},
                 {"stack", "mixed"},
                 {"mtu", 1400},
                 {"dns_mode", "native"},
                 {"route_exclude_address", {"192.168.77.0/24"}}};
    // Without a device name the key is left out, not set to null: an absent name lets the kernel
    // choose, while a null value in a document is a reason for refusal, as the NullFinal row shows
    // for another key.
    if (device) tun["interface_name"] = *device;
    return tun;
}

Value personal() {
    // The far server of the documents. Nothing has to answer at this address, because the mixed
    // inbound forwards its connections directly to their targets, whatever outbound the route
    // names.
    return {{"type", "vless"},
            {"tag", "personal"},
            {"server", "203.0.113.5"},
            {"server_port", 443},
            {"uuid", "3f1c2a9e-6b1d-4c55-9a51-2f64b7c1d0e8"},
            {"tls", {{"enabled", true}, {"server_name", "cdn.example.com"}}}};
}

const Value internalNames = {"local", "localhost", "home.arpa", "in-addr.arpa", "ip6.arpa"};
// Matches a name of one label, with or without a closing dot: "printer" and "printer." match,
// "printer.lan" does not.
const Value singleLabel = {"^[^.]+[.]?$"};

Value rulesServerRule() {
    // A rule without an "action" has to name an outbound, and its inbound and outbound tags must
    // exist in the document. Any document that uses this rule therefore needs both "local" and
    // "personal".
    return {{"inbound", {"local"}}, {"domain", {"rules.velmor.invalid"}}, {"port", 443}, {"network", "tcp"}, {"outbound", "personal"}};
}

// A rule with an action of its own needs no outbound, unlike the plain routing rules around it.
Value sniff() { return {{"action", "sniff"}, {"sniffer", {"http", "tls", "quic"}}, {"timeout", "1s"}}; }

Value ruleSet(const std::string& name, const std::string& path) {
    // The tag gets the prefix "velmor-", so ruleSet("ads", ...) is what a rule names as
    // "velmor-ads". The check also wants a file at the path, so the folder has to be filled before
    // the document is checked.
    return {{"type", "local"}, {"tag", "velmor-" + name}, {"format", "binary"}, {"path", path}};
}

// Proxy only, with traffic rules: a rule set, the logical ads rule and a direct exit.
Value proxyDocument(int port, const std::string& rulesFolder) {
    // The refusal tables address this document by position. Outbounds: 0 personal, 1 system, 2
    // velmor-direct. Rule sets: 0 ads, 1 allow, 2 private. Rules: 0 rules server, 1 internal
    // names, 2 single label, 3 prefixes, 4 sniff, 5 private, 6 logical, 7 example.ru. The logical
    // rule rejects what is in "velmor-ads" and not in "velmor-allow", since its second part is
    // inverted. Inserting an entry anywhere but at the end shifts the paths in the expected
    // messages.
    return {{"log", {{"disabled", true}}},
            {"dns", {{"servers", {{{"type", "local"}, {"tag", "system"}}}}}},
            {"inbounds", {mixedInbound(port)}},
            {"outbounds",
             {personal(),
              {{"type", "direct"}, {"tag", "system"}, {"domain_resolver", "system"}},
              {{"type", "direct"}, {"tag", "velmor-direct"}, {"bind_interface", "en0"}, {"domain_resolver", "system"}}}},
            {"route",
             {{"final", "personal"},
              {"rule_set",
               {ruleSet("ads", rulesFolder + "/ads.srs"), ruleSet("allow", rulesFolder + "/allow.srs"),
                ruleSet("private", rulesFolder + "/private.srs")}},
              {"rules",
               {rulesServerRule(),
                {{"domain_suffix", internalNames}, {"outbound", "system"}},
                {{"domain_regex", singleLabel}, {"outbound", "system"}},
                {{"ip_cidr", {"192.168.77.0/24", "fe80::/10"}}, {"outbound", "system"}},
                sniff(),
                {{"rule_set", {"velmor-private"}}, {"outbound", "velmor-direct"}},
                {{"type", "logical"},
                 {"mode", "and"},
                 {"rules", {{{"rule_set", {"velmor-ads"}}}, {{"rule_set", {"velmor-allow"}}, {"invert", true}}}},
                 {"action", "reject"}},
                {{"domain_suffix", {"example.ru"}}, {"outbound", "velmor-direct"}}}}}}};
}

// Whole system under protection: the tun inbound beside the local one, the protected DNS section.
Value wholeMacDocument(int port, const std::optional<std::string>& device) {
    // Positions the tables below rely on: DNS servers 0 outside and 1 public, DNS rule 2 for
    // example.ru, inbounds 0 local and 1 mac, outbounds 0 personal and 1 velmor-direct. The tags
    // refer to one another across sections: "public" reaches its server through "personal", and
    // "velmor-direct" resolves through "public", so removing the DNS section alone leaves a
    // dangling name.
    return {{"log", {{"disabled", true}}},
            {"dns",
             {{"servers",
               {{{"type", "udp"}, {"tag", "outside"}, {"server", "1.1.1.1"}, {"bind_interface", "en0"}},
                {{"type", "udp"}, {"tag", "public"}, {"server", "1.1.1.1"}, {"detour", "personal"}}}},
              {"rules",
               {{{"domain_suffix", internalNames}, {"action", "reject"}},
                {{"domain_regex", singleLabel}, {"action", "reject"}},
                {{"domain_suffix", {"example.ru"}}, {"server", "outside"}}}},
              {"final", "public"}}},
            {"inbounds", {mixedInbound(port), tunInbound(device)}},
            {"outbounds",
             {personal(), {{"type", "direct"}, {"tag", "velmor-direct"}, {"bind_interface", "en0"}, {"domain_resolver", "public"}}}},
            {"route",
             {{"final", "personal"},
              {"rules",
               {rulesServerRule(),
                {{"inbound", {"mac"}}, {"port", 53}, {"action", "hijack-dns"}},
                {{"inbound", {"local"}}, {"outbound", "personal"}},
                sniff(),
                {{"domain_suffix", internalNames}, {"action", "reject"}},
                {{"domain_regex", singleLabel}, {"action", "reject"}},
                {{"ip_is_private", true}, {"outbound", "velmor-direct"}},
                {{"domain_suffix", {"example.ru"}}, {"outbound", "velmor-direct"}}}}}}};
}

// The standby of smart protection: a tun inbound alone, everything not sent direct rejected.
Value standbyDocument(const std::optional<std::string>& device) {
    Value tun = tunInbound(device);
    // Replaces the excluded network of tunInbound with an empty list. An empty list is accepted
    // here and for "rule_set" below, whereas an empty condition in a rule is refused.
    tun["route_exclude_address"] = Value::array();
    // There is no mixed inbound, so nothing listens on the proxy port and a test must watch the
    // device instead to see that the run has started. The route has no "final" either; its last
    // rule has no condition and rejects what the earlier rules left over.
    return {{"log", {{"disabled", true}}},
            {"dns",
             {{"servers", {{{"type", "udp"}, {"tag", "outside"}, {"server", "1.1.1.1"}, {"bind_interface", "en0"}}}},
              {"rules",
               {{{"domain_suffix", internalNames}, {"action", "reject"}},
                {{"domain_regex", singleLabel}, {"action", "reject"}},
                {{"action", "reject"}}}},
              {"final", "outside"}}},
            {"inbounds", {tun}},
            {"outbounds",
             {{{"type", "direct"}, {"tag", "velmor-direct"}, {"bind_interface", "en0"}, {"domain_resolver", "outside"}}}},
            {"route",
             {{"rule_set", Value::array()},
              {"rules",
               {{{"ip_cidr", {"10.77.0.0/16"}}, {"action", "reject"}},
                {{"port", 53}, {"action", "hijack-dns"}},
                sniff(),
                {{"domain_suffix", internalNames}, {"action", "reject"}},
                {{"domain_regex", singleLabel}, {"action", "reject"}},
                {{"action", "reject"}}}}}}};
}

// --- Running the program ---------------------------------------------------------------------

ToolResult engine(const std::string& program, const std::string& mode, const std::string& input,
                  std::vector<std::string> arguments = {}) {
    // Runs the program once to its end and collects its output and termination. Given `arguments`
    // replace the usual command line entirely, and `mode` is then not used.
    ToolRequest request;
    request.path = program;
    request.arguments = arguments.empty() ? std::vector<std::string>{mode, "-c", "stdin"} : arguments;
    // No input closes it at once: a program that refuses its arguments never reads it.
    if (!input.empty()) request.input = input;
    request.environment = enginePath;
    // Has to stay well above the longest delay a test asks of a check, 1500 ms here.
    request.deadline = 20s;
    return runTool(request);
}

// A copy of the program in a folder of the test's own, with rule-set files for the documents.
class StandInFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The program looks for its control file in its own folder, so a private copy lets one
        // test make it misbehave without touching another test or the built program.
        program = testing::placeSingBox(dir.path());
        std::filesystem::create_directory(dir.path() / "rules");
        // The files need to exist for the documents to pass; a path with no file behind it is
        // refused, as the RuleSetFileMissing row shows. The names match the three rule sets of
        // proxyDocument.
        for (const char* name : {"ads", "allow", "private"}) dir.write(std::string("rules/") + name + ".srs", "SRS\x01");
    }
    std::string rules() const { return dir.file("rules"); }
    std::string proxy() const { return json::write(proxyDocument(proxyPort, rules())); }
    // Honoured only when the test runs as root, since the file then belongs to root. Tests that
    // rely on it skip themselves otherwise.
    void control(const SingBoxControl& c) { testing::writeSingBoxControl(dir.path(), c); }

    TempDir dir;
    std::string program;
};

// --- check -------------------------------------------------------------------------------------

enum class Shape { proxy, wholeMac, standby };

Value document(Shape shape, const std::string& rulesFolder) {
    switch (shape) {
        case Shape::proxy: return proxyDocument(proxyPort, rulesFolder);
        case Shape::wholeMac: return wholeMacDocument(proxyPort, "utun7");
        case Shape::standby: return standbyDocument("utun7");
    }
    // Not reached for the three named shapes, which return from the switch; it gives the function
    // a result on the remaining path.
    return {};
}

// Table rows print as their names.
template <class Row>
    requires requires(const Row& row) { row.name; }
// GoogleTest finds this overload because the row types live in the same namespace. The constraint
// limits it to types with a `name` member, so other parameters, such as the plain strings of
// CheckAcceptsGolden, keep their own printing. Without it a failing row would be shown as raw
// bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

struct GoodDocument {
    const char* name;
    // A function and not a finished document, because the rules folder does not exist until SetUp
    // has made it, long after the table is built.
    std::function<Value(const std::string& rulesFolder)> build;
};

class CheckAccepts : public StandInFolder, public ::testing::WithParamInterface<GoodDocument> {};

TEST_P(CheckAccepts, TheDocumentsTheServiceBuilds) {
    auto result = engine(program, "check", json::write(GetParam().build(rules())));
    EXPECT_TRUE(result.succeeded()) << result.output;
    // Success must also be silent: a stray warning, such as one about an ignored control file,
    // fails the test even though the document was accepted.
    EXPECT_EQ(result.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    SingBoxStandIn, CheckAccepts,
    ::testing::Values(
        GoodDocument{"ProxyWithRules", [](const std::string& r) { return proxyDocument(proxyPort, r); }},
        GoodDocument{"ProxyWithoutRules",
                     [](const std::string& r) {
                         auto d = proxyDocument(proxyPort, r);
                         // Takes away "velmor-direct". Together with the removed rule sets this
                         // leaves rules 5 to 7 naming things that are gone, so the rules are cut
                         // back to the first two, which need only "personal" and "system".
                         d["outbounds"].erase(2);
                         d["route"].erase("rule_set");
                         d["route"]["rules"] = Value::array({d["route"]["rules"][0], d["route"]["rules"][1]});
                         return d;
                     }},
        GoodDocument{"WholeMac", [](const std::string&) { return wholeMacDocument(proxyPort, "utun7"); }},
        GoodDocument{"WholeMacKernelNamesTheDevice",
                     [](const std::string&) { return wholeMacDocument(proxyPort, std::nullopt); }},
        GoodDocument{"WholeMacWithSystemResolverAndNoRules",
                     [](const std::string&) {
                         auto d = wholeMacDocument(proxyPort, "utun7");
                         d.erase("dns");
                         // "velmor-direct" names the DNS server "public" as its resolver, which
                         // has just been removed with the section. Left in place, it would have
                         // the document refused.
                         d["outbounds"].erase(1);
                         d["inbounds"][1]["dns_mode"] = "disabled";
                         // One rule is enough here: it names "local" and "personal", both still
                         // present, and the route's "final" is "personal" as well.
                         d["route"]["rules"] = Value::array({rulesServerRule()});
                         return d;
                     }},
        GoodDocument{"Standby", [](const std::string&) { return standbyDocument("utun7"); }},
        GoodDocument{"AddressInARule",
                     [](const std::string& r) {
                         auto d = proxyDocument(proxyPort, r);
                         // Addresses without a "/length" are allowed in "ip_cidr" beside prefixes,
                         // for IPv4 and IPv6 alike.
                         d["route"]["rules"].push_back({{"ip_cidr", {"203.0.113.50", "2001:db8::1"}}, {"outbound", "personal"}});
                         return d;
                     }},
        GoodDocument{"SingleValuesForLists",
                     [](const std::string& r) {
                         auto d = proxyDocument(proxyPort, r);
                         // A condition may be a single value where the builders write a list; both
                         // forms have to pass the same checks.
                         d["route"]["rules"][0]["inbound"] = "local";
                         d["route"]["rules"][0]["domain"] = "rules.velmor.invalid";
                         return d;
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadDocument {
    const char* name;
    Shape shape;
    // Changes a good document in place, so that the row's problem is the one thing wrong with it.
    // The check reports the first problem it finds, and a second one could hide the intended
    // message.
    std::function<void(Value&)> spoil;
    // Begins with the path of the offending value, counted from 0 as in the builders above, and
    // follows "configuration refused: " in the output.
    const char* message;
};

// Every reviewed configuration document of the builders, with the built-in package as its rules
// folder, passes the stand-in's check: the stand-in and the builders agree on the sections and tags.
class CheckAcceptsGolden : public StandInFolder, public ::testing::WithParamInterface<std::string> {};

TEST_P(CheckAcceptsGolden, BuiltInPackageAsRules) {
    std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/VelmorCore/Configuration/golden/" + GetParam() + ".json",
                     std::ios::binary);
    // A missing file has to stop the test here; the empty text it would give could not be parsed
    // below.
    ASSERT_TRUE(in) << GetParam();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string rulesFolder = std::string(VELMOR_BUILTIN_RULES_DIR) + "/" + std::string(RuleBundle::version);
    // Each search starts from the beginning again, which ends because the folder put in does not
    // itself contain the seven characters "@RULES@".
    for (std::size_t at; (at = text.find("@RULES@")) != std::string::npos;) text.replace(at, 7, rulesFolder);
    // Parsing and writing the text again also makes sure in this process that the golden file is
    // valid JSON, so a refusal by the program is about its content.
    auto result = engine(program, "check", json::write(json::parse(text)));
    EXPECT_TRUE(result.succeeded()) << result.output;
}

INSTANTIATE_TEST_SUITE_P(SingBoxStandIn, CheckAcceptsGolden,
                         ::testing::Values("home", "home-rules-protected", "office", "office-rules", "proxy",
                                           "proxy-rules", "split-rules", "split-rules-protected", "standby",
                                           "standby-rules"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter's name, so "home-rules-protected" becomes
                             // "home_rules_protected". Two files differing just in that character
                             // would clash.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

class CheckRefuses : public StandInFolder, public ::testing::WithParamInterface<BadDocument> {};

TEST_P(CheckRefuses, WithAMessageNamingTheProblem) {
    auto d = document(GetParam().shape, rules());
    GetParam().spoil(d);
    // A run has to refuse exactly what a check refuses, with the same status and message, before
    // it starts to serve.
    for (const char* mode : {"check", "run"}) {
        auto result = engine(program, mode, json::write(d));
        // The termination is dereferenced in the next line, so a run without one has to leave the
        // test first.
        ASSERT_TRUE(result.termination) << mode;
        EXPECT_EQ(*result.termination, (Termination{Termination::Reason::exit, 1})) << mode << ": " << result.output;
        EXPECT_NE(result.output.find(std::string("configuration refused: ") + GetParam().message), std::string::npos)
            << mode << ": " << result.output;
    }
}

// How a row's path comes about: TagTwice appends a second "personal" to the three outbounds of the
// proxy document, so the duplicate is found at outbounds[3]. LogicalRuleToMissingRuleSet erases
// rule set 1, "velmor-allow", which is named by the second part of the logical rule 6, hence
// route.rules[6].rules[1].rule_set.
INSTANTIATE_TEST_SUITE_P(
    SingBoxStandIn, CheckRefuses,
    ::testing::Values(
        BadDocument{"UnknownSection", Shape::proxy, [](Value& d) { d["tunnel"] = Value::object(); },
                    "document: unknown section \"tunnel\""},
        BadDocument{"NoInbounds", Shape::proxy, [](Value& d) { d.erase("inbounds"); }, "document: missing \"inbounds\""},
        BadDocument{"NoRoute", Shape::standby, [](Value& d) { d.erase("route"); }, "document: missing \"route\""},
        BadDocument{"OutboundsNotAList", Shape::proxy, [](Value& d) { d["outbounds"] = Value::object(); },
                    "outbounds: expected an array, found object"},
        BadDocument{"NoOutbound", Shape::proxy, [](Value& d) { d["outbounds"] = Value::array(); }, "outbounds: no outbound"},
        BadDocument{"DnsNotAnObject", Shape::wholeMac, [](Value& d) { d["dns"] = Value::array(); },
                    "dns: expected an object, found array"},
        BadDocument{"TagTwice", Shape::proxy, [](Value& d) { d["outbounds"].push_back(personal()); },
                    "outbounds[3].tag: tag \"personal\" used twice"},
        BadDocument{"NullFinal", Shape::proxy, [](Value& d) { d["route"]["final"] = nullptr; },
                    "route.final: null where a value is expected"},
        BadDocument{"RuleToMissingOutbound", Shape::proxy, [](Value& d) { d["route"]["rules"][1]["outbound"] = "direct"; },
                    "route.rules[1].outbound: no outbound \"direct\""},
        BadDocument{"FinalToMissingOutbound", Shape::wholeMac, [](Value& d) { d["route"]["final"] = "proxy"; },
                    "route.final: no outbound \"proxy\""},
        BadDocument{"RuleFromMissingInbound", Shape::proxy, [](Value& d) { d["route"]["rules"][0]["inbound"] = {"mac"}; },
                    "route.rules[0].inbound: no inbound \"mac\""},
        BadDocument{"LogicalRuleToMissingRuleSet", Shape::proxy,
                    [](Value& d) { d["route"]["rule_set"].erase(1); },
                    "route.rules[6].rules[1].rule_set: no rule set \"velmor-allow\""},
        BadDocument{"RuleSetFileMissing", Shape::proxy,
                    [](Value& d) { d["route"]["rule_set"][2]["path"] = "/nonexistent/private.srs"; },
                    "route.rule_set[2].path: no rule-set file \"/nonexistent/private.srs\""},
        BadDocument{"DnsRuleToMissingServer", Shape::wholeMac, [](Value& d) { d["dns"]["rules"][2]["server"] = "system"; },
                    "dns.rules[2].server: no DNS server \"system\""},
        BadDocument{"DnsFinalToMissingServer", Shape::standby, [](Value& d) { d["dns"]["final"] = "public"; },
                    "dns.final: no DNS server \"public\""},
        BadDocument{"ResolverMissing", Shape::standby, [](Value& d) { d["outbounds"][0]["domain_resolver"] = "system"; },
                    "outbounds[0].domain_resolver: no DNS server \"system\""},
        BadDocument{"DnsDetourToMissingOutbound", Shape::wholeMac,
                    [](Value& d) { d["dns"]["servers"][1]["detour"] = "proxy"; },
                    "dns.servers[1].detour: no outbound \"proxy\""},
        BadDocument{"DnsServerWithoutType", Shape::wholeMac,
                    [](Value& d) { d["dns"]["servers"][0] = {{"tag", "outside"}, {"address", "1.1.1.1"}}; },
                    "dns.servers[0]: missing \"type\""},
        BadDocument{"RouteRuleWithoutOutbound", Shape::proxy, [](Value& d) { d["route"]["rules"][1].erase("outbound"); },
                    "route.rules[1]: missing \"outbound\""},
        BadDocument{"RejectRuleWithOutbound", Shape::standby, [](Value& d) { d["route"]["rules"][0]["outbound"] = "velmor-direct"; },
                    "route.rules[0].outbound: a rule with action \"reject\" takes no outbound"},
        BadDocument{"UnknownAction", Shape::standby, [](Value& d) { d["route"]["rules"][0]["action"] = "drop"; },
                    "route.rules[0].action: unknown value \"drop\""},
        BadDocument{"UnknownRuleKey", Shape::proxy, [](Value& d) { d["route"]["rules"][1]["domian_suffix"] = {"corp"}; },
                    "route.rules[1]: unknown key \"domian_suffix\""},
        BadDocument{"EmptyConditionList", Shape::proxy, [](Value& d) { d["route"]["rules"][1]["domain_suffix"] = Value::array(); },
                    "route.rules[1].domain_suffix: empty list"},
        BadDocument{"BadPrefix", Shape::proxy, [](Value& d) { d["route"]["rules"][3]["ip_cidr"][0] = "192.168.77.0/33"; },
                    "route.rules[3].ip_cidr[0]: not an address or prefix: \"192.168.77.0/33\""},
        BadDocument{"BadSniffTimeout", Shape::proxy, [](Value& d) { d["route"]["rules"][4]["timeout"] = "1 second"; },
                    "route.rules[4].timeout: not a duration: \"1 second\""},
        BadDocument{"PortAsText", Shape::proxy, [](Value& d) { d["inbounds"][0]["listen_port"] = "8082"; },
                    "inbounds[0].listen_port: expected an integer, found string"},
        BadDocument{"PortOutOfRange", Shape::proxy, [](Value& d) { d["inbounds"][0]["listen_port"] = 70000; },
                    "inbounds[0].listen_port: 70000 is outside 1...65535"},
        BadDocument{"ListenOnAName", Shape::proxy, [](Value& d) { d["inbounds"][0]["listen"] = "localhost"; },
                    "inbounds[0].listen: not an IP address: \"localhost\""},
        BadDocument{"InboundNotServed", Shape::proxy, [](Value& d) { d["inbounds"][0]["type"] = "shadowsocks"; },
                    "inbounds[0].type: inbound type \"shadowsocks\" is not served here"},
        BadDocument{"TunWithoutAddress", Shape::standby, [](Value& d) { d["inbounds"][0].erase("address"); },
                    "inbounds[0]: missing \"address\""},
        BadDocument{"TunBadName", Shape::wholeMac, [](Value& d) { d["inbounds"][1]["interface_name"] = "utun/7"; },
                    "inbounds[1].interface_name: not an interface name: \"utun/7\""},
        BadDocument{"TwoTunInbounds", Shape::wholeMac,
                    [](Value& d) {
                        auto second = d["inbounds"][1];
                        // The copy gets a tag of its own, since otherwise the repeated tag "mac"
                        // would be a problem too. It lands at index 2, behind "local" and "mac",
                        // which is the place the message names.
                        second["tag"] = "mac2";
                        d["inbounds"].push_back(second);
                    },
                    "inbounds[2]: a second tun inbound"},
        BadDocument{"ServerWithoutPort", Shape::wholeMac, [](Value& d) { d["outbounds"][0].erase("server_port"); },
                    "outbounds[0]: missing \"server_port\""},
        BadDocument{"UnknownOutboundType", Shape::wholeMac, [](Value& d) { d["outbounds"][0]["type"] = "socks4"; },
                    "outbounds[0].type: unknown value \"socks4\""}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadText {
    const char* name;
    std::string text;
    const char* message;
};

class CheckRefusesText : public StandInFolder, public ::testing::WithParamInterface<BadText> {};

// Unlike the refused documents above, these rows do not pin the exit status, just that the check
// fails and says why.
TEST_P(CheckRefusesText, ThatIsNoDocument) {
    auto result = engine(program, "check", GetParam().text);
    EXPECT_FALSE(result.succeeded());
    EXPECT_NE(result.output.find(GetParam().message), std::string::npos) << result.output;
}

// TooLarge sends 9 << 20 = 9437184 spaces against the limit of 8 << 20 = 8388608 bytes. A shorter
// run of spaces would be "not JSON", so the message "larger than" shows that the size is what
// stopped it. TooDeep is well-formed JSON, 200 arrays inside one another, and is refused for its
// depth. Empty is run with no input set at all.
INSTANTIATE_TEST_SUITE_P(
    SingBoxStandIn, CheckRefusesText,
    ::testing::Values(BadText{"Empty", "", "document: not JSON"},
                      BadText{"Truncated", R"({"inbounds": [)", "document: not JSON"},
                      BadText{"TrailingData", R"({"inbounds": [], "outbounds": [], "route": {}} x)", "document: not JSON"},
                      BadText{"NotAnObject", "\"text\"", "document: expected an object, found string"},
                      BadText{"TooDeep", std::string(200, '[') + std::string(200, ']'), "document: not JSON"},
                      BadText{"TooLarge", std::string(9u << 20, ' '), "larger than"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadArguments {
    const char* name;
    std::vector<std::string> arguments;
};

class RefusesArguments : public StandInFolder, public ::testing::WithParamInterface<BadArguments> {};

TEST_P(RefusesArguments, WithUsageAndStatusTwo) {
    // The mode is left empty because the row's arguments replace the command line. None of the
    // rows gets any input, as the arguments are judged before a document is read.
    auto result = engine(program, "", "", GetParam().arguments);
    ASSERT_TRUE(result.termination);
    // Status 2 sets a wrong command line apart from a refused document, which ends with 1.
    EXPECT_EQ(*result.termination, (Termination{Termination::Reason::exit, 2}));
    EXPECT_NE(result.output.find("usage: sing-box check|run -c stdin"), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(SingBoxStandIn, RefusesArguments,
                         ::testing::Values(BadArguments{"ModeAlone", {"check"}},
                                           BadArguments{"UnknownMode", {"version", "-c", "stdin"}},
                                           BadArguments{"FileInsteadOfStdin", {"run", "-c", "/etc/config.json"}},
                                           BadArguments{"ExtraArgument", {"run", "-c", "stdin", "-D"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The control file, for check ----------------------------------------------------------------

TEST_F(StandInFolder, ControlFileFailsEveryCheck) {
    // Root is needed here for the control file, not for a namespace: written by another user, it
    // would not belong to root and would be ignored, and the check would succeed.
    REQUIRE_ROOT();
    control({.failCheck = true});
    auto result = engine(program, "check", proxy());
    ASSERT_TRUE(result.termination);
    EXPECT_EQ(*result.termination, (Termination{Termination::Reason::exit, 1}));
    EXPECT_NE(result.output.find("refused, as the control file asks"), std::string::npos) << result.output;
    // The program that is not beside the file is unaffected.
    EXPECT_TRUE(engine(testing::singBoxStandIn(), "check", proxy()).succeeded());
}

TEST_F(StandInFolder, ControlFileSlowsTheCheck) {
    REQUIRE_ROOT();
    control({.checkDelay = 1500ms});
    // Taken before the program starts, so the measured time covers the delay and the start-up.
    // Only a lower bound is tested, because a loaded machine may take longer without anything
    // being wrong.
    auto begun = std::chrono::steady_clock::now();
    auto result = engine(program, "check", proxy());
    EXPECT_TRUE(result.succeeded()) << result.output;
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 1500ms);
}

struct UntrustedControl {
    const char* name;
    std::function<void(const std::string& path)> spoil;
};

class IgnoresControlFile : public StandInFolder, public ::testing::WithParamInterface<UntrustedControl> {};

// The file asks for every check to fail, so a successful check proves that it was not obeyed. The
// warning is tested as well, to tell an ignored file from one that was never found.
TEST_P(IgnoresControlFile, ThatRootDoesNotSolelyOwn) {
    REQUIRE_ROOT();
    control({.failCheck = true});
    auto path = dir.file("sing-box.control");
    GetParam().spoil(path);
    auto result = engine(program, "check", proxy());
    EXPECT_TRUE(result.succeeded()) << result.output;
    EXPECT_NE(result.output.find("sing-box.control ignored"), std::string::npos) << result.output;
}

// Each row breaks one condition and leaves the rest in order. The modes 0646 and 0664 add a write
// bit for others or for the group while root stays the owner. Behind the link lies the untouched
// file of root's, so being a link is by itself enough to be ignored.
INSTANTIATE_TEST_SUITE_P(
    SingBoxStandIn, IgnoresControlFile,
    ::testing::Values(UntrustedControl{"WritableByOthers", [](const std::string& p) { ::chmod(p.c_str(), 0646); }},
                      UntrustedControl{"WritableByGroup", [](const std::string& p) { ::chmod(p.c_str(), 0664); }},
                      UntrustedControl{"OwnedByAnotherUser", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 0), 0); }},
                      UntrustedControl{"Link",
                                       [](const std::string& p) {
                                           std::filesystem::rename(p, p + ".real");
                                           std::filesystem::create_symlink(p + ".real", p);
                                       }},
                      UntrustedControl{"Folder",
                                       [](const std::string& p) {
                                           std::filesystem::remove(p);
                                           std::filesystem::create_directory(p);
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

struct DamagedControl {
    const char* name;
    std::string text;
    const char* message;
};

class RefusesDamagedControlFile : public StandInFolder, public ::testing::WithParamInterface<DamagedControl> {};

TEST_P(RefusesDamagedControlFile, InBothModes) {
    REQUIRE_ROOT();
    // Written as raw text, because controlText could not produce these mistakes. Root's ownership
    // and mode 0644 make the file one the program honours, so its damage is an error and not
    // merely a reason to ignore it.
    dir.write("sing-box.control", GetParam().text, 0644);
    for (const char* mode : {"check", "run"}) {
        auto result = engine(program, mode, proxy());
        ASSERT_TRUE(result.termination) << mode;
        EXPECT_EQ(*result.termination, (Termination{Termination::Reason::exit, 1})) << mode;
        EXPECT_NE(result.output.find(std::string("sing-box.control: ") + GetParam().message), std::string::npos)
            << mode << ": " << result.output;
    }
}

// The key "failcheck" differs from the real one just in its case: a misspelt setting is reported,
// where silence would let a test pass without the misbehaviour it asked for. LongDelay asks for
// 3600000 ms, one hour, which is beyond the permitted range.
INSTANTIATE_TEST_SUITE_P(
    SingBoxStandIn, RefusesDamagedControlFile,
    ::testing::Values(DamagedControl{"NotJson", "{failCheck: true}", "malformed JSON"},
                      DamagedControl{"UnknownKey", R"({"failcheck": true})", "unknown key \"failcheck\""},
                      DamagedControl{"WrongType", R"({"ignoreTerm": "yes"})", "expected a boolean"},
                      DamagedControl{"NegativeDelay", R"({"startDelayMs": -5})", "startDelayMs must lie within"},
                      DamagedControl{"LongDelay", R"({"exitAfterMs": 3600000})", "exitAfterMs must lie within"},
                      DamagedControl{"DestinationWithoutPort", R"({"destinations": {"far.invalid:443": "127.0.0.1"}})",
                                     "destinations map"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SingBoxStandInControl, TextRoundTrips) {
    // Every setting differs from its default, so one that is lost in writing or reading makes the
    // comparison fail. A field added to Control belongs in this list too.
    SingBoxControl all{.failCheck = true, .checkDelay = 4000ms, .startDelay = 3000ms, .exitAfter = 1500ms, .ignoreTerm = true,
                       .destinations = {{"rules.far.invalid:443", "127.0.0.1:40123"}}};
    EXPECT_EQ(standin::parseControl(standin::controlText(all)), all);
    EXPECT_EQ(standin::controlText({}), "{}");
    EXPECT_EQ(standin::parseControl("{}"), SingBoxControl{});
    // Zero is a setting of its own, "end at once", and must not be confused with an absent key,
    // which leaves `exitAfter` empty and the run unlimited.
    EXPECT_EQ(standin::parseControl(R"({"exitAfterMs": 0})").exitAfter, 0ms);
}

// --- run ---------------------------------------------------------------------------------------

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    // The source is left with -1 and closes nothing, so a descriptor has one owner at a time.
    // Declaring the moves also rules out copying, which would close the same number twice.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    int get() const { return fd_; }
    // May be called again at no cost: -1 marks an empty holder, and the number is forgotten once
    // closed, so a descriptor later reused under that number is not hit.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A colon decides for IPv6. The address has to be numeric, since names are not resolved here, and
// for IPv6 it comes without brackets. `size` receives the length of the structure actually filled
// in, which bind and connect expect in place of the size of the whole storage.
sockaddr_storage socketAddress(const std::string& address, int port, socklen_t& size) {
    sockaddr_storage storage{};
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        size = sizeof *a;
    }
    return storage;
}

// A blocking client connection; every wait ends after 5 seconds.
class Client {
public:
    explicit Client(Fd fd) : fd_(std::move(fd)) {}
    bool connected() const { return fd_.get() >= 0; }

    void send(const std::string& data) {
        std::size_t done = 0;
        // The kernel may take just part of the data in one call, so the loop goes on from where
        // the last one stopped.
        while (done < data.size()) {
            // MSG_NOSIGNAL turns a connection closed by the peer into an error that the assertion
            // reports; SIGPIPE would end the whole test program.
            auto n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<std::size_t>(n);
        }
    }
    // Sends the end of the input while this side can still read, the half close that RunCarries
    // expects the proxy to pass on.
    void shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

    // Up to `count` bytes, fewer when the peer closes first or nothing comes for `patience`.
    std::string receive(std::size_t count, std::chrono::milliseconds patience = 5000ms) {
        std::string data;
        while (data.size() < count) {
            pollfd p{fd_.get(), POLLIN, 0};
            // The patience applies to each wait anew and not to the whole call, so a peer that
            // keeps sending small pieces can hold it longer.
            if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) break;
            char buffer[65536];
            // Never asks for more than is still missing. What follows the requested bytes stays in
            // the socket, so a handshake answer can be read without swallowing the data behind it.
            auto n = ::recv(fd_.get(), buffer, std::min(sizeof buffer, count - data.size()), 0);
            if (n <= 0) {
                // Set on the end of the stream and on errors, but not when the wait runs out,
                // which leaves the loop above. Tests use this to tell a dropped client from a
                // silent one.
                closed_ = true;
                break;
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
        return data;
    }
    // Reads until the peer closes or goes quiet, with a ceiling of 1 << 24 = 16777216 bytes that
    // the tests stay far below.
    std::string receiveAll() { return receive(std::size_t(1) << 24); }
    // The peer closed (or reset) the connection, rather than the wait running out.
    bool closed() const { return closed_; }
    std::string receiveHead() {
        std::string data;
        while (data.find("\r\n\r\n") == std::string::npos && data.size() < 65536) {
            // One byte at a time, so that reading stops exactly behind the blank line and the
            // tunnelled bytes after it are left for the next receive. An empty result means closed
            // or silent, and the partial head is returned for the assertion to show.
            auto more = receive(1);
            if (more.empty()) break;
            data += more;
        }
        return data;
    }

private:
    Fd fd_;
    bool closed_ = false;
};

// Connects from inside the namespace; not connected when the connection fails.
Client connectInside(const NetNamespace& ns, const std::string& address, int port) {
    // A socket belongs to the network namespace in which it was created and keeps to it, so the
    // returned connection can be used by the test outside `within`.
    return Client(ns.within([&] {
        socklen_t size = 0;
        auto to = socketAddress(address, port, size);
        Fd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), size) != 0) return Fd();
        return fd;
    }));
}

// Makes a real connection and drops it at once without sending anything; the proxy must put up
// with such clients while tests poll it.
bool accepts(const NetNamespace& ns, int port) { return connectInside(ns, "127.0.0.1", port).connected(); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(25ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts. It also means that the condition is tried at least once, even with a limit of zero.
    return condition();
}

// The test's target inside the namespace, on 127.0.0.1 and ::1: reads until the end of the input,
// then answers with all it read and closes, so a reply proves that the half close came through.
class EchoServer {
public:
    explicit EchoServer(const NetNamespace& ns) {
        ns.within([&] {
            // Both sockets listen before the constructor returns, so a test can connect straight
            // away. This order also gives the two listener places that serve() reads.
            listeners_.push_back(listen("127.0.0.1"));
            listeners_.push_back(listen("::1"));
        });
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        wakeRead_ = Fd(p[0]);
        wakeWrite_ = Fd(p[1]);
        // Started last, because the thread uses the listeners and the pipe from its first step.
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        // The byte in the pipe wakes the poll in serve(), which then returns. The join has to
        // finish before the descriptors are closed, and destroying a thread that was not joined
        // would end the program.
        char byte = 0;
        (void)!::write(wakeWrite_.get(), &byte, 1);
        thread_.join();
    }

private:
    static Fd listen(const std::string& address) {
        socklen_t size = 0;
        auto at = socketAddress(address, echoPort, size);
        Fd fd(::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Keeps this socket to IPv6, beside the IPv4 listener on the same port number.
        if (at.ss_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd.get(), 16) != 0)
            throw std::runtime_error("echo server on " + address + ": " + std::strerror(errno));
        return fd;
    }

    void serve() {
        for (;;) {
            // Built afresh in each round, so the result fields start at zero and an interrupted
            // poll is not mistaken for a wake-up or a new client.
            pollfd fds[3] = {{wakeRead_.get(), POLLIN, 0}, {listeners_[0].get(), POLLIN, 0}, {listeners_[1].get(), POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            for (int i = 1; i < 3; ++i)
                if (fds[i].revents & POLLIN) {
                    // Clients are served one after another, each to its end, before the next is
                    // accepted. A failed accept gives an unconnected Client and is passed over.
                    Client peer(Fd(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC)));
                    if (!peer.connected()) continue;
                    auto data = peer.receive(std::size_t(1) << 20);
                    // A client that closes without sending gets no answer. The limit of 1 << 20
                    // bytes above leaves ample room for the 40000 bytes of RunCarries.
                    if (!data.empty()) peer.send(data);
                }
        }
    }

    std::vector<Fd> listeners_;
    Fd wakeRead_, wakeWrite_;
    std::thread thread_;
};

// One "run" inside the namespace, fed its document as the service feeds it, its output in a log.
class Instance {
public:
    Instance(const NetNamespace& ns, const std::string& program, const std::string& document, const std::string& log)
        : logPath_(log) {
        // Output and errors go into this one file, so log() can show whatever the program said,
        // also after it has ended.
        Fd logFile(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        int p[2];
        if (logFile.get() < 0 || ::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("log or pipe");
        // Both ends are close-on-exec. If the child kept a copy of the write end, it would hold
        // its own input open and never see the end of the document.
        Fd readEnd(p[0]), writeEnd(p[1]);
        ChildLaunch launch;
        launch.executable = program;
        launch.arguments = {"run", "-c", "stdin"};
        launch.environment = enginePath;
        launch.input = ChildStream::descriptor(readEnd.get());
        launch.output = ChildStream::descriptor(logFile.get());
        launch.error = ChildStream::descriptor(logFile.get());
        // Started inside the namespace, so the listeners and the device of the program come into
        // being there and not on the machine running the tests.
        child_ = ns.within([&] { return std::make_unique<ChildProcess>(launch); });
        readEnd.reset();
        // Writes the document in as many pieces as the pipe takes. The write end closes when the
        // constructor returns, and that end of input tells the program the document is complete.
        std::size_t done = 0;
        while (done < document.size()) {
            auto n = ::write(writeEnd.get(), document.data() + done, document.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    // Keeps a program from outliving a test that failed halfway or never meant to end it.
    ~Instance() { child_->stop(); }

    ChildProcess& child() { return *child_; }
    std::string log() const { return readFileIfPresent(logPath_, 1 << 20).value_or(""); }

private:
    std::string logPath_;
    std::unique_ptr<ChildProcess> child_;
};

struct DeviceState {
    bool exists = false;
    bool up = false;
    std::vector<std::string> addresses;  // "address/length"
};

DeviceState device(const NetNamespace& ns, const std::string& name) {
    DeviceState state;
    auto shown = ns.run({platform().ip, "-j", "address", "show", "dev", name});
    // A failing command is read as "no such device", the answer that tests for a removed device
    // wait for.
    if (shown.status != 0) return state;
    auto list = json::parse(shown.output);
    if (!list.is_array() || list.empty()) return state;
    state.exists = true;
    for (const auto& flag : list[0].value("flags", Value::array())) state.up = state.up || flag == "UP";
    for (const auto& a : list[0].value("addr_info", Value::array()))
        state.addresses.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
    return state;
}

// Asks that both addresses are present and allows others, because the kernel may add a link-local
// address of its own to a device.
MATCHER(HasTunnelAddresses, "carries 198.18.42.1/30 and fdfe:dead:beef:42::1/126") {
    return std::find(arg.begin(), arg.end(), "198.18.42.1/30") != arg.end() &&
           std::find(arg.begin(), arg.end(), "fdfe:dead:beef:42::1/126") != arg.end();
}

class RunningStandIn : public StandInFolder {
protected:
    void SetUp() override {
        // Comes before anything is made. A skip in SetUp keeps the test body from running, so the
        // tests of this fixture need no check of their own, and TearDown then finds two empty
        // pointers.
        REQUIRE_ROOT();
        StandInFolder::SetUp();
        ns = std::make_unique<NetNamespace>("singbox");
    }
    void TearDown() override {
        // The program goes before the namespace it runs in. Members would be destroyed in this
        // order as well, but here it is fixed explicitly and ahead of the folder with the log and
        // the program.
        instance.reset();
        ns.reset();
    }
    void start(const Value& document) {
        // Returns as soon as the document is written, without waiting for the program to open
        // anything. Tests with a control file write it before this call.
        instance = std::make_unique<Instance>(*ns, program, json::write(document), dir.file("engine.log"));
    }
    // Starts the document and waits until its proxy port accepts.
    void startServing(const Value& document) {
        start(document);
        // Needs a document with a mixed inbound; with standbyDocument the wait would run out. A
        // failure here ends this helper and not the calling test, and puts the program's log into
        // the message.
        ASSERT_TRUE(eventually([&] { return accepts(*ns, proxyPort); })) << instance->log();
    }
    Termination ended(std::chrono::milliseconds within = 5000ms) {
        EXPECT_TRUE(instance->child().finished(within)) << instance->log();
        return instance->child().termination().value_or(Termination{Termination::Reason::uncaughtSignal, 0});
    }

    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<Instance> instance;
};

// Builds binary text from numbers, zeros included; a string literal turned into std::string would
// stop at the first zero byte.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int v : values) text.push_back(static_cast<char>(v));
    return text;
}

std::string socksRequest(int command, const std::string& host, int port) {
    std::string request = bytes({5, command, 0});
    std::array<unsigned char, 16> address{};
    if (::inet_pton(AF_INET, host.c_str(), address.data()) == 1) {
        request += bytes({1}) + std::string(reinterpret_cast<char*>(address.data()), 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), address.data()) == 1) {
        request += bytes({4}) + std::string(reinterpret_cast<char*>(address.data()), 16);
    } else {
        // What is no numeric address goes out as a name behind a single length byte, so it can
        // have at most 255 characters. "nosuch.invalid" is sent with the length 14.
        request += bytes({3, static_cast<int>(host.size())}) + host;
    }
    return request + bytes({port >> 8, port & 0xff});
}

std::string connectRequest(const std::string& authority) {
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

struct ProxyRoute {
    const char* name;
    bool socks;
    std::string target;  // host for SOCKS, authority for HTTP
    bool early = false;  // the payload goes out with the request, before the answer
    bool redirected = false;  // the control file sends the target to the echo server
};

class RunCarries : public RunningStandIn, public ::testing::WithParamInterface<ProxyRoute> {};

TEST_P(RunCarries, BothWaysToTheTargetAndPassesTheHalfClose) {
    EchoServer echo(*ns);
    const auto& route = GetParam();
    if (route.redirected) {
        // The control file wants "host:port". A SOCKS target is the host alone, while an HTTP
        // target carries its port, which is cut off at the last colon: "rules.far.invalid:7000"
        // gives "rules.far.invalid".
        auto host = route.socks ? route.target : route.target.substr(0, route.target.rfind(':'));
        // Has to be in place before the program starts in the next step. The name itself cannot be
        // resolved, so an echo is proof that the mapping was used.
        control({.destinations = {{host + ":" + std::to_string(echoPort), "127.0.0.1:" + std::to_string(echoPort)}}});
    }
    startServing(proxyDocument(proxyPort, rules()));
    auto client = connectInside(*ns, "127.0.0.1", proxyPort);
    ASSERT_TRUE(client.connected());
    std::string payload;
    // Counting numbers, "0,1,2,...", make lost, doubled or reordered pieces visible in the
    // comparison, which a repeated character would not.
    for (int i = 0; payload.size() < 40000; ++i) payload += std::to_string(i) + ",";

    if (route.socks) {
        client.send(bytes({5, 1, 0}));
        // The answer to the greeting has to be read before the request is sent here; RunRefuses
        // sends both in one piece to cover the other order.
        ASSERT_EQ(client.receive(2), bytes({5, 0}));
        client.send(socksRequest(1, route.target, echoPort));
        auto head = client.receive(4);
        ASSERT_EQ(head.substr(0, 3), bytes({5, 0, 0})) << instance->log();
        // The fourth byte is the address type: 4 means 16 address bytes and 2 for the port, 18 in
        // all, otherwise 4 and 2 make 6. Left unread, they would show up in front of the payload
        // below.
        client.receive(head[3] == 4 ? 18 : 6);  // the bound address
    } else {
        // With `early` the payload directly follows the head, so the proxy may read both together
        // and must forward what it took beyond the blank line.
        client.send(connectRequest(route.target) + (route.early ? payload : ""));
        auto head = client.receiveHead();
        ASSERT_EQ(head, "HTTP/1.1 200 Connection established\r\n\r\n") << instance->log();
    }
    if (!route.early) client.send(payload);
    // The echo server answers after the end of its input, so the reply below depends on the proxy
    // passing this half close to the target while keeping the way back open.
    client.shutdownWrite();
    EXPECT_EQ(client.receiveAll(), payload);
}

INSTANTIATE_TEST_SUITE_P(SingBoxStandIn, RunCarries,
                         ::testing::Values(ProxyRoute{"SocksIPv4", true, "127.0.0.1"},
                                           ProxyRoute{"SocksIPv6", true, "::1"},
                                           ProxyRoute{"SocksName", true, "localhost"},
                                           ProxyRoute{"HttpIPv4", false, "127.0.0.1:7000"},
                                           ProxyRoute{"HttpIPv6", false, "[::1]:7000"},
                                           ProxyRoute{"HttpName", false, "localhost:7000"},
                                           ProxyRoute{"HttpEarlyData", false, "127.0.0.1:7000", true},
                                           ProxyRoute{"SocksFarName", true, "rules.far.invalid", false, true},
                                           ProxyRoute{"HttpFarName", false, "rules.far.invalid:7000", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ProbeProxy {
    const char* name;
    const char* scheme;
};

class RunServesTheProbe : public RunningStandIn, public ::testing::WithParamInterface<ProbeProxy> {};

TEST_P(RunServesTheProbe, OfAnHttpsServerThroughItsPort) {
    // Made inside the namespace so that its listening socket lies where the proxy can reach it.
    auto server = ns->within([] {
        return std::make_unique<testing::HttpsServer>([](const testing::HttpRequestSeen& request) {
            return testing::HttpReply(request.target == "/generate_204" ? 204 : 404);
        });
    });
    startServing(wholeMacDocument(proxyPort, "utun7"));
    // "-q" has to come first for curl to skip the user's configuration file. The empty "--noproxy"
    // keeps an exception for local addresses in the environment from sending the request past the
    // proxy, which would make the test pass without it.
    auto probe = ns->run({platform().curl, "-q", "--silent", "--max-time", "6", "--output", "/dev/null", "--write-out",
                          "%{http_code} %{time_appconnect}", "--proxy",
                          std::string(GetParam().scheme) + "://127.0.0.1:" + std::to_string(proxyPort), "--noproxy", "",
                          "--cacert", server->caFile(), server->url("/generate_204")});
    EXPECT_EQ(probe.status, 0) << probe.errors;
    EXPECT_TRUE(probe.output.starts_with("204 ")) << probe.output;
    // Exactly one request arrived, so the status really came from this server and was not the
    // result of a retry.
    EXPECT_EQ(server->requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(SingBoxStandIn, RunServesTheProbe,
                         ::testing::Values(ProbeProxy{"Socks", "socks5h"}, ProbeProxy{"HttpConnect", "http"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadClient {
    const char* name;
    std::string request;
    std::string answer;  // what the answer begins with; empty: the connection is just closed
};

class RunRefuses : public RunningStandIn, public ::testing::WithParamInterface<BadClient> {};

TEST_P(RunRefuses, ABadRequestAndServesTheNext) {
    EchoServer echo(*ns);
    startServing(proxyDocument(proxyPort, rules()));
    {
        auto client = connectInside(*ns, "127.0.0.1", proxyPort);
        ASSERT_TRUE(client.connected());
        client.send(GetParam().request);
        // Waits for the proxy to close. Should it keep the connection open, the wait runs out and
        // closed() stays false, which the next line catches.
        auto answer = client.receiveAll();
        EXPECT_TRUE(client.closed());
        EXPECT_EQ(answer.substr(0, GetParam().answer.size()), GetParam().answer);
        // An empty expected prefix would match whatever came back, so silence has to be tested
        // separately.
        if (GetParam().answer.empty()) {
            EXPECT_EQ(answer, "");
        }
    }
    auto client = connectInside(*ns, "127.0.0.1", proxyPort);
    // The second client sends greeting and request together. The five bytes read back are the
    // method answer 5, 0 and the start of the granted request 5, 0, 0.
    client.send(bytes({5, 1, 0}) + socksRequest(1, "127.0.0.1", echoPort));
    EXPECT_EQ(client.receive(5), bytes({5, 0, 5, 0, 0}));
    EXPECT_TRUE(instance->child().running());
}

const std::string greeting = bytes({5, 1, 0});

// Pads one header line so that the text has exactly `size` bytes: the start is 36 bytes long, so
// 8192 takes 8156 letters. `size` must not be below 36, where the subtraction would wrap around.
std::string headWithoutEnd(std::size_t size) {
    std::string head = "CONNECT 127.0.0.1:7000 HTTP/1.1\r\nX: ";
    return head + std::string(size - head.size(), 'a');
}

// The SOCKS answers start with 5, 0 for the accepted greeting, followed by version 5 and the reply
// code: 7 command not supported, 5 connection refused, 4 host unreachable, 8 address type not
// supported. The 0xff in the first row means that no offered method is acceptable. Input that is
// neither SOCKS5 nor HTTP gets no answer at all.
INSTANTIATE_TEST_SUITE_P(
    SingBoxStandIn, RunRefuses,
    ::testing::Values(
        BadClient{"SocksWithoutPlainMethod", bytes({5, 1, 2}), bytes({5, 0xff})},
        BadClient{"SocksBind", greeting + socksRequest(2, "127.0.0.1", echoPort), bytes({5, 0, 5, 7})},
        BadClient{"SocksTargetRefuses", greeting + socksRequest(1, "127.0.0.1", closedPort), bytes({5, 0, 5, 5})},
        BadClient{"SocksUnknownName", greeting + socksRequest(1, "nosuch.invalid", echoPort), bytes({5, 0, 5, 4})},
        BadClient{"SocksUnknownAddressType", greeting + bytes({5, 1, 0, 9, 1, 2, 3, 4, 0, 80}), bytes({5, 0, 5, 8})},
        BadClient{"SocksVersion4", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), ""},
        BadClient{"TlsHello", bytes({0x16, 3, 1, 0, 0x2f, 1, 0, 0, 0x2b, 3, 3}) + std::string(43, '\x5a'), ""},
        BadClient{"HttpGet", "GET http://127.0.0.1:7000/ HTTP/1.1\r\nHost: 127.0.0.1:7000\r\n\r\n", "HTTP/1.1 501 "},
        BadClient{"HttpTargetRefuses", connectRequest("127.0.0.1:7001"), "HTTP/1.1 502 "},
        BadClient{"HttpWithoutPort", connectRequest("localhost"), "HTTP/1.1 400 "},
        BadClient{"HttpPortOutOfRange", connectRequest("127.0.0.1:99999"), "HTTP/1.1 400 "},
        BadClient{"HttpOtherProtocol", "CONNECT 127.0.0.1:7000 SPDY/3\r\n\r\n", "HTTP/1.1 400 "},
        // Exactly as much as the head may hold, without its end.
        BadClient{"HttpHeadTooLong", headWithoutEnd(8192), "HTTP/1.1 431 "}),
    [](const auto& info) { return std::string(info.param.name); });

struct TunDocument {
    const char* name;
    std::function<Value()> build;
    // The name to look for in the namespace. A new namespace has no such device yet, so when the
    // kernel picks the number it becomes utun0.
    const char* device;
    bool listens;
};

class RunMakesTheDevice : public RunningStandIn, public ::testing::WithParamInterface<TunDocument> {};

TEST_P(RunMakesTheDevice, WithItsAddressesAndRemovesItOnTerm) {
    const std::string name = GetParam().device;
    start(GetParam().build());
    ASSERT_TRUE(eventually([&] { return device(*ns, name).up; })) << instance->log();
    EXPECT_THAT(device(*ns, name).addresses, HasTunnelAddresses());
    EXPECT_EQ(ns->within([] { return SystemNetwork::ownInterface(); }), name);
    // Asked once, without waiting: by the time the device is up, the port has to accept already.
    // For the standby document it must not accept at all.
    EXPECT_EQ(accepts(*ns, proxyPort), GetParam().listens);

    // The signal is sent directly so that the program's own way of ending is seen: status 0, not
    // death by the signal.
    ASSERT_EQ(::kill(instance->child().pid(), SIGTERM), 0);
    EXPECT_EQ(ended(), (Termination{Termination::Reason::exit, 0})) << instance->log();
    EXPECT_FALSE(device(*ns, name).exists);
    EXPECT_FALSE(accepts(*ns, proxyPort));
}

INSTANTIATE_TEST_SUITE_P(
    SingBoxStandIn, RunMakesTheDevice,
    ::testing::Values(TunDocument{"WholeMac", [] { return wholeMacDocument(proxyPort, "utun7"); }, "utun7", true},
                      TunDocument{"WholeMacKernelNamed", [] { return wholeMacDocument(proxyPort, std::nullopt); }, "utun0", true},
                      TunDocument{"Standby", [] { return standbyDocument("utun12"); }, "utun12", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunningStandIn, EndsOnTermWithConnectionsOpenAndClosesThem) {
    EchoServer echo(*ns);
    startServing(proxyDocument(proxyPort, rules()));
    auto relayed = connectInside(*ns, "127.0.0.1", proxyPort);
    relayed.send(greeting + socksRequest(1, "127.0.0.1", echoPort));
    // Twelve bytes are the 2 of the method answer and the 10 of the reply with an IPv4 address.
    // Reading them completely leaves nothing over, so the later receiveAll can expect an empty
    // text.
    ASSERT_EQ(relayed.receive(12).substr(0, 6), bytes({5, 0, 5, 0, 0, 1}));
    auto halfway = connectInside(*ns, "127.0.0.1", proxyPort);
    // Stays between greeting and request, so the test covers a connection still in its handshake
    // beside one that is already relaying.
    halfway.send(greeting);
    ASSERT_EQ(halfway.receive(2), bytes({5, 0}));

    ASSERT_EQ(::kill(instance->child().pid(), SIGTERM), 0);
    EXPECT_EQ(ended(), (Termination{Termination::Reason::exit, 0}));
    EXPECT_EQ(halfway.receiveAll(), "");
    // An empty text alone could also mean that 5 seconds passed in silence; closed() shows that
    // the connection was really ended.
    EXPECT_TRUE(halfway.closed());
    EXPECT_EQ(relayed.receiveAll(), "");
    EXPECT_TRUE(relayed.closed());
    EXPECT_FALSE(accepts(*ns, proxyPort));
}

TEST_F(RunningStandIn, DropsAClientThatStallsInItsHandshake) {
    startServing(proxyDocument(proxyPort, rules()));
    auto stalled = connectInside(*ns, "127.0.0.1", proxyPort);
    // A greeting that announces one method and leaves it out, so the proxy keeps waiting for a
    // third byte.
    stalled.send(bytes({5, 1}));
    auto begun = std::chrono::steady_clock::now();
    // The patience of 15 seconds lies above the proxy's limit of 10. The lower bound of 9 below
    // leaves a margin, because the proxy's clock started before `begun` was taken.
    EXPECT_EQ(stalled.receive(1, 15000ms), "");
    EXPECT_TRUE(stalled.closed());
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 9s);
    EXPECT_TRUE(instance->child().running());
}

TEST_F(RunningStandIn, FailsWhenItsPortIsTaken) {
    // Holds the port until the end of the test. The listener accepts connections itself, so
    // startServing would take it for the proxy; the test uses start() and watches for the end
    // instead.
    auto taken = ns->within([] {
        socklen_t size = 0;
        auto at = socketAddress("127.0.0.1", proxyPort, size);
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd.get(), 4) != 0) return Fd();
        return fd;
    });
    ASSERT_GE(taken.get(), 0);
    start(wholeMacDocument(proxyPort, "utun7"));
    EXPECT_EQ(ended(), (Termination{Termination::Reason::exit, 1}));
    EXPECT_NE(instance->log().find("listen on 127.0.0.1:8082"), std::string::npos) << instance->log();
    // A start that fails at the port must not leave a device behind.
    EXPECT_FALSE(device(*ns, "utun7").exists);
}

TEST_F(RunningStandIn, NeverTakesOverAnExistingDevice) {
    ns->addTun("utun7");
    start(wholeMacDocument(proxyPort, "utun7"));
    EXPECT_EQ(ended(), (Termination{Termination::Reason::exit, 1}));
    EXPECT_NE(instance->log().find("create the tun device utun7"), std::string::npos) << instance->log();
    auto kept = device(*ns, "utun7");
    EXPECT_TRUE(kept.exists);
    // The addresses would be there had the program attached to the device and set it up, so their
    // absence shows that it was left alone.
    EXPECT_TRUE(kept.addresses.empty());
}

// --- The control file, for run ------------------------------------------------------------------

TEST_F(RunningStandIn, ControlFileEndsTheRunAfterAWhile) {
    control({.exitAfter = 1000ms});
    start(wholeMacDocument(proxyPort, "utun7"));
    // The device has to be noticed within the second that the run lasts; the checks every 25 ms
    // leave room for that.
    ASSERT_TRUE(eventually([&] { return device(*ns, "utun7").up; })) << instance->log();
    // Status 1 tells this end from the one after SIGTERM, which has status 0.
    EXPECT_EQ(ended(10000ms), (Termination{Termination::Reason::exit, 1}));
    EXPECT_NE(instance->log().find("ending by itself, as the control file asks"), std::string::npos);
    EXPECT_FALSE(device(*ns, "utun7").exists);
}

TEST_F(RunningStandIn, ControlFileMakesTheRunIgnoreTerm) {
    control({.ignoreTerm = true});
    start(wholeMacDocument(proxyPort, "utun7"));
    // Waits for both the port and the device, so that the signal meets a fully started program and
    // not one that is still setting up.
    ASSERT_TRUE(eventually([&] { return accepts(*ns, proxyPort) && device(*ns, "utun7").up; })) << instance->log();
    ASSERT_EQ(::kill(instance->child().pid(), SIGTERM), 0);
    EXPECT_FALSE(instance->child().finished(1000ms));
    EXPECT_TRUE(accepts(*ns, proxyPort));
    // With SIGTERM ignored, stop() has to resort to SIGKILL, and the termination compared next
    // shows that it did.
    EXPECT_TRUE(instance->child().stop());
    EXPECT_EQ(instance->child().termination(), (Termination{Termination::Reason::uncaughtSignal, SIGKILL}));
    // The killed program had no chance to tidy up; the device goes because the kernel removes it
    // once its last descriptor is closed.
    EXPECT_FALSE(device(*ns, "utun7").exists);
}

TEST_F(RunningStandIn, ControlFileSlowsTheStart) {
    control({.startDelay = 2000ms});
    start(wholeMacDocument(proxyPort, "utun7"));
    // Well inside the delay of 2 seconds, so the program must be alive with neither port nor
    // device. The wait at the end has 5 seconds for the remaining 1.5.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(instance->child().running());
    EXPECT_FALSE(accepts(*ns, proxyPort));
    EXPECT_FALSE(device(*ns, "utun7").exists);
    EXPECT_TRUE(eventually([&] { return accepts(*ns, proxyPort) && device(*ns, "utun7").up; })) << instance->log();
}

}  // namespace
}  // namespace velmor
