/*
 * Turns the text of a configuration into a RunPlan, or throws a Refusal that names the place and
 * the problem. checkConfiguration parses the text and hands it to a fresh Checker, which first
 * gathers the tags of inbounds, outbounds, DNS servers and rule sets, and then walks each of these
 * with the rules, so that a reference may point to an entry further down. The small readers at the
 * top test one value each and throw on the first mismatch, so code after such a call can rely on
 * the type. Only inbounds add to the plan: listeners and at most one tun. The rest is checked and
 * then dropped.
 */
#include "Configuration.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <set>

#include "Network/Address.h"
#include "Support/Json.h"

namespace velmor::standin {

namespace {

using json::Value;

// Every check ends here when it fails, so the first problem found ends the whole check. The place
// comes first when there is one, as in route.rules[2].outbound: no outbound "x". Being noreturn,
// it lets required() end without a return statement.
[[noreturn]] void refuse(const std::string& where, const std::string& problem) {
    throw Refusal(where.empty() ? problem : where + ": " + problem);
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

// An empty place stands for the document itself, so its members are named "log" or "dns" and not
// ".log".
std::string join(const std::string& where, const std::string& key) { return where.empty() ? key : where + "." + key; }

std::string item(const std::string& where, std::size_t index) { return where + "[" + std::to_string(index) + "]"; }

// Hands back the same reference it was given, so calls can be nested: required(objectAt(x, at),
// "tag", at) tests the type before it looks for the key. The reference lives only as long as the
// parsed document.
const Value& objectAt(const Value& value, const std::string& where) {
    if (!value.is_object()) refuse(where, std::string("expected an object, found ") + value.type_name());
    return value;
}

const Value& arrayAt(const Value& value, const std::string& where) {
    if (!value.is_array()) refuse(where, std::string("expected an array, found ") + value.type_name());
    return value;
}

// An empty string is refused as well, so tags, paths and server names taken through here have at
// least one character.
std::string stringAt(const Value& value, const std::string& where) {
    if (!value.is_string()) refuse(where, std::string("expected a string, found ") + value.type_name());
    auto text = value.get<std::string>();
    if (text.empty()) refuse(where, "empty string");
    return text;
}

bool booleanAt(const Value& value, const std::string& where) {
    if (!value.is_boolean()) refuse(where, std::string("expected true or false, found ") + value.type_name());
    return value.get<bool>();
}

// Both bounds are allowed values. A number written with a fraction, even 1.0, is not an integer
// here.
std::int64_t integerAt(const Value& value, const std::string& where, std::int64_t low, std::int64_t high) {
    if (!value.is_number_integer()) refuse(where, std::string("expected an integer, found ") + value.type_name());
    // The parser keeps non-negative numbers as unsigned 64-bit. One above INT64_MAX would turn
    // negative when read as signed, and the range message would then show a number that is not in
    // the text, so it is caught before the conversion.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        refuse(where, "out of range");
    auto number = value.get<std::int64_t>();
    if (number < low || number > high)
        refuse(where, std::to_string(number) + " is outside " + std::to_string(low) + "..." + std::to_string(high));
    return number;
}

// A member of an object; absent gives nullptr. Null is refused: the service never writes it, and
// the engine would silently take the default.
const Value* member(const Value& object, const std::string& key, const std::string& where) {
    auto found = object.find(key);
    if (found == object.end()) return nullptr;
    if (found->is_null()) refuse(join(where, key), "null where a value is expected");
    return &*found;
}

// For keys that must be there. A missing key is reported at the object, a null one at the key
// itself, since member() throws first in that case.
const Value& required(const Value& object, const std::string& key, const std::string& where) {
    if (auto value = member(object, key, where)) return *value;
    refuse(where, "missing " + inQuotes(key));
}

std::string oneOf(const Value& value, const std::string& where, std::initializer_list<std::string_view> choices) {
    auto text = stringAt(value, where);
    if (std::find(choices.begin(), choices.end(), text) == choices.end()) refuse(where, "unknown value " + inQuotes(text));
    return text;
}

// One value or a list of them, as the engine reads every list. An empty list in a rule would be
// dropped as a condition and widen the rule to everything, so lists are never empty here.
template <class F>
void eachListed(const Value& value, const std::string& where, F check) {
    // A lone value keeps the plain place and a list element gets its index: a bad "port": 70000 is
    // reported at ...port, the second element of [443, 70000] at ...port[1].
    if (!value.is_array()) {
        check(value, where);
        return;
    }
    if (value.empty()) refuse(where, "empty list");
    for (std::size_t i = 0; i < value.size(); ++i) check(value[i], item(where, i));
}

std::vector<std::string> listedStrings(const Value& value, const std::string& where) {
    std::vector<std::string> result;
    eachListed(value, where, [&](const Value& v, const std::string& w) { result.push_back(stringAt(v, w)); });
    return result;
}

bool validInterfaceName(const std::string& name) {
    // Linux stores an interface name in 16 bytes with its closing zero, which leaves 15 for the
    // text. The names "." and ".." and any slash are out because interfaces also appear as
    // directory names under /sys.
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative, compare
        // below the space and be refused as control characters.
        return c == '/' || c == ':' || c == '\0' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
    });
}

std::string interfaceAt(const Value& value, const std::string& where) {
    auto name = stringAt(value, where);
    if (!validInterfaceName(name)) refuse(where, "not an interface name: " + inQuotes(name));
    return name;
}

Prefix prefixAt(const Value& value, const std::string& where) {
    auto text = stringAt(value, where);
    auto prefix = parsePrefix(text);
    if (!prefix) refuse(where, "not an address prefix: " + inQuotes(text));
    return *prefix;
}

// A rule's address condition also takes a single address, as a prefix of full length.
void addressOrPrefixAt(const Value& value, const std::string& where) {
    auto text = stringAt(value, where);
    if (!ipBytes(text) && !parsePrefix(text)) refuse(where, "not an address or prefix: " + inQuotes(text));
}

// Go's duration text, as the engine reads "timeout": numbers with units, such as "1s" or "1m30s".
bool validDuration(std::string_view text) {
    static const std::string_view units[] = {"ns", "us", "µs", "ms", "s", "m", "h"};
    if (text.empty()) return false;
    while (!text.empty()) {
        std::size_t digits = 0;
        while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) ++digits;
        if (digits == 0) return false;
        text.remove_prefix(digits);
        std::string_view unit;
        // The longest matching unit wins. For "5ms" both "m" and "ms" match; taking "m" would
        // leave "s" without digits and refuse a good duration.
        for (auto u : units)
            if (text.substr(0, u.size()) == u && u.size() > unit.size()) unit = u;
        if (unit.empty()) return false;
        text.remove_prefix(unit.size());
    }
    return true;
}

