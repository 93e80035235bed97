/*
 * Builds the server, networks and plans that tests share, and checks that a configuration
 * document's cross-references hold. The check runs in two passes: it first gathers the tags each
 * section defines, then looks up every name it follows in the matching set. Faults are collected
 * as text rather than thrown, so one run reports them together; only a wrong set of top-level
 * sections ends it early.
 */
#include "TestSupport/ConfigurationSamples.h"

#include <filesystem>
#include <set>

namespace velmor::testing {
namespace {

using Names = std::set<std::string>;

// Strings come out without JSON quotes, so tags compare as plain text; other values are dumped
// whole for the problem messages.
std::string text(const json::Value& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// One check of one document. The tag sets and the problem list build up in the members, so an
// instance serves a single call of problems().
class Ties {
public:
    explicit Ties(const json::Value& document) : document_(document) {}

    std::vector<std::string> problems() {
        for (const auto& [key, value] : document_.items())
            if (!Names{"log", "inbounds", "outbounds", "route", "dns"}.count(key)) problem("unknown section " + key);
        for (const char* key : {"log", "inbounds", "outbounds", "route"})
            if (!document_.contains(key)) problem(std::string("missing section ") + key);
        // The steps below index these sections without looking again whether they exist, so a
        // missing one has to end the check here.
        if (!problems_.empty()) return problems_;

        // Tags are gathered before any reference is followed, because an entry may name one that
        // stands later in the document.
        inbounds_ = tags(document_["inbounds"], "inbound");
        outbounds_ = tags(document_["outbounds"], "outbound");
        const auto& route = document_["route"];
        if (route.contains("rule_set")) {
            sets_ = tags(route["rule_set"], "rule set");
            for (const auto& set : route["rule_set"])
                if (!std::filesystem::exists(set.value("path", std::string())))
                    problem("rule-set file missing: " + text(set));
        }
        // The DNS section is optional. Without it servers_ stays empty, so an outbound that still
        // names a domain resolver is reported.
        if (document_.contains("dns")) {
            const auto& dns = document_["dns"];
            servers_ = tags(dns["servers"], "DNS server");
            for (const auto& server : dns["servers"])
                if (server.contains("detour")) named(server["detour"], outbounds_, "detour");
            if (dns.contains("final")) named(dns["final"], servers_, "DNS final");
            for (const auto& rule : dns.value("rules", json::Value::array())) dnsRule(rule);
        }
        for (const auto& outbound : document_["outbounds"])
            if (outbound.contains("domain_resolver")) named(outbound["domain_resolver"], servers_, "domain resolver");
        if (route.contains("final")) named(route["final"], outbounds_, "route final");
        for (const auto& rule : route["rules"]) routeRule(rule, true);
        return problems_;
    }

private:
    void problem(std::string text) { problems_.push_back(std::move(text)); }

    // A repeated tag is reported but stays in the set, so references to it raise no second
    // problem: tags a, a, b give one problem and the set {a, b}. A missing tag is caught before
    // the insert is tried.
    Names tags(const json::Value& list, const std::string& what) {
        Names names;
        for (const auto& item : list)
            if (!item.contains("tag") || !names.insert(text(item["tag"])).second)
                problem(what + " tag missing or repeated: " + text(item));
        return names;
    }

    // A value that is not a string counts as naming nothing, so a wrong type is reported instead
    // of throwing from get.
    void named(const json::Value& value, const Names& names, const std::string& what) {
        if (!value.is_string() || !names.count(value.get<std::string>())) problem(what + " names nothing: " + text(value));
    }

    // An absent key is no problem, since these conditions are optional. The key also serves as the
    // label in the message.
    void namedAll(const json::Value& rule, const char* key, const Names& names) {
        if (!rule.contains(key)) return;
        for (const auto& item : rule[key]) named(item, names, key);
    }

    // Recurses through nested rules with top false: an inner rule only adds conditions, so just
    // the outermost one must say where the traffic goes, by an outbound or an action.
    void routeRule(const json::Value& rule, bool top) {
        namedAll(rule, "inbound", inbounds_);
        namedAll(rule, "rule_set", sets_);
        if (rule.contains("outbound")) named(rule["outbound"], outbounds_, "outbound");
        if (top && !rule.contains("outbound") && !rule.contains("action")) problem("rule without an end: " + text(rule));
        for (const auto& inner : rule.value("rules", json::Value::array())) routeRule(inner, false);
    }

    // Differs from a route rule: the end is a server or an action, an outbound is a problem
    // whatever it names, and nested rules are checked one level deep for their rule sets only.
    void dnsRule(const json::Value& rule) {
        namedAll(rule, "rule_set", sets_);
        if (rule.contains("server")) named(rule["server"], servers_, "server");
        if (rule.contains("outbound")) problem("DNS rule with an outbound: " + text(rule));
        if (!rule.contains("server") && !rule.contains("action")) problem("DNS rule without an end: " + text(rule));
        for (const auto& inner : rule.value("rules", json::Value::array())) namedAll(inner, "rule_set", sets_);
    }

    // Held by reference, so the document must outlive the checker.
    const json::Value& document_;
    Names inbounds_, outbounds_, sets_, servers_;
    std::vector<std::string> problems_;
};

}  // namespace

Endpoint sampleServer() {
    Endpoint server;
    server.name = "Амстердам";
    server.host = "ams.example.net";
    server.port = 443;
    server.type = "vless";
    server.properties = {{"uuid", "8f0c2a56-1b7e-4d3a-9c41-2e6f5d7a8b90"}, {"flow", "xtls-rprx-vision"}};
    server.tls = true;
    server.sni = "www.example.com";
    server.fingerprint = "chrome";
    server.reality = std::map<std::string, std::string>{{"public_key", "c2FtcGxlLXB1YmxpYy1rZXktZm9yLXRlc3RzLW9ubHk"},
                                                        {"short_id", "0123abcd"}};
    return server;
}

Network homeNetwork() {
    Routes routes;
    routes.uplink = Uplink{"en0", "192.168.1.1"};
    routes.attached = {"192.168.1.0/24"};
    return Network{routes, Work::none, {"192.168.1.1"}, {}, "192.168.1.20"};
}

Network officeNetwork() {
    Routes routes;
    routes.uplink = Uplink{"en0", "10.10.0.1"};
    routes.attached = {"10.10.0.0/16"};
    return Network{routes, Work::office, {"10.10.0.53"}, {"corp.example", "ad.corp.example"}, "10.10.4.20"};
}

Network splitNetwork() {
    Routes routes;
    routes.uplink = Uplink{"en0", "192.168.1.1"};
    routes.attached = {"192.168.1.0/24"};
    routes.work = {"10.0.0.0/8", "172.20.0.0/16"};
    routes.workRoutes = {{"utun4", {"10.0.0.0/8", "172.20.0.0/16"}}};
    routes.foreignTunnel = true;
    return Network{routes, Work::split, {"10.20.0.53"}, {"corp.example", "lab.corp.example", "bad_name.corp"},
                   "192.168.1.20"};
}

Plan samplePlan(bool proxy, std::vector<TrafficRule> rules, std::vector<std::string> networks) {
    Plan plan{sampleServer(), proxy, false, std::nullopt, std::nullopt, std::nullopt};
    // An empty list leaves the field as initialised above, so a caller cannot ask for a list that
    // is present but empty.
    if (!rules.empty()) plan.trafficRules = std::move(rules);
    if (!networks.empty()) plan.localNetworks = std::move(networks);
    return plan;
}

// A new checker for each call keeps problems of one document out of the next.
std::vector<std::string> documentProblems(const json::Value& document) { return Ties(document).problems(); }

}  // namespace velmor::testing
