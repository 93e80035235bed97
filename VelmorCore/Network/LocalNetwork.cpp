/*
 * Checks named IPv4 networks, picks the ones enabled for a server, and works out which prefixes
 * may be tunneled and which are excluded. The result of selected has the form tunnelNetworks
 * takes, and the list that returns can serve as the tunneling argument of localExclusions and
 * exclusions. Prefixes travel as text and become IPv4Prefix values only for comparing and
 * splitting. Validation reports every broken rule with the same failure, while the Network methods
 * skip or pass through texts that do not parse.
 */
#include "Network/LocalNetwork.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "Network/Address.h"
#include "Network/Network.h"
#include "Support/Failure.h"
#include "Support/Numbers.h"
#include "Support/Unicode.h"

namespace velmor {
namespace {

// A canonical IPv4 prefix: no host bit of base is set.
class IPv4Prefix {
public:
    // Requires exactly one slash, unlike containsIP, whose splitting drops empty pieces.
    static std::optional<IPv4Prefix> parse(std::string_view text) {
        auto slash = text.find('/');
        if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
            return std::nullopt;
        auto bytes = ipBytes(text.substr(0, slash));
        if (!bytes || bytes->size() != 4) return std::nullopt;
        auto bits = numbers::parseInteger(text.substr(slash + 1));
        if (!bits || *bits < 0 || *bits > 32) return std::nullopt;
        std::uint32_t base = 0;
        for (auto byte : *bytes) base = (base << 8) | byte;
        IPv4Prefix prefix(base, static_cast<int>(*bits));
        if ((base & ~mask(prefix.bits_)) != 0) return std::nullopt;
        return prefix;
    }

    static const std::vector<IPv4Prefix>& privateRanges() {
        // Dereferencing without a check holds only while these literals stay canonical; a changed
        // entry with host bits would parse to nothing.
        static const std::vector<IPv4Prefix> ranges = {
            *parse("10.0.0.0/8"), *parse("172.16.0.0/12"), *parse("192.168.0.0/16")};
        return ranges;
    }

    std::string description() const {
        std::string text;
        for (int shift = 24; shift >= 0; shift -= 8) {
            if (!text.empty()) text += ".";
            text += numbers::format(static_cast<std::int64_t>((base_ >> shift) & 0xFF));
        }
        return text + "/" + numbers::format(static_cast<std::int64_t>(bits_));
    }

    bool contains(const IPv4Prefix& other) const {
        // A prefix contains itself, and a longer one whose leading bits match.
        return bits_ <= other.bits_ && (other.base_ & mask(bits_)) == base_;
    }
    // Two aligned blocks either nest or are disjoint, so testing containment both ways finds every
    // overlap.
    bool overlaps(const IPv4Prefix& other) const { return contains(other) || other.contains(*this); }

    // This prefix minus the holes, as the largest aligned blocks in ascending order.
    std::vector<std::string> excluding(const std::vector<IPv4Prefix>& holes) const {
        std::vector<IPv4Prefix> inside;
        for (const auto& hole : holes)
            if (contains(hole)) inside.push_back(hole);
        if (inside.empty()) return {description()};
        // A hole equal to this block removes it whole. This also ends the recursion: a hole inside
        // a /32 must be that same /32, so the split below never goes past 32 bits.
        for (const auto& hole : inside)
            if (hole.bits_ == bits_) return {};
        IPv4Prefix lower(base_, bits_ + 1);
        IPv4Prefix upper(base_ | (std::uint32_t{1} << (31 - bits_)), bits_ + 1);
        auto result = lower.excluding(inside);
        auto rest = upper.excluding(inside);
        result.insert(result.end(), rest.begin(), rest.end());
        return result;
    }

private:
    IPv4Prefix(std::uint32_t base, int bits) : base_(base), bits_(bits) {}

    static std::uint32_t mask(int bits) {
        // Zero is handled apart because shifting a 32-bit value by 32 is undefined.
        return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    }