// Selects the set of action keys and the branch of checkAction; the conditions of a rule are
// checked the same way for both kinds.
enum class RuleKind { route, dns };

// Keys allowed in rules of both kinds, nested ones included. A key must be in this set or in the
// action set of its kind, so a new key has to be added here or there before checkRule will let it
// through.
const std::set<std::string, std::less<>> matchKeys = {
    "type", "mode", "rules", "invert", "inbound", "ip_version", "network", "protocol", "query_type", "domain",
    "domain_suffix", "domain_keyword", "domain_regex", "source_ip_cidr", "source_ip_is_private", "ip_cidr",
    "ip_is_private", "source_port", "source_port_range", "port", "port_range", "process_name", "process_path",
    "user", "user_id", "clash_mode", "rule_set", "rule_set_ip_cidr_match_source", "ip_accept_any"};

// Kept apart from the conditions because these keys may stand only on an outermost rule. The two
// action sets differ: "outbound" belongs to route rules, so in a DNS rule it counts as an unknown
// key.
const std::set<std::string, std::less<>> routeActionKeys = {
    "action", "outbound", "method", "no_drop", "sniffer", "timeout", "server", "strategy", "override_address",
    "override_port", "network_strategy", "fallback_delay", "udp_disable_domain_unmapping", "udp_connect",
    "udp_timeout", "tls_fragment", "tls_record_fragment", "tls_fragment_fallback_delay", "disable_cache",
    "rewrite_ttl", "client_subnet"};

