// The sing-box stand-in as the service runs it: "check" and "run" with the document on standard
// input and only PATH in the environment, a copy of it in a folder of the test's own beside its
// control file, and "run" inside network namespaces the tests make.

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LinuxPlatform/Platform.h"
#include "Network/SystemNetwork.h"
#include "Process/ChildProcess.h"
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

#define REQUIRE_ROOT() \
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root for network namespaces and tun devices"

const std::vector<std::string> enginePath = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin"};
constexpr int proxyPort = 8082;
constexpr int echoPort = 7000;
constexpr int closedPort = 7001;

// --- The documents the service builds ----------------------------------------------------------

Value mixedInbound(int port) {
    return {{"type", "mixed"}, {"tag", "local"}, {"listen", "127.0.0.1"}, {"listen_port", port}, {"set_system_proxy", false}};
}

Value tunInbound(const std::optional<std::string>& device) {
    Value tun = {{"type", "tun"},
                 {"tag", "mac"},
                 {"address", {"198.18.42.1/30", "fdfe:dead:beef:42::1/126"}},
                 {"auto_route", true},
                 {"stack", "mixed"},
                 {"mtu", 1400},
                 {"dns_mode", "native"},
                 {"route_exclude_address", {"192.168.77.0/24"}}};
    if (device) tun["interface_name"] = *device;
    return tun;
}

Value personal() {
    return {{"type", "vless"},
            {"tag", "personal"},
            {"server", "203.0.113.5"},
            {"server_port", 443},
            {"uuid", "3f1c2a9e-6b1d-4c55-9a51-2f64b7c1d0e8"},
            {"tls", {{"enabled", true}, {"server_name", "cdn.example.com"}}}};
}

const Value internalNames = {"local", "localhost", "home.arpa", "in-addr.arpa", "ip6.arpa"};
const Value singleLabel = {"^[^.]+[.]?$"};

Value rulesServerRule() {
    return {{"inbound", {"local"}}, {"domain", {"rules.velmor.invalid"}}, {"port", 443}, {"network", "tcp"}, {"outbound", "personal"}};
}

Value sniff() { return {{"action", "sniff"}, {"sniffer", {"http", "tls", "quic"}}, {"timeout", "1s"}}; }

Value ruleSet(const std::string& name, const std::string& path) {
    return {{"type", "local"}, {"tag", "velmor-" + name}, {"format", "binary"}, {"path", path}};
}

// Proxy only, with traffic rules: a rule set, the logical ads rule and a direct exit.
Value proxyDocument(int port, const std::string& rulesFolder) {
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
    tun["route_exclude_address"] = Value::array();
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
    ToolRequest request;
    request.path = program;
    request.arguments = arguments.empty() ? std::vector<std::string>{mode, "-c", "stdin"} : arguments;
    // No input closes it at once: a program that refuses its arguments never reads it.
    if (!input.empty()) request.input = input;
    request.environment = enginePath;
    request.deadline = 20s;
    return runTool(request);
}

// A copy of the program in a folder of the test's own, with rule-set files for the documents.
class StandInFolder : public ::testing::Test {
protected:
    void SetUp() override {
        program = testing::placeSingBox(dir.path());
        std::filesystem::create_directory(dir.path() / "rules");
        for (const char* name : {"ads", "allow", "private"}) dir.write(std::string("rules/") + name + ".srs", "SRS\x01");
    }
    std::string rules() const { return dir.file("rules"); }
    std::string proxy() const { return json::write(proxyDocument(proxyPort, rules())); }
    void control(const SingBoxControl& c, unsigned mode = 0644) { testing::writeSingBoxControl(dir.path(), c, mode); }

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
    return {};
}

// Table rows print as their names.
template <class Row>
    requires requires(const Row& row) { row.name; }
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

struct GoodDocument {
    const char* name;
    std::function<Value(const std::string& rulesFolder)> build;
};

class CheckAccepts : public StandInFolder, public ::testing::WithParamInterface<GoodDocument> {};

