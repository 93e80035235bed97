/*
 * Translates a strict subset of pf rule text into nftables statements and builds the batches that
 * install or remove them. Each line is split into tokens, parsed through a cursor into a rule, and
 * emitted twice: once for the inet output chain and once for the netdev chain of the uplinks.
 * Input outside the grammar throws with its line number instead of being skipped, so a finished
 * translation covers the whole text. The order of rules is kept throughout, because the first
 * verdict that matches decides within a chain.
 */
#include "LinuxPlatform/PacketFilter/PfTranslator.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>

#include "Support/Numbers.h"

namespace velmor::pf {

RuleError::RuleError(std::size_t line, const std::string& reason)
    : std::runtime_error("line " + std::to_string(line) + ": " + reason), line_(line) {}

namespace {

constexpr std::size_t maxTagLength = 63;  // pf keeps tag names in 64 bytes
// Linux allows 16 bytes for a device name, the terminating zero included.
constexpr std::size_t maxInterfaceLength = 15;

struct Host {
    int family;        // 4 or 6
    std::string text;  // address, or address/length, in the system's own spelling
};

// An empty list or an unset optional means the rule does not restrict that property. Combinations
// that make no sense together are refused at the end of parsing, and emit relies on that.
struct Rule {
    bool pass = false;
    std::string interface;
    int family = 0;  // 0: both
    std::vector<std::string> protocols;
    std::optional<std::vector<Host>> from;  // none: any
    std::optional<std::vector<Host>> to;
    std::vector<std::string> fromPorts;
    std::vector<std::string> toPorts;
    std::optional<std::string> user;
    std::optional<std::string> group;
    std::vector<std::string> icmp6Types;
    std::string tag;
};

// Braces, commas and exclamation marks are tokens of their own, with or without spaces:
// "{tcp,udp}" gives five tokens. Only the characters listed here get through, so quotes,
// semicolons and the like can never reach the nftables text that is built from the tokens.
std::vector<std::string> tokenize(std::string_view line, std::size_t number) {
    std::vector<std::string> tokens;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) tokens.push_back(std::move(word));
        // A moved-from string has unspecified content, so it is cleared before it is used again.
        word.clear();
    };
    for (char c : line) {
        auto u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t') {
            flush();
        } else if (c == '{' || c == '}' || c == ',' || c == '!') {
            flush();
            tokens.emplace_back(1, c);
        } else if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '.' ||
                   c == ':' || c == '/' || c == '_' || c == '-') {
            word += c;
        } else {
            throw RuleError(number, "unexpected character");
        }
    }
    // The last word has no separator behind it.
    flush();
    return tokens;
}

// Walks one line's tokens from left to right and never goes back. A failed accept consumes
// nothing, which lets the parser try optional clauses one after another; the failures it raises
// carry the line's number.
class Cursor {
public:
    Cursor(std::vector<std::string> tokens, std::size_t line) : tokens_(std::move(tokens)), line_(line) {}

    bool accept(std::string_view word) {
        if (index_ < tokens_.size() && tokens_[index_] == word) {
            ++index_;
            return true;
        }
        return false;
    }
    void expect(std::string_view word) {
        if (!accept(word)) fail("expected \"" + std::string(word) + "\"");
    }
    // The reference stays valid as long as the cursor, whose tokens are not changed after
    // construction.
    const std::string& next(const std::string& what) {
        if (index_ >= tokens_.size()) fail("missing " + what);
        return tokens_[index_++];
    }
    bool atEnd() const { return index_ == tokens_.size(); }
    [[noreturn]] void fail(const std::string& reason) const { throw RuleError(line_, reason); }

private:
    std::vector<std::string> tokens_;
    std::size_t index_ = 0;
    std::size_t line_;
};

// One item, or "{ item, item, ... }".
template <typename Item>
std::vector<std::string> list(Cursor& c, const std::string& what, Item item) {
    // The result holds at least one item. For "{ }" the closing brace is taken as the item, which
    // then fails either in the item check or for want of a closing brace. A trailing comma fails
    // the same way.
    std::vector<std::string> items;
    if (!c.accept("{")) {
        items.push_back(item(c.next(what)));
        return items;
    }
    do items.push_back(item(c.next(what)));
    while (c.accept(","));
    c.expect("}");
    return items;
}