const std::set<std::string, std::less<>> dnsActionKeys = {
    "action", "server", "strategy", "disable_cache", "rewrite_ttl", "client_subnet", "method", "no_drop", "rcode",
    "answer", "ns", "extra"};

// Holds the tags of one document. A second check() on the same object would meet its own earlier
// tags and report them as used twice, so each document needs a new Checker.
class Checker {
public:
    RunPlan check(const Value& document);

private:
    void collectTags(const Value& list, const std::string& where, std::set<std::string>& tags);
    void names(const Value& value, const std::string& where, const std::set<std::string>& tags, const char* what);
    void checkInbound(const Value& inbound, const std::string& where, RunPlan& plan);
    void checkOutbound(const Value& outbound, const std::string& where);
    void checkResolver(const Value& value, const std::string& where);
    void checkDns(const Value& dns, const std::string& where);
    void checkRoute(const Value& route, const std::string& where);
    void checkRuleSet(const Value& set, const std::string& where);
    void checkRule(const Value& rule, const std::string& where, RuleKind kind, bool nested);
    void checkAction(const Value& rule, const std::string& where, RuleKind kind);

    // One set for each kind of entry, so an inbound and an outbound may share a tag, while two
    // outbounds may not.
    std::set<std::string> inbounds_, outbounds_, servers_, ruleSets_;
};

// Besides filling the set, this proves that the list is an array of objects with a non-empty
// string "tag" each. checkInbound, checkOutbound, checkDns and checkRuleSet index and read their
// entries without testing that again.
void Checker::collectTags(const Value& list, const std::string& where, std::set<std::string>& tags) {
    arrayAt(list, where);
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto at = item(where, i);
        auto tag = stringAt(required(objectAt(list[i], at), "tag", at), join(at, "tag"));
        if (!tags.insert(tag).second) refuse(join(at, "tag"), "tag " + inQuotes(tag) + " used twice");
    }
}

// Takes one name or a non-empty list of them and refuses the first that is not among the tags. The
// place given is that of the whole value, not of the element; `what` only words the message.
void Checker::names(const Value& value, const std::string& where, const std::set<std::string>& tags,
                    const char* what) {
    for (const auto& name : listedStrings(value, where))
        if (!tags.contains(name)) refuse(where, std::string("no ") + what + " " + inQuotes(name));
}

RunPlan Checker::check(const Value& document) {
    static const std::set<std::string, std::less<>> sections = {
        "log", "dns", "ntp", "certificate", "endpoints", "inbounds", "outbounds", "route", "services", "experimental"};
    objectAt(document, "document");
    // A misspelt section would otherwise go unnoticed. Sections that are known but not read below,
    // such as "ntp" or "experimental", pass by their name alone.
    for (const auto& [key, value] : document.items())
        if (!sections.contains(key)) refuse("document", "unknown section " + inQuotes(key));

    if (auto log = member(document, "log", "")) {
        objectAt(*log, "log");
        if (auto disabled = member(*log, "disabled", "log")) booleanAt(*disabled, "log.disabled");
        if (auto level = member(*log, "level", "log"))
            oneOf(*level, "log.level", {"trace", "debug", "info", "warn", "error", "fatal", "panic"});
    }

    const auto& inbounds = required(document, "inbounds", "document");
    const auto& outbounds = required(document, "outbounds", "document");
    const auto& route = objectAt(required(document, "route", "document"), "route");
    const Value* dns = member(document, "dns", "");
    if (dns) objectAt(*dns, "dns");

    // All tags must be known before any entry is checked: outbounds name other outbounds as
    // detours, DNS servers name outbounds, and outbounds name DNS servers, so no order of the
    // checks alone would do.
    collectTags(inbounds, "inbounds", inbounds_);
    collectTags(outbounds, "outbounds", outbounds_);
    if (outbounds.empty()) refuse("outbounds", "no outbound");
    // Without a "dns" section the server set stays empty, and any resolver or rule that names a
    // DNS server is then refused.
    if (dns) {
        const auto& servers = required(*dns, "servers", "dns");
        collectTags(servers, "dns.servers", servers_);
        if (servers.empty()) refuse("dns.servers", "no DNS server");
    }
    // Has to come before checkRoute, which indexes the sets as an array and whose rules refer to
    // them by tag.
    if (auto sets = member(route, "rule_set", "route")) collectTags(*sets, "route.rule_set", ruleSets_);

    RunPlan plan;
    for (std::size_t i = 0; i < inbounds.size(); ++i) checkInbound(inbounds[i], item("inbounds", i), plan);
    for (std::size_t i = 0; i < outbounds.size(); ++i) checkOutbound(outbounds[i], item("outbounds", i));
    if (dns) checkDns(*dns, "dns");
    checkRoute(route, "route");
    return plan;
}