TEST_P(CheckAccepts, TheDocumentsTheServiceBuilds) {
    auto result = engine(program, "check", json::write(GetParam().build(rules())));
    EXPECT_TRUE(result.succeeded()) << result.output;
    EXPECT_EQ(result.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    SingBoxStandIn, CheckAccepts,
    ::testing::Values(
        GoodDocument{"ProxyWithRules", [](const std::string& r) { return proxyDocument(proxyPort, r); }},
        GoodDocument{"ProxyWithoutRules",
                     [](const std::string& r) {
                         auto d = proxyDocument(proxyPort, r);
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
                         d["outbounds"].erase(1);
                         d["inbounds"][1]["dns_mode"] = "disabled";
                         d["route"]["rules"] = Value::array({rulesServerRule()});
                         return d;
                     }},
        GoodDocument{"Standby", [](const std::string&) { return standbyDocument("utun7"); }},
        GoodDocument{"SingleValuesForLists",
                     [](const std::string& r) {
                         auto d = proxyDocument(proxyPort, r);
                         d["route"]["rules"][0]["inbound"] = "local";
                         d["route"]["rules"][0]["domain"] = "rules.velmor.invalid";
                         return d;
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadDocument {
    const char* name;
    Shape shape;
    std::function<void(Value&)> spoil;
    const char* message;
};

class CheckRefuses : public StandInFolder, public ::testing::WithParamInterface<BadDocument> {};

TEST_P(CheckRefuses, WithAMessageNamingTheProblem) {
    auto d = document(GetParam().shape, rules());
    GetParam().spoil(d);
    for (const char* mode : {"check", "run"}) {
        auto result = engine(program, mode, json::write(d));
        ASSERT_TRUE(result.termination) << mode;
        EXPECT_EQ(*result.termination, (Termination{Termination::Reason::exit, 1})) << mode << ": " << result.output;
        EXPECT_NE(result.output.find(std::string("configuration refused: ") + GetParam().message), std::string::npos)
            << mode << ": " << result.output;
    }
}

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
                    "route.rules[3].ip_cidr[0]: not an address prefix: \"192.168.77.0/33\""},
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

TEST_P(CheckRefusesText, ThatIsNoDocument) {
    auto result = engine(program, "check", GetParam().text);
    EXPECT_FALSE(result.succeeded());
    EXPECT_NE(result.output.find(GetParam().message), std::string::npos) << result.output;
}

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
    auto result = engine(program, "", "", GetParam().arguments);
    ASSERT_TRUE(result.termination);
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

TEST_P(IgnoresControlFile, ThatRootDoesNotSolelyOwn) {
    REQUIRE_ROOT();
    control({.failCheck = true});
    auto path = dir.file("sing-box.control");
    GetParam().spoil(path);
    auto result = engine(program, "check", proxy());
    EXPECT_TRUE(result.succeeded()) << result.output;
    EXPECT_NE(result.output.find("sing-box.control ignored"), std::string::npos) << result.output;
}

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
    dir.write("sing-box.control", GetParam().text, 0644);
    for (const char* mode : {"check", "run"}) {
        auto result = engine(program, mode, proxy());
        ASSERT_TRUE(result.termination) << mode;
        EXPECT_EQ(*result.termination, (Termination{Termination::Reason::exit, 1})) << mode;
        EXPECT_NE(result.output.find(std::string("sing-box.control: ") + GetParam().message), std::string::npos)
            << mode << ": " << result.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SingBoxStandIn, RefusesDamagedControlFile,
    ::testing::Values(DamagedControl{"NotJson", "{failCheck: true}", "malformed JSON"},
                      DamagedControl{"UnknownKey", R"({"failcheck": true})", "unknown key \"failcheck\""},
                      DamagedControl{"WrongType", R"({"ignoreTerm": "yes"})", "expected a boolean"},
                      DamagedControl{"NegativeDelay", R"({"startDelayMs": -5})", "startDelayMs must lie within"},
                      DamagedControl{"LongDelay", R"({"exitAfterMs": 3600000})", "exitAfterMs must lie within"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SingBoxStandInControl, TextRoundTrips) {
    SingBoxControl all{.failCheck = true, .checkDelay = 4000ms, .startDelay = 3000ms, .exitAfter = 1500ms, .ignoreTerm = true};
    EXPECT_EQ(standin::parseControl(standin::controlText(all)), all);
    EXPECT_EQ(standin::controlText({}), "{}");
    EXPECT_EQ(standin::parseControl("{}"), SingBoxControl{});
    EXPECT_EQ(standin::parseControl(R"({"exitAfterMs": 0})").exitAfter, 0ms);
}

}  // namespace
}  // namespace velmor
