/*
 * Tests the reading of nftables listings with listings built by hand from a real translation, so
 * no nftables is needed. A builder produces a listing that matches; the parameterized suites then
 * each damage one thing in it and expect either a mismatch or a decode error. A last suite feeds
 * whole malformed documents to the function that extracts the items.
 */
#include "LinuxPlatform/PacketFilter/PfListing.h"

#include <functional>

#include <gtest/gtest.h>

namespace velmor::pf {
namespace {

// Translates to three statements per chain with the verdicts accept, accept, drop. The changes
// further down count on that order.
const std::string text =
    "pass out on lo0 all no state tag VELMOR_1000000\n"
    "pass out proto { tcp, udp } all user 0 group 1000000 flags any no state tag VELMOR_1000000\n"
    "block drop out quick all ! tagged VELMOR_1000000\n";

// A verdict is an object whose key names it, with null as the value; only the key is looked at
// when it is read back.
json::Value verdict(const std::string& name) { return json::Value{{name, nullptr}}; }

// The handle is the same for each rule, which does no harm because the comparison never reads
// handles.
json::Value rule(const std::string& family, const std::string& chain, std::vector<json::Value> expressions) {
    return {{"rule", {{"family", family}, {"table", "velmor_pf"}, {"chain", chain}, {"handle", 4}, {"expr", expressions}}}};
}

// The items nftables lists for the translation of `text`, as `nft -j list table` shows them.
json::Value listing(const Translation& t, bool uplinks) {
    json::Value items = json::Value::array();
    items.push_back({{"table", {{"family", "inet"}, {"name", "velmor_pf"}, {"handle", 1}}}});
    items.push_back({{"chain",
                      {{"family", "inet"}, {"table", "velmor_pf"}, {"name", "out"}, {"handle", 1}, {"type", "filter"},
                       {"hook", "postrouting"}, {"prio", 110}, {"policy", "accept"}}}});
    for (const auto& s : t.nftRules) {
        bool accepts = s.ends_with("accept");
        // One fixed match stands in for whatever the statement really tests, since only the last
        // expression of a rule is compared. It also gives these rules a first element that is no
        // verdict, which a change below uses.
        std::vector<json::Value> e = {json::parse(R"({"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "lo"}})")};
        e.push_back(verdict(accepts ? "accept" : "drop"));
        items.push_back(rule("inet", "out", e));
    }
    if (!uplinks) return items;
    items.push_back({{"table", {{"family", "netdev"}, {"name", "velmor_pf"}, {"handle", 2}}}});
    items.push_back({{"chain",
                      {{"family", "netdev"}, {"table", "velmor_pf"}, {"name", "uplink"}, {"handle", 1}, {"type", "filter"},
                       {"hook", "egress"}, {"prio", 0}, {"policy", "accept"}}}});
    auto statements = uplinkHead();
    statements.insert(statements.end(), t.uplinkRules.begin(), t.uplinkRules.end());
    // These rules hold nothing but a verdict, so their only expression is also their last.
    for (const auto& s : statements) items.push_back(rule("netdev", "uplink", {verdict(s.ends_with("accept") ? "accept" : "drop")}));
    return items;
}

TEST(PfListing, ReadsBackWhatWasLoaded) {
    auto t = translate(text);
    EXPECT_TRUE(listingMatches(listing(t, false), t, false));
    EXPECT_TRUE(listingMatches(listing(t, true), t, true));
    // The uplinks' chain is either expected or must be absent.
    EXPECT_FALSE(listingMatches(listing(t, true), t, false));
    // No item is out of place here, so the pass over the items finds nothing wrong; the netdev
    // chain is counted 0 times, and the final comparison fails.
    EXPECT_FALSE(listingMatches(listing(t, false), t, true));
}

TEST(PfListing, ItemsOfOneDocumentWithoutTheVersionHeader) {
    auto items = listedItems(
        R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}}, {"table": {"family": "inet", "name": "velmor_pf", "handle": 3}}]})");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["table"]["handle"], 3);
}

// One named edit of a matching listing. The name becomes part of the test's name, so within a
// suite it must be unique and made of letters, digits and underscores.
struct Change {
    std::string name;
    std::function<void(json::Value&)> apply;
};

// GoogleTest finds this by argument lookup and prints the name; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

// Returns a reference into the listing, so that an edit through it changes the listing itself. The
// counter drops only for items of the right kind and family: with nth 2, two such rules are passed
// over and the third is returned.
json::Value& item(json::Value& items, const std::string& kind, const std::string& family, std::size_t nth = 0) {
    for (auto& i : items)
        if (i.contains(kind) && i[kind]["family"] == family && nth-- == 0) return i[kind];
    // Stops a change whose target does not exist, which would otherwise leave the listing
    // untouched.
    throw std::logic_error("no such item");
}

class ChangedListing : public ::testing::TestWithParam<Change> {};

// The listing matches before the change, as the first test shows, so a false here comes from the
// one edit alone.
TEST_P(ChangedListing, DoesNotReadBack) {
    auto t = translate(text);
    auto items = listing(t, true);
    GetParam().apply(items);
    EXPECT_FALSE(listingMatches(items, t, true));
}