// Returns the text unchanged, so a leading zero is refused: "0" and "80" pass, "080" does not.
// This leaves one spelling per number and nothing that could be read as octal.
std::string number(Cursor& c, const std::string& text, std::uint64_t maximum, const std::string& what) {
    auto value = numbers::parseUnsigned(text);
    if (!value || *value > maximum || (text.size() > 1 && text[0] == '0')) c.fail("bad " + what);
    return text;
}

// A colon decides the family. The address is converted to bytes and back, so the output holds the
// system's spelling instead of the input's: "2001:DB8:0::1" becomes "2001:db8::1". Bits beyond the
// prefix length are not cleared.
Host host(Cursor& c, const std::string& text) {
    auto slash = text.find('/');
    std::string address = text.substr(0, slash);
    int family = address.find(':') != std::string::npos ? 6 : 4;
    unsigned char bytes[16];
    if (inet_pton(family == 6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) c.fail("bad address");
    char spelled[INET6_ADDRSTRLEN];
    inet_ntop(family == 6 ? AF_INET6 : AF_INET, bytes, spelled, sizeof spelled);
    Host result{family, spelled};
    if (slash != std::string::npos)
        result.text += "/" + number(c, text.substr(slash + 1), family == 6 ? 128 : 32, "prefix length");
    return result;
}

// "any" gives no value, which is different from a list; a list that is returned is never empty.
std::optional<std::vector<Host>> hosts(Cursor& c) {
    if (c.accept("any")) return std::nullopt;
    std::vector<Host> result;
    // The list collects plain text first, since it can only hold strings; each address is checked
    // and converted afterwards.
    for (const auto& text : list(c, "address", [](const std::string& t) { return t; })) result.push_back(host(c, text));
    return result;
}

// Narrower than the tokenizer, which also lets through dots, colons, slashes and hyphens.
bool isTagName(const std::string& text) {
    return !text.empty() && text.size() <= maxTagLength && std::all_of(text.begin(), text.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    });
}

// pf reads a name that does not end in a digit as an interface group (every utunN for "utun"),
// which one oifname cannot say.
bool isInterfaceName(const std::string& text) {
    return !text.empty() && text.size() <= maxInterfaceLength && text.back() >= '0' && text.back() <= '9' &&
           std::all_of(text.begin(), text.end(), [](char ch) {
               return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '_' || ch == '-' || ch == '.';
           });
}

// An empty list is false on purpose: a rule without proto covers all protocols, including those
// that have no ports.
bool onlyTransport(const std::vector<std::string>& protocols) {
    return !protocols.empty() &&
           std::all_of(protocols.begin(), protocols.end(), [](const auto& p) { return p == "tcp" || p == "udp"; });
}

