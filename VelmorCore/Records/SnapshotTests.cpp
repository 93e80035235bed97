/*
 * Pins the JSON form of a Snapshot as exact text and checks that reading it gives an equal value.
 * Two fixed texts carry the tests: the default state, with just the required keys, and a full
 * state, with every key. The refusal tests take the default text, spoil one key and expect a
 * DecodeError. The equality tests guard the comparison that the round trips rely on.
 */
#include "Records/Snapshot.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

constexpr const char* defaultText =
    R"({"revision":0,"mode":"stopped","protection":"off","protectionFailed":false,"work":"none","hasGateway":false})";

// The since value is 9131 whole days after 2001-01-01, which is 2026-01-01, plus a quarter second.
// A quarter is exact in binary, so the number is written back with the same digits.
constexpr const char* fullText =
    R"({"revision":42,"mode":"vpn","protection":"smart","protectionFailed":true,"serverID":"0123456789abcdef01234567",)"
    R"("since":788918400.25,"uplink":{"device":"en0","router":"192.168.1.1"},"work":"split","hasGateway":true,)"
    R"("reason":"Состояние изменилось. Повторите действие.","latency":87,"rulesPort":8082,)"
    R"("tunnelNetworks":["10.1.0.0/16","192.168.50.0/24"]})";

// The value behind fullText; the two must be changed together. Each field differs from its
// default, so a key lost in either direction breaks the round trip.
Snapshot full() {
    Snapshot s;
    s.revision = 42;
    s.mode = Mode::vpn;
    s.protection = ProtectionMode::smart;
    s.protectionFailed = true;
    s.serverID = "0123456789abcdef01234567";
    s.since = 788918400.25;
    s.uplink = Uplink{"en0", "192.168.1.1"};
    s.work = Work::split;
    s.hasGateway = true;
    s.reason = "Состояние изменилось. Повторите действие.";
    s.latency = 87;
    s.rulesPort = 8082;
    s.tunnelNetworks = std::vector<std::string>{"10.1.0.0/16", "192.168.50.0/24"};
    return s;
}

TEST(Snapshot, DefaultWritesOnlyTheRequiredKeys) {
    EXPECT_EQ(json::write(Snapshot{}.toJson()), defaultText);
    EXPECT_EQ(Snapshot::fromJson(json::parse(defaultText)), Snapshot{});
}

TEST(Snapshot, EveryFieldInDeclarationOrder) {
    EXPECT_EQ(json::write(full().toJson()), fullText);
    EXPECT_EQ(Snapshot::fromJson(json::parse(fullText)), full());
}

TEST(Snapshot, OptionalsReadAsAbsentWhenMissingOrNull) {
    // Each optional key is null here, and an unknown key is added; the result must equal a
    // snapshot whose optionals were never set.
    auto decoded = Snapshot::fromJson(json::parse(
        R"({"revision":1,"mode":"paused","protection":"strict","protectionFailed":false,"work":"office",)"
        R"("hasGateway":false,"serverID":null,"since":null,"uplink":null,"reason":null,"latency":null,)"
        R"("rulesPort":null,"tunnelNetworks":null,"unknown":[1,2]})"));
    Snapshot expected;
    expected.revision = 1;
    expected.mode = Mode::paused;
    expected.protection = ProtectionMode::strict;
    expected.work = Work::office;
    EXPECT_EQ(decoded, expected);
}