    std::uint32_t base_;
    int bits_;
};

// Capital hex digits are refused, so ids that differ only in case cannot both pass.
bool isServerId(const std::string& id) {
    return id.size() == 24 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

json::Ordered LocalNetwork::toJson() const {
    json::Ordered out = json::Ordered::object();
    out["name"] = name;
    out["cidr"] = cidr;
    out["enabled"] = enabled;
    out["servers"] = servers;
    return out;
}

// Reads the four keys that toJson writes; the rules on their contents are applied separately by
// validate.
LocalNetwork LocalNetwork::fromJson(const json::Value& value) {
    json::Object object(value);
    return LocalNetwork{object.string("name"), object.string("cidr"), object.boolean("enabled"),
                        object.strings("servers")};
}

void LocalNetwork::validatePrefixes(const std::vector<std::string>& prefixes) {
    std::vector<IPv4Prefix> accepted;
    for (const auto& text : prefixes) {
        auto prefix = IPv4Prefix::parse(text);
        // Comparing with the regenerated text allows one spelling for each prefix.
        if (!prefix || prefix->description() != text) throw Failure::localNetwork;
        const auto& ranges = IPv4Prefix::privateRanges();
        if (std::none_of(ranges.begin(), ranges.end(), [&](const auto& r) { return r.contains(*prefix); }))
            throw Failure::localNetwork;
        // Equal prefixes overlap, so this catches duplicates as well.
        if (std::any_of(accepted.begin(), accepted.end(), [&](const auto& p) { return p.overlaps(*prefix); }))
            throw Failure::localNetwork;
        accepted.push_back(*prefix);
    }
}

void LocalNetwork::validate(const std::vector<LocalNetwork>& networks) {
    std::vector<std::string> prefixes;
    for (const auto& network : networks) prefixes.push_back(network.cidr);
    validatePrefixes(prefixes);
    for (const auto& network : networks) {
        // Such a name could be counted but never saved as JSON.
        if (!unicode::isValidUtf8(network.name)) throw Failure::localNetwork;
        auto count = unicode::characterCount(network.name);
        if (count < 1 || count > 40) throw Failure::localNetwork;
        if (unicode::trimmed(network.name).empty()) throw Failure::localNetwork;
        if (unicode::hasControlOrFormat(network.name)) throw Failure::localNetwork;
        if (network.servers.empty()) throw Failure::localNetwork;
        // Ids must be unique within one network, but different networks may name the same server.
        std::set<std::string> seen;
        for (const auto& id : network.servers)
            if (!seen.insert(id).second || !isServerId(id)) throw Failure::localNetwork;
    }
}

std::optional<std::vector<std::string>> LocalNetwork::selected(const std::optional<std::vector<LocalNetwork>>& networks,
                                                               std::string_view server) {
    if (!networks) return std::nullopt;
    std::vector<std::string> result;
    for (const auto& network : *networks)
        if (network.enabled && std::find(network.servers.begin(), network.servers.end(), server) != network.servers.end())
            result.push_back(network.cidr);
    // No match gives the same empty optional as no list, and tunnelNetworks turns that into an
    // empty result.
    if (result.empty()) return std::nullopt;
    std::sort(result.begin(), result.end());
    return result;
}

std::vector<std::string> Network::tunnelNetworks(const std::optional<std::vector<std::string>>& networks) const {
    // The uplink must be present here because its router is read in the loop below.
    if (!networks || !routes.uplink) return {};
    std::vector<IPv4Prefix> blocked;
    // Entries that are not canonical IPv4 prefixes, IPv6 routes among them, block nothing.
    for (const auto* group : {&routes.work, &routes.attached})
        for (const auto& text : *group)
            if (auto prefix = IPv4Prefix::parse(text)) blocked.push_back(*prefix);
    std::vector<std::string> kept;
    for (const auto& text : *networks) {
        auto prefix = IPv4Prefix::parse(text);
        if (!prefix) continue;
        // A network is dropped whole, not split, when it holds the source address, the router or a
        // DNS server, or when it overlaps a work or attached route.
        if (containsIP(text, source) || containsIP(text, routes.uplink->router)) continue;
        if (std::any_of(dns.begin(), dns.end(), [&](const auto& server) { return containsIP(text, server); })) continue;
        if (std::any_of(blocked.begin(), blocked.end(), [&](const auto& b) { return b.overlaps(*prefix); })) continue;
        kept.push_back(text);
    }
    return kept;
}

std::vector<std::string> Network::localExclusions(const std::vector<std::string>& tunneling) {
    if (tunneling.empty()) return local();
    std::vector<IPv4Prefix> holes;
    for (const auto& text : tunneling)
        if (auto prefix = IPv4Prefix::parse(text)) holes.push_back(*prefix);
    std::vector<std::string> result;
    for (const auto& entry : local()) {
        // Only canonical IPv4 entries can be cut; others, such as IPv6 prefixes, are kept as they
        // are.
        if (auto prefix = IPv4Prefix::parse(entry)) {
            auto pieces = prefix->excluding(holes);
            result.insert(result.end(), pieces.begin(), pieces.end());
        } else {
            result.push_back(entry);
        }
    }
    return result;
}

std::vector<std::string> Network::exclusions(std::string_view endpoint, const std::vector<std::string>& tunneling) const {
    auto servers = dns;
    servers.insert(std::string(endpoint));
    // Holes are cut from the local ranges alone. Work routes and server addresses are added
    // afterwards, so they stay excluded even inside a tunneled network.
    auto local = localExclusions(tunneling);
    std::set<std::string> all(local.begin(), local.end());
    all.insert(routes.work.begin(), routes.work.end());
    for (const auto& server : servers)
        if (auto prefix = routePrefix(server)) all.insert(*prefix);
    return {all.begin(), all.end()};
}

}  // namespace velmor