// Clauses have one fixed order, and each may appear once. A clause that is repeated or out of
// place is not accepted where it stands, so the next required word fails on it.
Rule parse(Cursor& c) {
    Rule r;
    if (c.accept("pass")) {
        r.pass = true;
        c.expect("out");
    } else if (c.accept("block")) {
        // A block must be quick, and a pass cannot be. In pf a later untagged-only block leaves a
        // tagged packet alone, so a matching pass is final in effect, just like accept; a quick
        // block is final like drop.
        c.expect("drop");
        c.expect("out");
        c.expect("quick");
    } else {
        c.fail("unknown action");
    }
    if (c.accept("on")) {
        r.interface = c.next("interface");
        if (!isInterfaceName(r.interface)) c.fail("bad interface name");
    }
    if (c.accept("inet"))
        r.family = 4;
    else if (c.accept("inet6"))
        r.family = 6;
    if (c.accept("proto")) {
        r.protocols = list(c, "protocol", [&](const std::string& p) {
            if (p != "tcp" && p != "udp" && p != "ipv6-icmp") c.fail("unknown protocol");
            return p;
        });
    }
    // "all" is short for from any to any, so both sides keep their unset value.
    if (!c.accept("all")) {
        c.expect("from");
        r.from = hosts(c);
        if (c.accept("port")) r.fromPorts = list(c, "port", [&](const std::string& p) { return number(c, p, 65535, "port"); });
        c.expect("to");
        r.to = hosts(c);
        if (c.accept("port")) r.toPorts = list(c, "port", [&](const std::string& p) { return number(c, p, 65535, "port"); });
    }
    // The highest 32-bit value is left out because the system uses it as "no id".
    if (c.accept("user")) r.user = number(c, c.next("user id"), UINT32_MAX - 1, "user id");
    if (c.accept("group")) r.group = number(c, c.next("group id"), UINT32_MAX - 1, "group id");
    // Accepted but not stored, as it adds no condition to the statement.
    if (c.accept("flags")) c.expect("any");
    if (c.accept("icmp6-type"))
        r.icmp6Types = list(c, "icmp6 type", [&](const std::string& t) { return number(c, t, 255, "icmp6 type"); });
    if (r.pass) {
        c.expect("no");
        c.expect("state");
        c.expect("tag");
    } else {
        c.expect("!");
        c.expect("tagged");
    }
    r.tag = c.next("tag");
    if (!isTagName(r.tag)) c.fail("bad tag name");
    // Without this, words behind a valid rule would be dropped silently and the rule would mean
    // something other than its text.
    if (!c.atEnd()) c.fail("unexpected text after the rule");

    // These checks need the whole line, because a clause read early can be ruled out by one read
    // later.
    bool ports = !r.fromPorts.empty() || !r.toPorts.empty();
    if ((ports || r.user || r.group) && !onlyTransport(r.protocols)) c.fail("ports and owners need proto tcp or udp");
    bool icmp6 = std::find(r.protocols.begin(), r.protocols.end(), "ipv6-icmp") != r.protocols.end();
    if (icmp6 && (r.protocols.size() != 1 || r.family != 6)) c.fail("ipv6-icmp needs inet6 and no other protocol");
    if (!r.icmp6Types.empty() && !icmp6) c.fail("icmp6-type needs proto ipv6-icmp");
    // Applies only when the rule names a family. Without one, both sides may mix IPv4 and IPv6,
    // and emit sorts them.
    for (const auto* side : {&r.from, &r.to})
        if (*side)
            for (const auto& h : **side)
                if (r.family != 0 && h.family != r.family) c.fail("address family mismatch");
    return r;
}

// One item is written bare, several as "{ tcp, udp }". Callers must not pass an empty list.
std::string set(const std::vector<std::string>& items) {
    if (items.size() == 1) return items.front();
    std::string out = "{ ";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + " }";
}

std::vector<std::string> ofFamily(const std::vector<Host>& list, int family) {
    std::vector<std::string> texts;
    for (const auto& h : list)
        if (h.family == family) texts.push_back(h.text);
    return texts;
}

// pf names the loopback lo0; on this system it is lo.
std::string linuxInterface(const std::string& name) { return name == "lo0" ? "lo" : name; }

// Both lists have one entry per emitted family, so equal positions come from the same rule.
struct Statements {
    std::vector<std::string> output;
    std::vector<std::string> uplink;
};

std::string joined(const std::vector<std::string>& parts) {
    std::string statement;
    for (const auto& p : parts) statement += (statement.empty() ? "" : " ") + p;
    return statement;
}

