/*
 * Pins down, mostly through tables, which texts the address functions accept and what they return.
 * Each parameterized suite pairs a case struct with one test body, so a new example needs only a
 * new row. Rejections are expected results like the others: an empty optional for ipBytes and
 * routePrefix, false for containsIP.
 */
#include "Network/Address.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

// An empty size means that the text must be refused; otherwise it is the expected byte count.
struct BytesCase {
    std::string text;
    std::optional<std::size_t> size;
};

class IpBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(IpBytes, ParsesOnlySingleAddresses) {
    const auto& c = GetParam();
    auto bytes = ipBytes(c.text);
    // Stops here on a mismatch, so that the dereference of c.size below happens only when both
    // optionals hold a value.
    ASSERT_EQ(bytes.has_value(), c.size.has_value()) << c.text;
    if (bytes) {
        EXPECT_EQ(bytes->size(), *c.size);
    }
}

// The refused rows cover near misses such as a zone suffix, blanks on either side, missing parts,
// leading zeros and hex. The last row passes its length, 12, explicitly because a std::string
// built from the bare literal would end at the NUL and become a valid address.
INSTANTIATE_TEST_SUITE_P(Table, IpBytes, ::testing::Values(
    BytesCase{"192.168.1.1", 4}, BytesCase{"0.0.0.0", 4}, BytesCase{"::1", 16},
    BytesCase{"fe80::1", 16}, BytesCase{"::ffff:1.2.3.4", 16}, BytesCase{"FE80::1", 16},
    BytesCase{"fe80::1%en0", std::nullopt}, BytesCase{" 1.2.3.4", std::nullopt},
    BytesCase{"1.2.3.4 ", std::nullopt}, BytesCase{"1.2.3", std::nullopt}, BytesCase{"10", std::nullopt},
    BytesCase{"1.2.3.4/32", std::nullopt}, BytesCase{"192.168.001.0", std::nullopt},
    BytesCase{"1.2.3.4.", std::nullopt}, BytesCase{"0x1.2.3.4", std::nullopt}, BytesCase{"256.1.1.1", std::nullopt},
    BytesCase{"example.com", std::nullopt}, BytesCase{"", std::nullopt},
    BytesCase{std::string("1.2.3.4\0junk", 12), std::nullopt}));

// The table checks only sizes, so byte order is tested here: the first part written comes first,
// and the 1 of "::1" lands in the last byte.
TEST(IpBytes, GivesNetworkOrder) {
    EXPECT_EQ(ipBytes("10.20.30.40"), (std::vector<std::uint8_t>{10, 20, 30, 40}));
    auto loopback = ipBytes("::1");
    ASSERT_TRUE(loopback);
    EXPECT_EQ(loopback->back(), 1);
}

struct ContainsCase {
    std::string prefix;
    std::string address;
    bool contains;
};

class ContainsIP : public ::testing::TestWithParam<ContainsCase> {};

TEST_P(ContainsIP, MatchesLeadingBits) {
    const auto& c = GetParam();
    EXPECT_EQ(containsIP(c.prefix, c.address), c.contains) << c.prefix << " " << c.address;
}

INSTANTIATE_TEST_SUITE_P(Table, ContainsIP, ::testing::Values(
    ContainsCase{"10.0.0.0/8", "10.200.1.1", true},
    ContainsCase{"10.0.0.0/8", "11.0.0.1", false},
    ContainsCase{"0.0.0.0/0", "203.0.113.9", true},
    ContainsCase{"0.0.0.0/0", "255.255.255.255", true},
    ContainsCase{"10.1.2.3/8", "10.9.9.9", true},  // host bits of the prefix are ignored
    ContainsCase{"192.168.1.128/25", "192.168.1.200", true},
    ContainsCase{"192.168.1.128/25", "192.168.1.127", false},
    ContainsCase{"198.18.42.0/30", "198.18.42.3", true},
    ContainsCase{"198.18.42.0/30", "198.18.42.4", false},
    ContainsCase{"1.2.3.4/32", "1.2.3.4", true},
    ContainsCase{"1.2.3.4/32", "1.2.3.5", false},
    ContainsCase{"10.0.0.0/33", "10.0.0.1", false},
    ContainsCase{"10.0.0.0/-1", "10.0.0.1", false},
    ContainsCase{"10.0.0.0", "10.0.0.1", false},
    ContainsCase{"10.0.0.0/8/8", "10.0.0.1", false},
    ContainsCase{"10.0.0.0/x", "10.0.0.1", false},
    ContainsCase{"fe80::/10", "10.0.0.1", false},
    ContainsCase{"0.0.0.0/0", "::1", false},
    ContainsCase{"fe80::/10", "fe80::1", true},
    ContainsCase{"fe80::/10", "fec0::1", false},
    ContainsCase{"::ffff:0:0/96", "::ffff:1.2.3.4", true},
    ContainsCase{"::/0", "2001:db8::1", true},
    ContainsCase{"::/129", "::1", false},
    ContainsCase{"10.0.0.0/8", "host.example", false},
    ContainsCase{"10.0.0.0/99999999999999999999", "10.0.0.1", false},
    ContainsCase{"10.0.0.0/4294967304", "10.0.0.1", false}));

// An empty prefix means that the destination must be refused.
struct PrefixCase {
    std::string destination;
    std::optional<std::string> prefix;
};

class RoutePrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(RoutePrefix, PadsAndChecks) {
    const auto& c = GetParam();
    EXPECT_EQ(routePrefix(c.destination), c.prefix) << c.destination;
}

// Lengths come from the number of parts unless one is written: "169.254" gives /16, but "0/0"
// stays /0 after padding. Results are compared as text, so "FE80::/10" must keep its capitals. The
// 2^32 + 8 row again guards against a length cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(Table, RoutePrefix, ::testing::Values(
    PrefixCase{"default", std::nullopt},
    PrefixCase{"1.2.3.4.5", std::nullopt},
    PrefixCase{"10.0.0.0/40", std::nullopt},
    PrefixCase{"fe80::%utun3/64", std::nullopt},
    PrefixCase{"10.8/22", "10.8.0.0/22"},
    PrefixCase{"127", "127.0.0.0/8"},
    PrefixCase{"169.254", "169.254.0.0/16"},
    PrefixCase{"192.168.1.5", "192.168.1.5/32"},
    PrefixCase{"192.168.1.5/24", "192.168.1.5/24"},  // host bits stay as written
    PrefixCase{"fe80::1", "fe80::1/128"},
    PrefixCase{"FE80::/10", "FE80::/10"},
    PrefixCase{"0/0", "0.0.0.0/0"},
    PrefixCase{"10.8/x", std::nullopt},
    PrefixCase{"10/-1", std::nullopt},
    PrefixCase{"10/8/1", std::nullopt},
    PrefixCase{"", std::nullopt},
    PrefixCase{"fe80::1/129", std::nullopt},
    PrefixCase{"10/99999999999999999999", std::nullopt},
    PrefixCase{"10/4294967304", std::nullopt}));

}  // namespace
}  // namespace velmor
