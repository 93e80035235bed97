/*
 * Checks a JSON listing from nftables against the translation that was loaded. One function strips
 * the listing to its items; the other builds the expected chains from the translation, collects
 * the listed chains and rules in one pass, and compares the two at the end. Only chain settings
 * and verdicts are compared, not the match conditions of a rule. A well-formed listing that
 * differs gives false, while a malformed one throws.
 */
#include "LinuxPlatform/PacketFilter/PfListing.h"

#include <map>
#include <string>
#include <vector>

namespace velmor::pf {

namespace {

// What one chain must look like: its hook, its priority and one verdict per statement, in load
// order.
struct ExpectedChain {
    std::string_view hook;
    int priority;
    std::vector<std::string> verdicts;
};

// Relies on each statement ending in its verdict: "meta skuid 0 accept" gives "accept", and
// whatever does not end that way counts as a drop.
std::string verdictOf(const std::string& statement) {
    return statement.size() >= 6 && statement.compare(statement.size() - 6, 6, "accept") == 0 ? "accept" : "drop";
}

std::vector<std::string> verdicts(const std::vector<std::string>& statements) {
    std::vector<std::string> out;
    for (const auto& s : statements) out.push_back(verdictOf(s));
    return out;
}

// "accept", "drop" or "other", from a rule's last expression.
std::string verdictOf(const json::Value& expression) {
    const auto& e = json::object(expression);
    if (e.contains("accept")) return "accept";
    if (e.contains("drop")) return "drop";
    return "other";
}

}  // namespace

json::Value listedItems(std::string_view listing) {
    auto document = json::parse(listing);
    json::Value items = json::Value::array();
    for (const auto& item : json::array(json::Object(document).at("nftables")))
        if (!json::object(item).contains("metainfo")) items.push_back(item);
    return items;
}

bool listingMatches(const json::Value& items, const Translation& translation, bool uplinks) {
    std::map<std::string, ExpectedChain> expected;
    // Keys are the family and the chain name, as in "inet out", because the inet and netdev tables
    // share one name and the family alone tells them apart.
    expected["inet " + std::string(chainName)] = {chainHook, chainPriority, verdicts(translation.nftRules)};
    if (uplinks) {
        // The head goes first, in the same order as replaceBatch writes it; a different order here
        // would make a correct load look wrong.
        auto statements = uplinkHead();
        statements.insert(statements.end(), translation.uplinkRules.begin(), translation.uplinkRules.end());
        expected["netdev " + std::string(uplinkChainName)] = {uplinkHook, uplinkPriority, verdicts(statements)};
    }
    // Filled during the pass and judged only after it, since a missing chain or rule shows only
    // once all items are seen.
    std::map<std::string, std::vector<std::string>> found;
    std::map<std::string, int> chains;
    for (const auto& item : json::array(items)) {
        json::Object o(item);
        if (const auto* chain = o.find("chain")) {
            json::Object c(*chain);
            auto key = c.string("family") + " " + c.string("name");
            auto wanted = expected.find(key);
            // A chain that was not asked for fails at once, even inside the right table.
            if (c.string("table") != tableName || wanted == expected.end()) return false;
            if (c.optionalString("type") != "filter" || c.optionalString("hook") != wanted->second.hook ||
                c.optionalInteger<int>("prio") != wanted->second.priority || c.optionalString("policy") != "accept")
                return false;
            ++chains[key];
        } else if (const auto* rule = o.find("rule")) {
            json::Object r(*rule);
            auto key = r.string("family") + " " + r.string("chain");
            auto wanted = expected.find(key);
            if (r.string("table") != tableName || wanted == expected.end()) return false;
            const auto& expressions = json::array(r.at("expr"));
            if (expressions.empty()) return false;
            // A last expression that is no verdict, such as a jump, becomes "other", which no
            // expected chain contains and so never matches.
            found[key].push_back(verdictOf(expressions.back()));
        } else if (const auto* table = o.find("table")) {
            if (json::Object(*table).string("name") != tableName) return false;
        }
    }
    for (const auto& [key, chain] : expected)
        if (chains[key] != 1 || found[key] != chain.verdicts) return false;
    return true;
}

}  // namespace velmor::pf