Statements emit(const Rule& r, Cursor& c) {
    std::vector<int> families;
    for (int f : {4, 6}) {
        if (r.family != 0 && r.family != f) continue;
        if (r.from && ofFamily(*r.from, f).empty()) continue;
        if (r.to && ofFamily(*r.to, f).empty()) continue;
        families.push_back(f);
    }
    if (families.empty()) c.fail("address family mismatch");
    bool restricted = r.family != 0 || r.from || r.to;
    // Family 0 means a single statement without any family condition. "block drop out quick all !
    // tagged T" thus becomes just "drop" in both chains, so it also covers what is neither IPv4
    // nor IPv6.
    if (!restricted) families = {0};

    Statements out;
    for (int f : families) {
        std::string ip = f == 6 ? "ip6" : "ip";
        std::vector<std::string> parts;
        if (!r.interface.empty()) parts.push_back("oifname \"" + linuxInterface(r.interface) + "\"");
        // The uplinks' chain is of the netdev family, where the frame's protocol tells the families apart.
        std::size_t familyAt = parts.size();
        // An address match already fixes the family, so the separate condition is needed only when
        // both sides are any.
        bool familyOnly = f != 0 && !r.from && !r.to;
        if (familyOnly) parts.push_back(f == 6 ? "meta nfproto ipv6" : "meta nfproto ipv4");
        if (r.from) parts.push_back(ip + " saddr " + set(ofFamily(*r.from, f)));
        if (r.to) parts.push_back(ip + " daddr " + set(ofFamily(*r.to, f)));
        if (!r.protocols.empty()) parts.push_back("meta l4proto " + set(r.protocols));
        if (!r.fromPorts.empty()) parts.push_back("th sport " + set(r.fromPorts));
        if (!r.toPorts.empty()) parts.push_back("th dport " + set(r.toPorts));
        if (!r.icmp6Types.empty()) parts.push_back("icmpv6 type " + set(r.icmp6Types));
        auto uplink = parts;
        // Replaced at the same position, so the two forms differ in this one condition and keep
        // the same order.
        if (familyOnly) uplink[familyAt] = f == 6 ? "meta protocol ip6" : "meta protocol ip";
        if (r.user) parts.push_back("meta skuid " + *r.user);
        if (r.group) parts.push_back("meta skgid " + *r.group);
        // The kernel matches an owner only for a socket of the hook's own namespace, so a frame
        // from another namespace never passes as the tunnel's.
        if (r.user) uplink.push_back("meta skuid " + *r.user);
        if (r.group) uplink.push_back("meta skgid " + *r.group);
        // The verdict must come last, since the comparison with the listing reads it from the end.
        // The tag is not emitted: a packet that an earlier pass would have tagged has already left
        // the chain by accept, so what reaches the drop is untagged.
        parts.push_back(r.pass ? "accept" : "drop");
        uplink.push_back(r.pass ? "accept" : "drop");
        out.output.push_back(joined(parts));
        out.uplink.push_back(joined(uplink));
    }
    return out;
}

// Gives equal rules equal text however they were spaced: "{tcp ,udp}" becomes "{ tcp, udp }".
std::string normal(const std::vector<std::string>& tokens) {
    std::string out;
    for (const auto& t : tokens) {
        if (!out.empty() && t != ",") out += ' ';
        out += t;
    }
    return out;
}

}  // namespace

// Blank lines produce nothing but are counted, so that error numbers fit the text as given. An
// empty text gives an empty translation and no error.
Translation translate(std::string_view text) {
    Translation result;
    std::size_t number = 0;
    std::size_t start = 0;
    // Start may equal the size, so the empty piece behind a final newline is still visited and
    // skipped. The step past the end then finishes the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        auto tokens = tokenize(line, number);
        if (tokens.empty()) continue;
        // Must come before the cursor, which takes the tokens over.
        auto spelled = normal(tokens);
        Cursor cursor(std::move(tokens), number);
        Rule rule = parse(cursor);
        // The first rule sets the tag for the text. With two tags, a block on one would in pf also
        // stop packets carrying the other, while the accept emitted for those would let them
        // through.
        if (result.tag.empty())
            result.tag = rule.tag;
        else if (rule.tag != result.tag)
            cursor.fail("every rule must carry the same tag");
        auto statements = emit(rule, cursor);
        for (auto& statement : statements.output) result.nftRules.push_back(std::move(statement));
        for (auto& statement : statements.uplink) result.uplinkRules.push_back(std::move(statement));
        result.rules.push_back(std::move(spelled));
    }
    return result;
}