// Each entry breaks one rule of the comparison. Rule 2 of the inet chain is the drop, so turning
// it to accept gives accept, accept, accept. Position 3 in the listing is the second inet rule,
// behind the table, the chain and the first rule; erasing it leaves accept, drop.
INSTANTIATE_TEST_SUITE_P(
    Tampered, ChangedListing,
    ::testing::Values(
        Change{"OutputHook", [](json::Value& i) { item(i, "chain", "inet")["hook"] = "output"; }},
        Change{"OutputPriority", [](json::Value& i) { item(i, "chain", "inet")["prio"] = 100; }},
        Change{"DropPolicy", [](json::Value& i) { item(i, "chain", "netdev")["policy"] = "drop"; }},
        Change{"UplinkHook", [](json::Value& i) { item(i, "chain", "netdev")["hook"] = "ingress"; }},
        Change{"VerdictTurned", [](json::Value& i) { item(i, "rule", "inet", 2)["expr"].back() = verdict("accept"); }},
        Change{"VerdictMissing",
               [](json::Value& i) {
                   auto& e = item(i, "rule", "inet", 0)["expr"];
                   // Leaves only the match from the builder, so the rule's last expression is no
                   // longer a verdict.
                   e.erase(e.begin() + 1);
               }},
        Change{"RuleMissing", [](json::Value& i) { i.erase(i.begin() + 3); }},
        Change{"RuleAdded",
               [](json::Value& i) { i.push_back(rule("netdev", "uplink", {verdict("accept")})); }},
        Change{"JumpInsteadOfVerdict",
               [](json::Value& i) { item(i, "rule", "netdev", 0)["expr"].back() = json::parse(R"({"jump": {"target": "x"}})"); }},
        Change{"EmptyRule", [](json::Value& i) { item(i, "rule", "netdev", 1)["expr"] = json::Value::array(); }},
        Change{"SecondChain",
               [](json::Value& i) {
                   // Works on a copy under a new name, so the expected chain stays intact and only
                   // the additional one can cause the mismatch.
                   auto copy = json::Value{{"chain", item(i, "chain", "inet")}};
                   copy["chain"]["name"] = "other";
                   i.push_back(copy);
               }},
        Change{"ChainTwice", [](json::Value& i) { i.push_back(json::Value{{"chain", item(i, "chain", "inet")}}); }},
        Change{"ForeignTable", [](json::Value& i) { item(i, "chain", "inet")["table"] = "filter"; }},
        Change{"OtherTableListed",
               [](json::Value& i) { i.push_back(json::parse(R"({"table": {"family": "ip", "name": "nat", "handle": 9}})")); }}),
    [](const auto& info) { return info.param.name; });

// A listing of another form fails as the strict reader does, never with the JSON library's own
// exceptions.
class MalformedListing : public ::testing::TestWithParam<Change> {};

// The comparison returns false at the first difference it meets, so the rest of the listing must
// match for it to reach the malformed item at all.
TEST_P(MalformedListing, IsADecodeError) {
    auto t = translate(text);
    auto items = listing(t, true);
    GetParam().apply(items);
    EXPECT_THROW(listingMatches(items, t, true), json::DecodeError);
}

// Wrong types, missing keys and items that are not objects. The priority cases leave type and hook
// alone because those are compared first, and a difference there would end the check before the
// priority is read.
INSTANTIATE_TEST_SUITE_P(
    WrongTypes, MalformedListing,
    ::testing::Values(
        Change{"ChainNameNumber", [](json::Value& i) { item(i, "chain", "inet")["name"] = 5; }},
        Change{"ChainFamilyMissing", [](json::Value& i) { item(i, "chain", "inet").erase("family"); }},
        Change{"PriorityText", [](json::Value& i) { item(i, "chain", "inet")["prio"] = "110"; }},
        Change{"PriorityFraction", [](json::Value& i) { item(i, "chain", "netdev")["prio"] = 0.5; }},
        Change{"HookArray", [](json::Value& i) { item(i, "chain", "inet")["hook"] = json::Value::array(); }},
        Change{"ChainNotObject", [](json::Value& i) { item(i, "chain", "netdev") = "uplink"; }},
        Change{"ExpressionsObject", [](json::Value& i) { item(i, "rule", "inet")["expr"] = json::Value::object(); }},
        Change{"ExpressionText", [](json::Value& i) { item(i, "rule", "inet")["expr"].back() = "accept"; }},
        Change{"RuleFamilyNumber", [](json::Value& i) { item(i, "rule", "inet")["family"] = 1; }},
        Change{"RuleChainMissing", [](json::Value& i) { item(i, "rule", "netdev").erase("chain"); }},
        Change{"TableNameNull", [](json::Value& i) { item(i, "table", "inet")["name"] = nullptr; }},
        Change{"ItemNotObject", [](json::Value& i) { i.push_back(7); }},
        Change{"ItemsNotArray", [](json::Value& i) { i = json::Value::object(); }}),
    [](const auto& info) { return info.param.name; });

// The parameter is a complete document as text, not an edit of a listing.
class MalformedDocument : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedDocument, IsADecodeError) { EXPECT_THROW(listedItems(GetParam()), json::DecodeError); }

// Covers text that is no JSON, a wrong type at each level, a missing "nftables" key, and valid
// JSON followed by stray text.
INSTANTIATE_TEST_SUITE_P(Documents, MalformedDocument,
                         ::testing::Values("", "nftables", "[]", R"({"nftables": {}})", R"({"nftables": [1]})",
                                           R"({"tables": []})", R"({"nftables": [{"metainfo": {}}]} x)"));

}  // namespace
}  // namespace velmor::pf
