/*
 * Checks how preferences turn into JSON and back, and when a store lets them be saved. The
 * decoding half is a table: a row gives a document and says whether decode() takes it, with an
 * optional check of the value read. The store half drives read() and save() on an in-memory store
 * whose failures are switched on and off. Default preferences carry a random hardware id, so tests
 * that compare whole values fix that id, copy a value or read back the one they saved.
 */
#include "Model/Preferences.h"

#include <functional>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "Model/PreferencesStore.h"
#include "Support/Failure.h"
#include "TestSupport/ModelFakes.h"

namespace velmor {
namespace {

// These three records are spliced into documents as raw JSON; the server and network are also
// parsed on their own for the round trip.
const std::string server =
    R"({"name":"🇳🇱 Amsterdam","host":"nl.example","port":443,"type":"vless","properties":{"uuid":"u"},"tls":true})";
const std::string rule = R"({"type":"domain_suffix","value":"example.org","action":"direct"})";
const std::string network =
    R"({"name":"Дом","cidr":"192.168.50.0/24","enabled":true,"servers":["0123456789abcdef01234567"]})";

// Adds nothing but the braces, so the pieces bring their own commas: optional fields end with one,
// and `required` comes last without.
std::string document(const std::string& fields) { return "{" + fields + "}"; }
// proxy and auto are the opposite of their defaults (false and true), so a decoder that left the
// defaults standing would fail EveryKeyPresent.
const std::string required = R"("proxy":true,"auto":false,"hardware":"00112233aabbccdd")";

// check does nothing unless given, so a row that is refused can end at `false`.
struct DecodeRow {
    std::string name;
    std::string document;
    bool decodes;
    std::function<void(const Preferences&)> check = [](const Preferences&) {};
};

class PreferencesDecoding : public ::testing::TestWithParam<DecodeRow> {};

// A refusal must be json::DecodeError here; turning it into Failure::keychain is the store's work.
// A refused row returns early because there is no value to check.
TEST_P(PreferencesDecoding, ReadsOrRefusesTheWholeDocument) {
    const auto& row = GetParam();
    if (!row.decodes) {
        EXPECT_THROW(Preferences::decode(row.document), json::DecodeError);
        return;
    }
    Preferences p = Preferences::decode(row.document);
    row.check(p);
}

// The name of a row becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores. The refused rows that start from `required` add one bad field to an
// otherwise complete document, so the refusal can only come from that field.
INSTANTIATE_TEST_SUITE_P(
    Keys, PreferencesDecoding,
    ::testing::Values(
        DecodeRow{"EveryKeyPresent",
                  document(R"("subscription":"https://sub.example/p/abcdef0123456789","selected":"0123456789abcdef01234567",)"
                           R"("protectedServers":[)" + server + R"(],"trafficRules":[)" + rule +
                           R"(],"localNetworks":[)" + network + "]," + required),
                  true,
                  [](const Preferences& p) {
                      EXPECT_EQ(p.subscription, "https://sub.example/p/abcdef0123456789");
                      EXPECT_EQ(p.selected, "0123456789abcdef01234567");
                      // ASSERT rather than EXPECT: it leaves the lambda before an absent list is
                      // dereferenced on the next line.
                      ASSERT_TRUE(p.protectedServers);
                      ASSERT_EQ(p.protectedServers->size(), 1u);
                      EXPECT_EQ(p.protectedServers->front().name, "🇳🇱 Amsterdam");
                      EXPECT_TRUE(p.proxy);
                      EXPECT_FALSE(p.auto_);
                      ASSERT_TRUE(p.trafficRules);
                      EXPECT_EQ(p.trafficRules->front().value, "example.org");
                      ASSERT_TRUE(p.localNetworks);
                      EXPECT_EQ(p.localNetworks->front().name, "Дом");
                      EXPECT_EQ(p.hardware, "00112233aabbccdd");
                  }},
        DecodeRow{"OptionalKeysAbsent", document(required), true,
                  [](const Preferences& p) {
                      EXPECT_FALSE(p.subscription);
                      EXPECT_FALSE(p.selected);
                      EXPECT_FALSE(p.protectedServers);
                      EXPECT_FALSE(p.trafficRules);
                      EXPECT_FALSE(p.localNetworks);
                  }},
        DecodeRow{"OptionalKeysNull",
                  document(R"("subscription":null,"selected":null,"protectedServers":null,"trafficRules":null,)"
                           R"("localNetworks":null,)" + required),
                  true,
                  [](const Preferences& p) {
                      // Comparing whole values works because both documents state the hardware id;
                      // two defaulted ids would differ.
                      EXPECT_EQ(p, Preferences::decode(document(required)));
                  }},
        DecodeRow{"EmptyListsStayLists", document(R"("trafficRules":[],"protectedServers":[],)" + required), true,
                  [](const Preferences& p) {
                      // Present but empty: a decoder that turned [] into an absent list would fail
                      // here.
                      ASSERT_TRUE(p.trafficRules);
                      EXPECT_TRUE(p.trafficRules->empty());
                      ASSERT_TRUE(p.protectedServers);
                      EXPECT_TRUE(p.protectedServers->empty());
                  }},
        DecodeRow{"UnknownKeysIgnored", document(R"("theme":"dark","version":2,)" + required), true,
                  [](const Preferences& p) { EXPECT_EQ(p, Preferences::decode(document(required))); }},
        DecodeRow{"ProxyMissing", document(R"("auto":false,"hardware":"00112233aabbccdd")"), false},
        DecodeRow{"AutoMissing", document(R"("proxy":true,"hardware":"00112233aabbccdd")"), false},
        DecodeRow{"HardwareMissing", document(R"("proxy":true,"auto":false)"), false},
        DecodeRow{"RequiredNull", document(R"("proxy":null,"auto":false,"hardware":"00112233aabbccdd")"), false},
        DecodeRow{"ProxyAsText", document(R"("proxy":"true","auto":false,"hardware":"00112233aabbccdd")"), false},
        DecodeRow{"AutoAsNumber", document(R"("proxy":true,"auto":1,"hardware":"00112233aabbccdd")"), false},
        DecodeRow{"HardwareAsNumber", document(R"("proxy":true,"auto":false,"hardware":5)"), false},
        DecodeRow{"SelectedAsNumber", document(R"("selected":7,)" + required), false},
        DecodeRow{"SubscriptionAsNumber", document(R"("subscription":3,)" + required), false},
        DecodeRow{"SubscriptionNotALink", document(R"("subscription":"https://sub example/p",)" + required), false},
        DecodeRow{"SubscriptionEmpty", document(R"("subscription":"",)" + required), false},
        DecodeRow{"ServersAsObject", document(R"("protectedServers":{},)" + required), false},
        DecodeRow{"ServerWithoutHost",
                  document(R"("protectedServers":[{"name":"n","port":1,"type":"vless","properties":{},"tls":false}],)" +
                           required),
                  false},
        DecodeRow{"RulesAsText", document(R"("trafficRules":"none",)" + required), false},
        DecodeRow{"RuleWithUnknownAction",
                  document(R"("trafficRules":[{"type":"domain","value":"a.example","action":"maybe"}],)" + required),
                  false},
        DecodeRow{"NetworkAsNumber", document(R"("localNetworks":[1],)" + required), false},
        DecodeRow{"NotAnObject", "[]", false}),
    [](const auto& info) { return info.param.name; });

// The hardware id is left out, as it has no fixed default; its form is tested below.
TEST(Preferences, DefaultValue) {
    Preferences p;
    EXPECT_FALSE(p.proxy);
    EXPECT_TRUE(p.auto_);
    EXPECT_FALSE(p.subscription || p.selected || p.protectedServers || p.trafficRules || p.localNetworks);
}

TEST(Preferences, DeviceIdIsSixteenLowercaseHexDigitsAndNewEachTime) {
    std::set<std::string> seen;
    // The set drops duplicates, so one repeated id among the 50 would leave fewer than 50 entries.
    for (int i = 0; i < 50; ++i) {
        std::string id = Preferences().hardware;
        // regex_match has to cover the whole string, so 17 digits or one uppercase letter would
        // fail.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Preferences, EncodingLeavesAbsentFieldsOutAndRoundTrips) {
    Preferences p;
    // Replaces the random id so that the encoded text can be compared exactly, key order included.
    p.hardware = "00112233aabbccdd";
    EXPECT_EQ(p.encode(), R"({"proxy":false,"auto":true,"hardware":"00112233aabbccdd"})");

    p.subscription = "https://sub.example/p/abcdef0123456789";
    p.selected = "0123456789abcdef01234567";
    // Set but empty, so it has to appear in the text as [] instead of being left out.
    p.trafficRules = std::vector<TrafficRule>{};
    p.protectedServers = std::vector<Endpoint>{Endpoint::fromJson(json::parse(server))};
    p.localNetworks = std::vector<LocalNetwork>{LocalNetwork::fromJson(json::parse(network))};
    std::string text = p.encode();
    EXPECT_NE(text.find(R"("trafficRules":[])"), std::string::npos) << text;
    // None of the values set above contains the word, so finding it would mean an absent field was
    // written as null.
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    EXPECT_EQ(Preferences::decode(text), p);
}

TEST(Preferences, AbsentAndEmptyListsDiffer) {
    Preferences a;
    // Copied, not default-constructed: a second default would have another hardware id and the two
    // would differ whatever the lists held.
    Preferences b = a;
    b.localNetworks = std::vector<LocalNetwork>{};
    EXPECT_NE(a, b);
}

// The store's rule: no save until a read has succeeded (or found a document that does not decode);
// a missing item is a successful read.
TEST(PreferencesStore, MissingItemReadsAsDefaultsAndAllowsSaving) {
    testing::MemoryStore store;
    Preferences first = store.read();
    Preferences second = store.read();
    // With nothing stored, each read builds new defaults and so a new id. The id settles only once
    // a value is saved, as the last lines show.
    EXPECT_NE(first.hardware, second.hardware);
    EXPECT_EQ(store.writes, 0);
    store.save(first);
    EXPECT_EQ(store.read(), first);
}

TEST(PreferencesStore, SavingIsRefusedUntilAReadSucceeds) {
    testing::MemoryStore store;
    Preferences kept;
    kept.subscription = "https://sub.example/p/abcdef0123456789";
    // Put in directly, since save() would refuse on a store that has not been read.
    store.document = kept.encode();

    store.failReads = true;
    EXPECT_THROW(store.read(), Failure);
    EXPECT_THROW(store.save(Preferences{}), Failure);
    // The refusal comes before anything is written, so the stored document is untouched.
    EXPECT_EQ(store.document, kept.encode());

    store.failReads = false;
    // A good read lifts the unreachable standing, and the save below goes through.
    EXPECT_EQ(store.read(), kept);
    Preferences changed = kept;
    changed.proxy = true;
    store.save(changed);
    EXPECT_EQ(store.read(), changed);
}

// A document that does not decode is not repaired by the read; it stays until the next save, which
// keeps it aside and replaces it.
TEST(PreferencesStore, AnUndecodableDocumentFailsTheReadAndTheNextSaveReplacesIt) {
    testing::MemoryStore store;
    // Well-formed JSON that lacks only the required hardware key, so it is the decoding that
    // fails, not the loading.
    const std::string damaged = R"({"proxy":false,"auto":true})";
    store.document = damaged;
    try {
        store.read();
        // Reached only if read() does not throw; without it the test would pass with no failure
        // seen.
        FAIL() << "read a document without hardware";
    } catch (Failure failure) {
        EXPECT_EQ(failure, Failure::keychain);
    }
    EXPECT_EQ(store.document, damaged);
    // The failed read changed nothing but the standing, which is what permits the save below.
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(store.standing(), PreferencesStore::Standing::undecodable);

    Preferences next;
    next.proxy = true;
    store.save(next);
    EXPECT_EQ(store.aside, damaged);
    EXPECT_EQ(store.read(), next);
    // Only the damaged document is kept aside, once.
    store.aside.reset();
    // The previous save left the standing at read, so this one goes straight to store() and the
    // cleared `aside` stays empty.
    store.save(Preferences{});
    EXPECT_FALSE(store.aside);
}

TEST(PreferencesStore, AnUndecodableDocumentThatCannotBeKeptAsideStays) {
    testing::MemoryStore store;
    const std::string damaged = R"({"proxy":false,"auto":true})";
    store.document = damaged;
    EXPECT_THROW(store.read(), Failure);
    store.failWrites = true;
    // The save tries to keep the document aside before it replaces it, so failing there must leave
    // the damaged text as the stored document.
    EXPECT_THROW(store.save(Preferences{}), Failure);
    EXPECT_EQ(store.document, damaged);
    EXPECT_FALSE(store.aside);
    store.failWrites = false;
    // The retry still has the damaged text to keep aside: save() clears undecodable_ only after
    // store() has succeeded.
    store.save(Preferences{});
    EXPECT_EQ(store.aside, damaged);
}

TEST(PreferencesStore, AFailedWriteIsKeychain) {
    testing::MemoryStore store;
    // Needed to get past the check in save(): on an unread store it throws the same
    // Failure::keychain, and the test would pass without trying a write.
    store.read();
    store.failWrites = true;
    try {
        store.save(Preferences{});
        FAIL();
    } catch (Failure failure) {
        EXPECT_EQ(failure, Failure::keychain);
    }
    EXPECT_FALSE(store.document);
}

}  // namespace
}  // namespace velmor