// Statements that go ahead of the translated ones in the uplinks' chain, so their order matters:
// each accept is an exception to a drop further down. The last three drop IPv4 and IPv6 frames
// whose version bits disagree, and then whatever is neither, so the translated rules see only
// frames of those two protocols. As in the translated rules, each statement ends in accept or
// drop, which the listing check depends on.
const std::vector<std::string>& uplinkHead() {
    // Raw reads at the link-layer header: nftables' "ether type" would also ask for an input
    // device, which the egress hook has none of. 96 bits in lies the type, 128 the type inside one
    // tag; the IP version is the first four bits at the network header.
    static const std::vector<std::string> head = {
        "meta oiftype ether @ll,96,16 { 0x8100, 0x88a8 } meta skuid 0-4294967294 accept",
        "meta oiftype ether @ll,96,16 { 0x8100, 0x88a8 } @ll,128,16 != { 0x0800, 0x86dd, 0x8100, 0x88a8 } "
        "meta protocol != { ip, ip6 } accept",
        "meta oiftype ether @ll,96,16 { 0x8100, 0x88a8 } drop",
        "meta oiftype ether @ll,96,16 != { 0x0800, 0x86dd } meta protocol != { ip, ip6 } accept",
        "meta oiftype ether @ll,96,16 != { 0x0800, 0x86dd } drop",
        "meta oiftype ether @ll,96,16 0x0800 meta protocol != ip drop",
        "meta oiftype ether @ll,96,16 0x86dd meta protocol != ip6 drop",
        "meta oiftype != ether meta protocol != { ip, ip6 } @nh,0,4 != { 4, 6 } accept",
        "meta protocol ip @nh,0,4 != 4 drop",
        "meta protocol ip6 @nh,0,4 != 6 drop",
        "meta protocol != { ip, ip6 } drop",
    };
    return head;
}

// For names of actual devices, so unlike the check for rules it asks for no digit at the end. "."
// and ".." are refused because Linux does not allow them as device names. The characters let
// through include no quote, which matters because replaceBatch puts the name between quotes.
bool isPlainInterfaceName(std::string_view name) {
    return !name.empty() && name.size() <= maxInterfaceLength && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(), [](char ch) {
               return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                      ch == '-' || ch == '.';
           });
}

namespace {

// The policy is accept, so a packet that no statement matches goes through; blocking has to come
// from the statements themselves. The listing check insists on this same policy.
std::string chain(std::string_view name, const std::string& hook, const std::vector<std::string>& statements) {
    std::string text = "\tchain " + std::string(name) + " {\n\t\ttype filter hook " + hook + "; policy accept;\n";
    for (const auto& statement : statements) text += "\t\t" + statement + "\n";
    return text + "\t}\n";
}

}  // namespace

// Expects the translation and the names of the uplink devices, and returns the text without
// loading it.
std::string replaceBatch(const Translation& translation, const std::vector<std::string>& uplinks) {
    std::string inet = "inet " + std::string(tableName), netdev = "netdev " + std::string(tableName);
    // Declaring a table first makes its delete valid when it does not exist yet; the whole batch
    // is one transaction, so the old rules stay until the new ones are in.
    std::string batch = "table " + inet + "\ndelete table " + inet + "\ntable " + netdev + "\ndelete table " + netdev +
                        "\ntable " + inet + " {\n" +
                        chain(chainName, std::string(chainHook) + " priority " + std::to_string(chainPriority),
                              translation.nftRules) +
                        "}\n";
    // Both tables have been deleted in the batch by this point, so without uplinks a netdev chain
    // from an earlier load disappears and none replaces it.
    if (uplinks.empty()) return batch;
    std::string devices;
    for (const auto& name : uplinks) {
        // Throws before any text is returned, so one unfit name means no batch at all, not one
        // lacking that device.
        if (!isPlainInterfaceName(name)) throw std::invalid_argument("interface name unfit for a batch: " + name);
        // Two names en0 and en1 become "en0", "en1", each quoted and separated by a comma.
        devices += (devices.empty() ? "\"" : ", \"") + name + "\"";
    }
    // A copy, because the head is a shared static list that must not grow with each call.
    auto statements = uplinkHead();
    statements.insert(statements.end(), translation.uplinkRules.begin(), translation.uplinkRules.end());
    return batch + "table " + netdev + " {\n" +
           chain(uplinkChainName,
                 std::string(uplinkHook) + " devices = { " + devices + " } priority " + std::to_string(uplinkPriority),
                 statements) +
           "}\n";
}

// Uses the same declare-then-delete pairs as the replacement, so it also loads when one or both
// tables are absent and can be repeated.
std::string deleteBatch() {
    std::string inet = "inet " + std::string(tableName), netdev = "netdev " + std::string(tableName);
    return "table " + inet + "\ndelete table " + inet + "\ntable " + netdev + "\ndelete table " + netdev + "\n";
}

}  // namespace velmor::pf