void Checker::checkInbound(const Value& inbound, const std::string& where, RunPlan& plan) {
    auto type = stringAt(required(inbound, "type", where), join(where, "type"));
    // at() finds the tag because collectTags has already required it of every inbound.
    auto tag = inbound.at("tag").get<std::string>();
    if (type == "mixed") {
        auto listen = stringAt(required(inbound, "listen", where), join(where, "listen"));
        if (!ipBytes(listen)) refuse(join(where, "listen"), "not an IP address: " + inQuotes(listen));
        auto port = integerAt(required(inbound, "listen_port", where), join(where, "listen_port"), 1, 65535);
        if (auto proxy = member(inbound, "set_system_proxy", where)) booleanAt(*proxy, join(where, "set_system_proxy"));
        // The cast loses nothing, as integerAt has limited the port to 1...65535. Listeners keep
        // the order of the document.
        plan.listeners.push_back({tag, listen, static_cast<std::uint16_t>(port)});
    } else if (type == "tun") {
        // The plan has room for one tun, and a second would replace the first.
        if (plan.tun) refuse(where, "a second tun inbound");
        // Built aside and moved into the plan once all its members have passed. The name stays
        // empty when the document gives none.
        TunInbound tun{tag, {}, {}};
        if (auto name = member(inbound, "interface_name", where)) tun.name = interfaceAt(*name, join(where, "interface_name"));
        // At least one address is certain afterwards, since eachListed refuses an empty list.
        eachListed(required(inbound, "address", where), join(where, "address"),
                   [&](const Value& v, const std::string& w) { tun.addresses.push_back(prefixAt(v, w)); });
        for (const char* key : {"route_address", "route_exclude_address"})
            if (auto list = member(inbound, key, where)) {
                // The exclusions may be empty on a network without local ranges.
                if (list->is_array() && list->empty()) continue;
                // Run only for its refusals: the prefixes are parsed and dropped, and the plan
                // carries the tun's own addresses but not its routes.
                eachListed(*list, join(where, key), [](const Value& v, const std::string& w) { prefixAt(v, w); });
            }
        if (auto mtu = member(inbound, "mtu", where)) integerAt(*mtu, join(where, "mtu"), 576, 65535);
        if (auto autoRoute = member(inbound, "auto_route", where)) booleanAt(*autoRoute, join(where, "auto_route"));
        if (auto stack = member(inbound, "stack", where)) oneOf(*stack, join(where, "stack"), {"system", "gvisor", "mixed"});
        plan.tun = std::move(tun);
    } else {
        refuse(join(where, "type"), "inbound type " + inQuotes(type) + " is not served here");
    }
}

// A resolver is given either by its tag or as an object whose "server" holds the tag; of the
// object, only that member is looked at.
void Checker::checkResolver(const Value& value, const std::string& where) {
    if (value.is_object())
        names(required(value, "server", where), join(where, "server"), servers_, "DNS server");
    else
        names(value, where, servers_, "DNS server");
}