// A parameter is a key and the JSON text to put in its place; an empty text removes the key
// instead.
class SnapshotRefused : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// Each row changes one key of the default snapshot's text.
TEST_P(SnapshotRefused, FailsToDecode) {
    auto value = json::parse(defaultText);
    auto [key, replacement] = GetParam();
    // The erased keys are the six required ones; erasing an optional key would decode without an
    // error.
    if (std::string(replacement).empty()) value.erase(key);
    else value[key] = json::parse(replacement);
    EXPECT_THROW(Snapshot::fromJson(value), json::DecodeError) << key << " " << replacement;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, SnapshotRefused,
    ::testing::Values(std::pair{"revision", ""}, std::pair{"mode", ""}, std::pair{"protection", ""},
                      std::pair{"protectionFailed", ""}, std::pair{"work", ""}, std::pair{"hasGateway", ""},
                      std::pair{"revision", "-1"}, std::pair{"revision", "1.5"}, std::pair{"revision", "\"1\""},
                      std::pair{"mode", "\"Vpn\""}, std::pair{"mode", "null"}, std::pair{"protection", "\"Off\""},
                      std::pair{"work", "\"home\""}, std::pair{"protectionFailed", "0"},
                      std::pair{"serverID", "5"}, std::pair{"since", "\"now\""},
                      std::pair{"uplink", R"({"device":"en0"})"}, std::pair{"latency", "1.5"},
                      std::pair{"rulesPort", "\"8082\""}, std::pair{"tunnelNetworks", R"(["10.0.0.0/8",1])"}));

TEST(Snapshot, MissingLatencyIsNoLatency) {
    auto value = json::parse(fullText);
    value.erase("latency");
    auto decoded = Snapshot::fromJson(value);
    EXPECT_FALSE(decoded.latency);
    EXPECT_EQ(decoded.rulesPort, 8082);
}

TEST(Snapshot, EqualityCoversEveryField) {
    // Thirteen copies, one for each field, and each copy changes its own field alone. A new field
    // needs a higher count and a line of its own.
    auto base = full();
    std::vector<Snapshot> variants(13, base);
    variants[0].revision = 43;
    variants[1].mode = Mode::proxy;
    variants[2].protection = ProtectionMode::strict;
    variants[3].protectionFailed = false;
    variants[4].serverID.reset();
    // Near 788918400 neighbouring doubles lie about 0.00000012 apart, so this step of 0.000001 is
    // a different value and not rounded away.
    variants[5].since = 788918400.250001;
    variants[6].uplink = Uplink{"en0", "192.168.1.254"};
    variants[7].work = Work::managed;
    variants[8].hasGateway = false;
    variants[9].reason = "";
    variants[10].latency = 88;
    variants[11].rulesPort.reset();
    // The same two networks in reverse: the order of the list is part of equality.
    variants[12].tunnelNetworks = std::vector<std::string>{"192.168.50.0/24", "10.1.0.0/16"};
    EXPECT_EQ(base, full());
    for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_NE(variants[i], base) << i;
}

TEST(Snapshot, AbsentListDiffersFromEmptyList) {
    Snapshot empty;
    empty.tunnelNetworks = std::vector<std::string>{};
    EXPECT_NE(empty, Snapshot{});
    constexpr const char* emptyText =
        R"({"revision":0,"mode":"stopped","protection":"off","protectionFailed":false,"work":"none",)"
        R"("hasGateway":false,"tunnelNetworks":[]})";
    EXPECT_EQ(json::write(empty.toJson()), emptyText);
    EXPECT_EQ(Snapshot::fromJson(json::parse(emptyText)), empty);
    // The difference between no list and an empty one has to survive decoding too, not just the
    // comparison in memory.
    EXPECT_NE(Snapshot::fromJson(json::parse(emptyText)), Snapshot::fromJson(json::parse(defaultText)));
}

TEST(Snapshot, RevisionTakesTheWholeUnsignedRange) {
    auto value = json::parse(defaultText);
    // This is 2^64 - 1, the largest revision; the next number up must be refused instead of
    // wrapping to 0. Its parse stands outside the EXPECT_THROW, so the refusal has to come from
    // fromJson.
    value["revision"] = json::parse("18446744073709551615");
    EXPECT_EQ(Snapshot::fromJson(value).revision, 18446744073709551615ull);
    value["revision"] = json::parse("18446744073709551616");
    EXPECT_THROW(Snapshot::fromJson(value), json::DecodeError);
}

}  // namespace
}  // namespace velmor
