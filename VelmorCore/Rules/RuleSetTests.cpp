/*
 * Holds the compiler and the reader to known bytes and to each other. Sample sources are compiled
 * and compared with stored files after inflating, then the files are read back and compared as
 * matcher keys and address ranges. Short hex strings pin the payload layout byte by byte, while
 * tables drive the trie word counts, address merging and refused entries. The last tests encode
 * payloads by hand and wrap them in a valid header and zlib stream, so a refusal there comes from
 * parsing the payload.
 */
#include "Rules/RuleSet.h"

#include <fstream>
#include <sstream>

#include <zlib.h>

#include <gtest/gtest.h>

#include "Support/Crypto.h"
#include "Support/Failure.h"

namespace velmor {
namespace {

// Published rule sets, each beside the JSON it was compiled from (the two geosite-cn files: one
// category compiled at versions 1 and 2, with the keys decoded from the second).
const std::string samples = VELMOR_SOURCE_DIR "/VelmorCore/Rules/TestData/srs-samples/";

// Opens in binary mode so no platform translates line ends inside an .srs file. A missing file
// records a failure but does not stop the test: the caller goes on with an empty string.
std::string readSample(const std::string& name) {
    std::ifstream in(samples + name, std::ios::binary);
    EXPECT_TRUE(in) << samples + name;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Takes two digits at a time, so an odd digit at the end is ignored; std::stoi throws if a pair
// does not start with a hex digit.
std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

// Comparing hex text instead of raw bytes keeps a failed EXPECT_EQ readable.
std::string hex(std::string_view bytes) { return crypto::hex(crypto::view(bytes)); }

// One source may serve several files: the decoded geosite-cn JSON is paired with both its version
// 1 and its version 2 file.
struct Sample {
    std::string source;  // JSON source
    std::string file;    // .srs
    int version;         // the version to compile at
};

class Samples : public ::testing::TestWithParam<Sample> {
protected:
    RuleSet source() const {
        auto set = RuleSet::parseSource(readSample(GetParam().source));
        // The version under test replaces the one in the JSON, which lets the same source be
        // compiled at 1 and at 2.
        set.version = GetParam().version;
        return set;
    }
};

TEST_P(Samples, CompilerReproducesTheFile) {
    auto file = readSample(GetParam().file);
    auto compiled = source().compile();
    // Only the magic and the version byte are compared in the file itself. The compressed bytes
    // may differ between zlib implementations or levels for equal content, so the rest is compared
    // after inflating.
    EXPECT_EQ(hex(compiled.substr(0, 4)), hex(file.substr(0, 4)));
    auto expected = RuleSet::inflate(file);
    auto ours = RuleSet::inflate(compiled);
    // Checking sizes first gives a short, useful message; the full comparison uses EXPECT_TRUE so
    // that a mismatch does not print two whole payloads.
    ASSERT_EQ(ours.size(), expected.size());
    EXPECT_TRUE(ours == expected) << "payloads differ";
    EXPECT_TRUE(source().payload() == expected);
}

TEST_P(Samples, ReaderGivesBackTheSameRules) {
    auto file = readSample(GetParam().file);
    auto read = RuleSet::read(file);
    auto original = source();
    EXPECT_EQ(read.version, GetParam().version);
    // Must be an ASSERT, since the loop indexes both lists with the same i.
    ASSERT_EQ(read.rules.size(), original.rules.size());
    for (std::size_t i = 0; i < read.rules.size(); ++i) {
        const auto& a = read.rules[i];
        const auto& b = original.rules[i];
        // Domain lists cannot be compared directly: the reader returns them in matcher order, and
        // a domain equal to a suffix is gone. Their sorted keys are the same whenever the stored
        // matcher is.
        EXPECT_EQ(RuleSet::domainKeys(a, read.version), RuleSet::domainKeys(b, read.version));
        EXPECT_EQ(a.domainKeyword, b.domainKeyword);
        EXPECT_EQ(a.domainRegex, b.domainRegex);
        // Addresses may come back as different prefixes for the same span, so both sides are
        // reduced to merged ranges first.
        EXPECT_EQ(RuleSet::ranges(a.ipCidr), RuleSet::ranges(b.ipCidr));
    }
    // What was read compiles to the very same payload.
    EXPECT_TRUE(read.payload() == RuleSet::inflate(file));
}

INSTANTIATE_TEST_SUITE_P(Files, Samples, ::testing::Values(
    Sample{"geosite-google-cn.json", "geosite-google-cn.srs", 2},
    Sample{"geosite-category-finance.json", "geosite-category-finance.srs", 2},
    Sample{"geosite-tracker.json", "geosite-tracker.srs", 2},
    Sample{"geosite-google.json", "geosite-google.srs", 2},
    Sample{"geoip-netflix.json", "geoip-netflix.srs", 2},
    Sample{"sing-geosite-cn.decoded.json", "sing-geosite-cn.v1.srs", 1},
    Sample{"sing-geosite-cn.decoded.json", "sing-geosite-cn.v2.srs", 2}),
    [](const ::testing::TestParamInfo<Sample>& info) {
        // Test names are built from the file, not the source, because two samples share a source
        // and names must be unique. Other characters become underscores: sing-geosite-cn.v1.srs
        // gives sing_geosite_cn_v1.
        auto name = info.param.file.substr(0, info.param.file.find(".srs"));
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(RuleSet, SampleDomainMatcherDropsDomainsThatAreSuffixes) {
    auto set = RuleSet::parseSource(readSample("geosite-google.json"));
    EXPECT_EQ(RuleSet::domainKeys(set.rules[0], 2).size(), 1042u);
    auto read = RuleSet::read(readSample("sing-geosite-cn.v1.srs"));
    // Version 1 stores a plain suffix as two keys, the bare name and the name with a dot and
    // marker. Finding "cn" among the suffixes shows that the reader joins such a pair again.
    auto& suffixes = read.rules[0].domainSuffix;
    EXPECT_NE(std::find(suffixes.begin(), suffixes.end(), "cn"), suffixes.end());
}

TEST(RuleSet, WorkedDomainExample) {
    RuleSet set{2, {RuleSet::Rule{{"a.io"}, {"b.io"}, {}, {}, {}}}};
    // The keys are "oi.a" and "oi.b\n", giving seven nodes numbered level by level: root, o, i,
    // dot, a, b, newline. Keys end at nodes 4 and 6, so the leaf word is 0x50. In the bitmap each
    // node writes a 0 per child and then a 1, which sets bits 1, 3, 5, 8, 9, 11 and 12: 0x1b2a.
    // The six labels follow, then ff ends the rule and 00 means not inverted.
    EXPECT_EQ(hex(set.payload()), "01" "00" "02" "00" "01" "0000000000000050" "01" "0000000000001b2a"
                                  "06" "6f692e61620a" "ff00");
    set.version = 1;
    // The suffix now yields "oi.b" and "oi.b.\r", so there are eight nodes and keys end at 4, 5
    // and 7: 0xb0.
    EXPECT_EQ(hex(set.payload()), "01" "00" "02" "00" "01" "00000000000000b0" "01" "0000000000006b2a"
                                  "07" "6f692e61622e0d" "ff00");
    EXPECT_EQ(RuleSet::read(set.compile()).rules[0], set.rules[0]);
}

TEST(RuleSet, PublishedAddressFile) {
    auto file = unhex("5352530178da62646063648000469623271218588e9cc8ffff9f01100000ffff23f505f7");
    EXPECT_EQ(hex(RuleSet::inflate(file)), "010006010000000000000001" "04c4c86000" "04c4c86fff" "ff00");
    auto set = RuleSet::read(file);
    ASSERT_EQ(set.rules.size(), 1u);
    EXPECT_EQ(set.rules[0].ipCidr, (std::vector<std::string>{"196.200.96.0/20"}));
    EXPECT_EQ(set.version, 1);
    EXPECT_TRUE(set.payload() == RuleSet::inflate(file));
}

TEST(RuleSet, MixedFamiliesMerge) {
    RuleSet set{2, {RuleSet::Rule{{}, {}, {}, {}, {"10.0.0.0/8", "11.0.0.0/8", "2001:db8::/32"}}}};
    EXPECT_EQ(hex(set.payload()), "0100" "06" "01" "0000000000000002" "04" "0a000000" "04" "0bffffff"
                                  "10" "20010db8000000000000000000000000" "10" "20010db8ffffffffffffffffffffffff" "ff00");
    EXPECT_EQ(RuleSet::read(set.compile()).rules[0].ipCidr,
              (std::vector<std::string>{"10.0.0.0/7", "2001:db8::/32"}));
}

// Matcher word counts: with N nodes the bitmap has ceil((2N-1)/64) words and the leaves
// floor((N-1)/64)+1. One key of k bytes makes a chain of k+1 nodes.
struct TrieCase {
    // The table sits on both sides of each step: 31 bytes make 32 nodes and 63 bitmap bits, one
    // word; 32 bytes make 65 bits, two words. At 64 bytes there are 65 nodes, so the leaves need a
    // second word as well.
    std::size_t keyLength;
    std::uint8_t leafWords, bitmapWords;
};

class TrieWords : public ::testing::TestWithParam<TrieCase> {};

TEST_P(TrieWords, CrossWordBoundaries) {
    RuleSet set{2, {RuleSet::Rule{{std::string(GetParam().keyLength, 'a')}, {}, {}, {}, {}}}};
    auto payload = set.payload();
    // Bytes 0 to 3 are the rule count, rule type, item type and matcher format, so the leaf word
    // count is at 4. Its words take eight bytes each, and the bitmap count comes right after them.
    EXPECT_EQ(static_cast<std::uint8_t>(payload[4]), GetParam().leafWords);
    EXPECT_EQ(static_cast<std::uint8_t>(payload[5 + 8 * GetParam().leafWords]), GetParam().bitmapWords);
    EXPECT_EQ(RuleSet::read(set.compile()).rules[0], set.rules[0]);
}

INSTANTIATE_TEST_SUITE_P(Table, TrieWords, ::testing::Values(
    TrieCase{31, 1, 1}, TrieCase{32, 1, 2}, TrieCase{63, 1, 2}, TrieCase{64, 2, 3}));

TEST(RuleSet, LengthPrefixGrowsAt128Bytes) {
    for (std::size_t length : {127u, 128u}) {
        RuleSet set{2, {RuleSet::Rule{{}, {}, {std::string(length, 'k')}, {}, {}}}};
        auto payload = set.payload();
        EXPECT_EQ(hex(payload.substr(0, 5)), length == 127 ? "010003017f" : "0100030180");
        // Rule count, rule type and item type take 3 bytes, the string count 1, and the closing ff
        // 00 takes 2. The length prefix is a varint: 127 fits in one byte as 7f, while 128 needs
        // 80 01.
        EXPECT_EQ(payload.size(), 3 + 1 + (length == 127 ? 1 : 2) + length + 2);
        EXPECT_EQ(RuleSet::read(set.compile()).rules[0], set.rules[0]);
    }
}

struct RangeCase {
    std::vector<std::string> cidrs;
    std::vector<std::string> read;  // the prefixes that come back
};

class Ranges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Ranges, MergeAndReadBack) {
    RuleSet set{2, {RuleSet::Rule{{}, {}, {}, {}, GetParam().cidrs}}};
    auto read = RuleSet::read(set.compile());
    EXPECT_EQ(read.rules[0].ipCidr, GetParam().read);
    EXPECT_EQ(RuleSet::ranges(read.rules[0].ipCidr), RuleSet::ranges(GetParam().cidrs));
}

INSTANTIATE_TEST_SUITE_P(Table, Ranges, ::testing::Values(
    RangeCase{{"10.0.0.0/25", "10.0.0.128/25"}, {"10.0.0.0/24"}},                      // touching
    RangeCase{{"10.0.0.0/24", "10.0.0.100/30"}, {"10.0.0.0/24"}},                      // nested
    RangeCase{{"10.0.0.0/24", "10.0.0.128/24", "10.0.1.0/25"}, {"10.0.0.0/24", "10.0.1.0/25"}},  // host bits, overlap
    RangeCase{{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1/32", "10.0.0.2/32"}},               // adjacent but unaligned
    RangeCase{{"::/128", "255.255.255.255/32"}, {"255.255.255.255/32", "::/128"}},    // never across families
    RangeCase{{"0.0.0.0/0", "1.2.3.4"}, {"0.0.0.0/0"}},
    RangeCase{{"::/0", "fe80::1"}, {"::/0"}},
    RangeCase{{"::ffff:1.2.3.4"}, {"::ffff:102:304/128"}},                              // mapped stays IPv6
    RangeCase{{"2001:db8::/33", "2001:db8:8000::/33", "2001:db8:1:0:0:0:0:5"}, {"2001:db8::/32"}}));

TEST(RuleSet, DomainEqualToASuffixIsDropped) {
    RuleSet set{2, {RuleSet::Rule{{"a.com", "b.com", "b.com"}, {"a.com", ".c.com", "a.com"}, {}, {}, {}}}};
    // The exact domain a.com is dropped because the suffix a.com already matches it, and
    // duplicates collapse. A newline marks a suffix that also matches the bare name; a carriage
    // return marks one written with a leading dot.
    EXPECT_EQ(RuleSet::domainKeys(set.rules[0], 2),
              (std::vector<std::string>{"moc.a\n", "moc.b", "moc.c.\r"}));
    EXPECT_EQ(RuleSet::domainKeys(set.rules[0], 1),
              (std::vector<std::string>{"moc.a", "moc.a.\r", "moc.b", "moc.c.\r"}));
    EXPECT_EQ(RuleSet::read(set.compile()).rules[0], (RuleSet::Rule{{"b.com"}, {"a.com", ".c.com"}, {}, {}, {}}));
}

TEST(RuleSet, CodePointReversal) {
    RuleSet set{2, {RuleSet::Rule{{"пример.рф"}, {}, {}, {}, {}}}};
    // Reversal goes by code point; reversing the bytes would break the two-byte Cyrillic letters
    // into invalid UTF-8.
    EXPECT_EQ(RuleSet::domainKeys(set.rules[0], 2), (std::vector<std::string>{"фр.ремирп"}));
    EXPECT_EQ(RuleSet::read(set.compile()).rules[0], set.rules[0]);
}

class CompileRefuses : public ::testing::TestWithParam<RuleSet::Rule> {};

TEST_P(CompileRefuses, BadEntry) {
    RuleSet set{2, {GetParam()}};
    EXPECT_THROW(set.compile(), Failure);
}

INSTANTIATE_TEST_SUITE_P(Table, CompileRefuses, ::testing::Values(
    RuleSet::Rule{}, RuleSet::Rule{{""}, {}, {}, {}, {}}, RuleSet::Rule{{}, {""}, {}, {}, {}},
    RuleSet::Rule{{"Example.com"}, {}, {}, {}, {}}, RuleSet::Rule{{}, {}, {"Ads"}, {}, {}},
    RuleSet::Rule{{"a\xff.com"}, {}, {}, {}, {}}, RuleSet::Rule{{}, {}, {}, {""}, {}},
    RuleSet::Rule{{}, {}, {}, {}, {"10.0.0.0/33"}}, RuleSet::Rule{{}, {}, {}, {}, {"10.0.0.0/"}},
    RuleSet::Rule{{}, {}, {}, {}, {"010.0.0.1"}}, RuleSet::Rule{{}, {}, {}, {}, {"fe80::1%eth0"}},
    RuleSet::Rule{{}, {}, {}, {}, {"10.0.0.0/08"}}, RuleSet::Rule{{}, {}, {}, {}, {"::/129"}},
    RuleSet::Rule{{}, {}, {}, {}, {"example.com"}}, RuleSet::Rule{{}, {}, {}, {}, {"10.0.0.0/-1"}},
    // The leading bytes that mark a suffix in the stored keys.
    RuleSet::Rule{{"\rexample.com"}, {}, {}, {}, {}}, RuleSet::Rule{{"\nexample.com"}, {}, {}, {}, {}}));

TEST(RuleSet, SourceForms) {
    auto set = RuleSet::parseSource(R"({"version":3,"rules":[{"domain":"a.com","ip_cidr":["1.2.3.4"]}]})");
    EXPECT_EQ(set.version, 3);
    EXPECT_EQ(set.rules[0], (RuleSet::Rule{{"a.com"}, {}, {}, {}, {"1.2.3.4"}}));
    for (auto bad : {R"({"version":2,"rules":[{"port":[80]}]})", R"({"version":5,"rules":[]})",
                     R"({"version":0,"rules":[]})", R"({"rules":[]})", R"({"version":2,"rules":[{"domain":[1]}]})",
                     R"({"version":2,"rules":{}})", "not json"})
        EXPECT_THROW(RuleSet::parseSource(bad), Failure) << bad;
}

// Seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes ac 02.
std::string uvarint(std::uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    return out + static_cast<char>(v);
}

// A varint count, then each word with its highest byte first, as the matcher stores its leaves and
// bitmap.
std::string words(const std::vector<std::uint64_t>& list) {
    std::string out = uvarint(list.size());
    for (auto w : list)
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((w >> shift) & 0xFF);
    return out;
}

std::string compressed(const std::string& payload) {
    uLongf length = compressBound(payload.size());
    std::string out(length, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(payload.data()),
              payload.size(), 9);
    return "SRS\x02" + out.substr(0, length);
}

// One chain of nodes in which every node ends a key: a file of a few kilobytes whose keys would
// take terabytes. Refused, not held.
TEST(RuleSet, ReaderRefusesKeysBeyondItsLimit) {
    const std::size_t nodes = 1 << 21;
    // With 2^21 nodes the bitmap holds 2N-1 bits. Keys of every length from 1 to N-1 would add up
    // to about 2^41 bytes, though the payload is very repetitive and compresses well.
    std::vector<std::uint64_t> bitmap((2 * nodes - 1 + 63) / 64, 0), leaves((nodes - 1) / 64 + 1, ~std::uint64_t{0});
    // Each node but the last has one child, a 0 at an even bit followed by the closing 1 at the
    // next odd bit. The last node has no child, so its closing 1 falls on the even bit 2N-2 and is
    // set separately.
    for (std::size_t i = 1; i < 2 * nodes - 1; i += 2) bitmap[i >> 6] |= std::uint64_t{1} << (i & 63);
    bitmap.back() |= std::uint64_t{1} << ((2 * nodes - 2) & 63);
    leaves[0] &= ~std::uint64_t{1};  // not the root: no empty key
    std::string payload = std::string("\x01\x00\x02\x00", 4) + words(leaves) + words(bitmap) + uvarint(nodes - 1) +
                          std::string(nodes - 1, 'a') + "\xff" + std::string(1, '\0');
    auto file = compressed(payload);
    EXPECT_LT(file.size(), 16384u);
    EXPECT_THROW(RuleSet::read(file), Failure);
    // The same chain with one key at its end reads.
    std::fill(leaves.begin(), leaves.end(), 0);
    // Only the last node ends a key now, so the total is one key of N-1 bytes. This shows that the
    // limit concerns the size of the keys, not the number of nodes.
    leaves.back() = std::uint64_t{1} << ((nodes - 1) & 63);
    payload = std::string("\x01\x00\x02\x00", 4) + words(leaves) + words(bitmap) + uvarint(nodes - 1) +
              std::string(nodes - 1, 'a') + "\xff" + std::string(1, '\0');
    auto read = RuleSet::read(compressed(payload));
    ASSERT_EQ(read.rules[0].domain.size(), 1u);
    EXPECT_EQ(read.rules[0].domain[0], std::string(nodes - 1, 'a'));
}

TEST(RuleSet, ReaderRefusesDamagedFiles) {
    RuleSet set{2, {RuleSet::Rule{{"a.io"}, {"b.io"}, {"k"}, {}, {"10.0.0.0/8"}}}};
    auto good = set.compile();
    ASSERT_NO_THROW(RuleSet::read(good));
    auto withPayload = [](std::string payload, char version = 2) {
        // Only the four header bytes of this empty set are kept; its own compressed payload is
        // discarded.
        RuleSet carrier{version, {}};
        auto header = carrier.compile().substr(0, 4);
        // Any valid zlib stream will do: compile's own compressor over the given payload.
        std::string out = header;
        uLongf length = compressBound(payload.size());
        std::string compressed(length, '\0');
        compress2(reinterpret_cast<Bytef*>(compressed.data()), &length, reinterpret_cast<const Bytef*>(payload.data()),
                  payload.size(), 9);
        return out + compressed.substr(0, length);
    };
    // Several cases below rest on one byte: a rule count of 05 with one rule present, or item 03
    // given twice. In the overlong varint nine bytes already carry 63 bits, so a tenth byte of 7f
    // cannot fit in 64.
    auto payload = set.payload();
    std::vector<std::pair<std::string, std::string>> damaged = {
        {"empty", ""},
        {"magic", "SRT" + good.substr(3)},
        {"version5", good.substr(0, 3) + '\x05' + good.substr(4)},
        {"version0", good.substr(0, 3) + '\x00' + good.substr(4)},
        {"truncated stream", good.substr(0, good.size() - 3)},
        {"after the stream", good + "x"},
        {"not zlib", "SRS\x02" + payload},
        {"after the last rule", withPayload(payload + "x")},
        {"rule cut short", withPayload(payload.substr(0, payload.size() - 1))},
        {"inverted", withPayload(payload.substr(0, payload.size() - 1) + '\x01')},
        {"logical rule", withPayload(std::string("\x01\x01\x00\x00\x00", 5))},
        {"unknown item", withPayload(std::string("\x01\x00\x09\x01\x00\x50\xff\x00", 8))},
        {"repeated item", withPayload(std::string("\x01\x00\x03\x01\x01k\x03\x01\x01k\xff\x00", 12))},
        {"empty rule", withPayload(std::string("\x01\x00\xff\x00", 4))},
        {"count beyond data", withPayload(std::string("\x05\x00\x03\x01\x01k\xff\x00", 8))},
        {"overlong varint", withPayload(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10))},
        {"ip set format", withPayload(std::string("\x01\x00\x06\x02", 4) + std::string(8, '\0') + "\xff\x00")},
        {"unsorted ranges",
         withPayload(unhex("0100060100000000000000020404050607040405060804010203040401020304ff00"))},
        {"reversed range", withPayload(unhex("01000601000000000000000104050505050401010101ff00"))},
    };
    // Flipping any one bit in the matcher words gives a malformed trie or other keys, never a crash.
    for (const auto& [name, file] : damaged) EXPECT_THROW(RuleSet::read(file), Failure) << name;
    // Bytes 4 to 28 run from the leaf word count to the last label, and 29 is the type of the
    // keyword item. One bit is flipped in each. The reader may refuse or return a different rule,
    // but it must not return the original, and an exception other than Failure fails the test.
    for (std::size_t at = 4; at < 30; ++at) {
        auto flipped = payload;
        flipped[at] ^= 0x10;
        try {
            auto read = RuleSet::read(withPayload(flipped));
            EXPECT_NE(read.rules[0], set.rules[0]) << at;
        } catch (Failure) {
        }
    }
}

}  // namespace
}  // namespace velmor