void Checker::checkOutbound(const Value& outbound, const std::string& where) {
    auto type = oneOf(required(outbound, "type", where), join(where, "type"),
                      {"direct", "block", "vless", "vmess", "trojan", "shadowsocks", "hysteria2"});
    auto tag = outbound.at("tag").get<std::string>();
    // "direct" and "block" have no far end; every other type accepted above must say which server
    // and port it connects to.
    if (type != "direct" && type != "block") {
        stringAt(required(outbound, "server", where), join(where, "server"));
        integerAt(required(outbound, "server_port", where), join(where, "server_port"), 1, 65535);
    }
    if (auto detour = member(outbound, "detour", where)) {
        // names() would also accept a list, so the single string is demanded first; it is needed
        // for the comparison with the outbound's own tag as well.
        auto through = stringAt(*detour, join(where, "detour"));
        if (through == tag) refuse(join(where, "detour"), "an outbound cannot detour through itself");
        names(*detour, join(where, "detour"), outbounds_, "outbound");
    }
    if (auto resolver = member(outbound, "domain_resolver", where)) checkResolver(*resolver, join(where, "domain_resolver"));
    if (auto device = member(outbound, "bind_interface", where)) interfaceAt(*device, join(where, "bind_interface"));
}

void Checker::checkDns(const Value& dns, const std::string& where) {
    // Present for certain, because check() requires "servers" before it comes here.
    const auto& servers = dns.at("servers");
    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto at = item(join(where, "servers"), i);
        const auto& server = servers[i];
        auto type = oneOf(required(server, "type", at), join(at, "type"),
                          {"local", "hosts", "tcp", "udp", "tls", "quic", "https", "h3", "dhcp", "fakeip", "resolved"});
        // These types query a server at an address, so they must name it. The others, such as
        // "local" or "fakeip", may leave it out.
        if (type == "tcp" || type == "udp" || type == "tls" || type == "quic" || type == "https" || type == "h3")
            stringAt(required(server, "server", at), join(at, "server"));
        if (auto port = member(server, "server_port", at)) integerAt(*port, join(at, "server_port"), 1, 65535);
        if (auto detour = member(server, "detour", at)) names(*detour, join(at, "detour"), outbounds_, "outbound");
        if (auto device = member(server, "bind_interface", at)) interfaceAt(*device, join(at, "bind_interface"));
        if (auto resolver = member(server, "domain_resolver", at)) checkResolver(*resolver, join(at, "domain_resolver"));
    }
    if (auto rules = member(dns, "rules", where)) {
        arrayAt(*rules, join(where, "rules"));
        for (std::size_t i = 0; i < rules->size(); ++i)
            checkRule((*rules)[i], item(join(where, "rules"), i), RuleKind::dns, false);
    }
    if (auto final = member(dns, "final", where)) names(*final, join(where, "final"), servers_, "DNS server");
    if (auto strategy = member(dns, "strategy", where))
        oneOf(*strategy, join(where, "strategy"), {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"});
}

void Checker::checkRoute(const Value& route, const std::string& where) {
    if (auto sets = member(route, "rule_set", where))
        for (std::size_t i = 0; i < sets->size(); ++i) checkRuleSet((*sets)[i], item(join(where, "rule_set"), i));
    if (auto rules = member(route, "rules", where)) {
        arrayAt(*rules, join(where, "rules"));
        for (std::size_t i = 0; i < rules->size(); ++i)
            checkRule((*rules)[i], item(join(where, "rules"), i), RuleKind::route, false);
    }
    if (auto final = member(route, "final", where)) names(*final, join(where, "final"), outbounds_, "outbound");
    if (auto detect = member(route, "auto_detect_interface", where)) booleanAt(*detect, join(where, "auto_detect_interface"));
    if (auto resolver = member(route, "default_domain_resolver", where))
        checkResolver(*resolver, join(where, "default_domain_resolver"));
}

void Checker::checkRuleSet(const Value& set, const std::string& where) {
    auto type = oneOf(required(set, "type", where), join(where, "type"), {"local", "remote", "inline"});
    // An inline set carries its rules in the document and has neither source nor format, so the
    // check ends here. Its rules need only be an array; they do not go through checkRule.
    if (type == "inline") {
        arrayAt(required(set, "rules", where), join(where, "rules"));
        return;
    }
    // The source is a path for a local set and a URL for a remote one; the format test below
    // treats both alike.
    auto source = stringAt(required(set, type == "local" ? "path" : "url", where), join(where, type == "local" ? "path" : "url"));
    if (auto format = member(set, "format", where)) {
        oneOf(*format, join(where, "format"), {"binary", "source"});
    } else if (!source.ends_with(".srs") && !source.ends_with(".json")) {
        // The ending can stand in for a missing "format": list.srs and list.json pass without one,
        // list.txt needs it.
        refuse(where, "no \"format\" and none to tell from " + inQuotes(source));
    }
    if (type == "local") {
        std::error_code error;
        // With the error code, a missing or unreachable path makes this false instead of throwing
        // a filesystem error, so the caller still gets a Refusal. A relative path counts from the
        // process's working directory.
        if (!std::filesystem::is_regular_file(source, error)) refuse(join(where, "path"), "no rule-set file " + inQuotes(source));
    }
    if (auto detour = member(set, "download_detour", where)) names(*detour, join(where, "download_detour"), outbounds_, "outbound");
}

// Calls itself for the members of a logical rule, to any depth. `nested` is true for those: they
// carry conditions only, and the action belongs to the outermost rule.
void Checker::checkRule(const Value& rule, const std::string& where, RuleKind kind, bool nested) {
    objectAt(rule, where);
    const auto& actionKeys = kind == RuleKind::route ? routeActionKeys : dnsActionKeys;
    for (const auto& [key, value] : rule.items()) {
        // Tested before the unknown keys so that "outbound" on an inner route rule gets the
        // message about actions. Actions of the other kind are still unknown keys.
        if (actionKeys.contains(key) && nested) refuse(join(where, key), "a rule inside a logical rule takes no action");
        if (!matchKeys.contains(key) && !actionKeys.contains(key)) refuse(where, "unknown key " + inQuotes(key));
    }
    auto type = member(rule, "type", where);
    // A rule without "type" counts as a default one and takes the else branch.
    if (type && oneOf(*type, join(where, "type"), {"default", "logical"}) == "logical") {
        oneOf(required(rule, "mode", where), join(where, "mode"), {"and", "or"});
        const auto& inner = arrayAt(required(rule, "rules", where), join(where, "rules"));
        // An empty list would leave a logical rule with nothing to combine.
        if (inner.empty()) refuse(join(where, "rules"), "empty list");
        for (std::size_t i = 0; i < inner.size(); ++i) checkRule(inner[i], item(join(where, "rules"), i), kind, true);
    } else {
        // Caught here because "rules" without "type": "logical" would look like a group but be
        // checked as a plain rule.
        for (const char* key : {"mode", "rules"})
            if (member(rule, key, where)) refuse(join(where, key), "only a logical rule has this key");
        for (const char* key : {"domain", "domain_suffix", "domain_keyword", "domain_regex", "protocol", "process_name",
                                "process_path", "user", "port_range", "source_port_range"})
            if (auto list = member(rule, key, where)) listedStrings(*list, join(where, key));
        for (const char* key : {"ip_cidr", "source_ip_cidr"})
            if (auto list = member(rule, key, where)) eachListed(*list, join(where, key), addressOrPrefixAt);
        // Unlike a listening port, a port to match may be 0.
        for (const char* key : {"port", "source_port"})
            if (auto list = member(rule, key, where))
                eachListed(*list, join(where, key), [](const Value& v, const std::string& w) { integerAt(v, w, 0, 65535); });
        for (const char* key : {"ip_is_private", "source_ip_is_private", "rule_set_ip_cidr_match_source"})
            if (auto flag = member(rule, key, where)) booleanAt(*flag, join(where, key));
        if (auto network = member(rule, "network", where))
            eachListed(*network, join(where, "network"),
                       [](const Value& v, const std::string& w) { oneOf(v, w, {"tcp", "udp", "icmp"}); });
        if (auto version = member(rule, "ip_version", where)) {
            auto number = integerAt(*version, join(where, "ip_version"), 4, 6);
            // The range 4...6 lets 5 through, so it is refused separately.
            if (number == 5) refuse(join(where, "ip_version"), "neither 4 nor 6");
        }
        if (auto list = member(rule, "inbound", where)) names(*list, join(where, "inbound"), inbounds_, "inbound");
        if (auto list = member(rule, "rule_set", where)) names(*list, join(where, "rule_set"), ruleSets_, "rule set");
    }
    if (auto invert = member(rule, "invert", where)) booleanAt(*invert, join(where, "invert"));
    // An inner rule must skip this: with no "action" it would be taken for "route" and be refused
    // for lacking an outbound or a server.
    if (!nested) checkAction(rule, where, kind);
}

void Checker::checkAction(const Value& rule, const std::string& where, RuleKind kind) {
    // A rule without "action" is a route rule, so conditions alone are not enough: it must also
    // name an outbound, or a server when it is a DNS rule.
    std::string action = "route";
    if (auto given = member(rule, "action", where)) {
        action = kind == RuleKind::route
                     ? oneOf(*given, join(where, "action"),
                             {"route", "bypass", "reject", "hijack-dns", "route-options", "sniff", "resolve"})
                     : oneOf(*given, join(where, "action"), {"route", "route-options", "reject", "predefined"});
    }
    if (kind == RuleKind::route) {
        const Value* outbound = member(rule, "outbound", where);
        if (action == "route" && !outbound) refuse(where, "missing \"outbound\"");
        // "bypass" may name an outbound but need not, "route" must, and the remaining actions may
        // not. A "reject" rule with an outbound is refused, for example.
        if (outbound && action != "route" && action != "bypass")
            refuse(join(where, "outbound"), "a rule with action " + inQuotes(action) + " takes no outbound");
        if (outbound) names(*outbound, join(where, "outbound"), outbounds_, "outbound");
        if (auto server = member(rule, "server", where)) {
            // Among route rules only "resolve" uses a DNS server, and it may leave the name out.
            if (action != "resolve") refuse(join(where, "server"), "only a resolve rule names a DNS server");
            names(*server, join(where, "server"), servers_, "DNS server");
        }
        if (auto sniffers = member(rule, "sniffer", where)) {
            if (action != "sniff") refuse(join(where, "sniffer"), "only a sniff rule has sniffers");
            eachListed(*sniffers, join(where, "sniffer"), [](const Value& v, const std::string& w) {
                oneOf(v, w, {"http", "tls", "quic", "stun", "dns", "bittorrent", "dtls", "ssh", "rdp", "ntp"});
            });
        }
        if (auto timeout = member(rule, "timeout", where)) {
            auto text = stringAt(*timeout, join(where, "timeout"));
            if (!validDuration(text)) refuse(join(where, "timeout"), "not a duration: " + inQuotes(text));
        }
        if (auto method = member(rule, "method", where)) oneOf(*method, join(where, "method"), {"default", "drop", "reply"});
    } else {
        const Value* server = member(rule, "server", where);
        if (action == "route" && !server) refuse(where, "missing \"server\"");
        // In DNS rules the server plays the part of the outbound: "route" must name one, and
        // "reject", "predefined" and "route-options" may not.
        if (server && action != "route") refuse(join(where, "server"), "a rule with action " + inQuotes(action) + " names no server");
        if (server) names(*server, join(where, "server"), servers_, "DNS server");
        if (auto method = member(rule, "method", where)) oneOf(*method, join(where, "method"), {"default", "drop"});
    }
}

}  // namespace

std::optional<Prefix> parsePrefix(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto address = ipBytes(text.substr(0, slash));
    auto digits = text.substr(slash + 1);
    // Three digits are enough for 128, the longest IPv6 length, and few enough that the number
    // cannot overflow an int.
    if (!address || digits.empty() || digits.size() > 3) return std::nullopt;
    int length = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // The number must reach the end of the text, or "24x" would be read as 24.
    if (error != std::errc() || end != digits.data() + digits.size() || digits[0] == '+') return std::nullopt;
    if (length < 0 || length > static_cast<int>(address->size() * 8)) return std::nullopt;
    return Prefix{std::move(*address), length};
}

RunPlan checkConfiguration(std::string_view text) {
    // Measured before parsing, so an oversized text costs no parse. A text of exactly the limit
    // still passes.
    if (text.size() > maxDocumentBytes) refuse("document", "larger than " + std::to_string(maxDocumentBytes) + " bytes");
    Value document;
    try {
        document = json::parse(text);
    } catch (const json::DecodeError& error) {
        // Turns the parser's error into a Refusal, so callers handle bad JSON and bad content in
        // the same way.
        refuse("document", std::string("not JSON: ") + error.what());
    }
    return Checker().check(document);
}

}  // namespace velmor::standin
