/*
 * Feeds hand-built bytes to the netlink functions that read and write messages, so no case here
 * opens a socket or needs the kernel. The attribute cases run from one walk over a run, through
 * the table built from such a run, to appending attributes to a request. The answer cases fill in
 * a zeroed velmor_netlink themselves, with fd -1, and pass it to the function under test. Lengths
 * in the test data are written out by hand, so that a header can claim more or less than the bytes
 * behind it.
 */
#include "LinuxPlatform/Netlink/NetlinkSocket.h"

#include <linux/netlink.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Seen = std::vector<std::pair<std::uint16_t, Bytes>>;

// An attribute header as the kernel writes it (host byte order): length, then type.
Bytes header(std::uint16_t length, std::uint16_t type) {
    // Low byte first, which is host order on a little-endian machine: header(8, 2) gives 8, 0, 2,
    // 0.
    return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(type),
            static_cast<std::uint8_t>(type >> 8)};
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct AttributeCase {
    const char* name;
    Bytes run;
    Seen seen;
};

class AttributeWalk : public ::testing::TestWithParam<AttributeCase> {};

// Only attributes that lie wholly inside the run are handed out; the walk stops at the first
// that does not, and never reads past the run.
TEST_P(AttributeWalk, HandsOutOnlyWholeAttributes) {
    const auto& c = GetParam();
    // A copy of exactly the run's size, so that a read past it is caught by the sanitizers.
    auto* run = new std::uint8_t[c.run.size() ? c.run.size() : 1];
    std::copy(c.run.begin(), c.run.end(), run);
    Seen seen;
    // The walk keeps its place in `at` alone, so it must start at 0 and be left untouched between
    // calls.
    std::size_t at = 0;
    std::uint16_t type;
    const unsigned char* value;
    std::size_t size;
    while (velmor_next_attribute(run, c.run.size(), &at, &type, &value, &size)) seen.push_back({type, Bytes(value, value + size)});
    delete[] run;
    EXPECT_EQ(seen, c.seen) << c.name;
}

// In "padded" the first attribute has length 5, four bytes of header and one of data, and the next
// starts at 8, the following multiple of four. In "length past the run" the bare header of length
// 4 is still handed out, with no data; the second claims 12 bytes where 8 are left, and ends the
// walk.
INSTANTIATE_TEST_SUITE_P(
    Runs, AttributeWalk,
    ::testing::Values(
        AttributeCase{"padded", join({header(5, 1), {'a', 0, 0, 0}, header(8, 2), {1, 2, 3, 4}}), {{1, {'a'}}, {2, {1, 2, 3, 4}}}},
        AttributeCase{"flag bits", join({header(4, NLA_F_NESTED | 3)}), {{3, {}}}},
        AttributeCase{"last one unpadded", join({header(5, 1), {'a'}}), {{1, {'a'}}}},
        AttributeCase{"length below the header", join({header(2, 1), header(4, 2)}), {}},
        AttributeCase{"length past the run", join({header(4, 1), header(12, 2), {1, 2, 3, 4}}), {{1, {}}}},
        AttributeCase{"shorter than a header", Bytes{8, 0, 1}, {}},
        AttributeCase{"empty", Bytes{}, {}}),
    [](const auto& info) {
        // Googletest takes only letters, digits and underscores in a parameter's name, so "flag
        // bits" becomes flag_bits.
        std::string name = info.param.name;
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(AttributeTable, KeepsTheLastOfEachTypeAndPassesOverUnknownTypes) {
    auto run = join({header(5, 1), {'a', 0, 0, 0}, header(5, 1), {'b', 0, 0, 0}, header(8, 9), {1, 2, 3, 4}});
    // Left uninitialised: the checks below read the entries of types that never occur, so
    // velmor_attributes has to set every entry itself. Type 9 lies beyond the four entries and
    // must not be written.
    velmor_attribute table[4];
    velmor_attributes(run.data(), run.size(), table, 4);
    ASSERT_TRUE(table[1].present);
    EXPECT_EQ(Bytes(table[1].data, table[1].data + table[1].size), Bytes{'b'});
    EXPECT_FALSE(table[0].present || table[2].present || table[3].present);
    // A failed read must leave the old value in place. The route and rule readers count on this
    // when they store a default first and ignore the result.
    std::uint32_t value = 7;
    EXPECT_FALSE(velmor_attribute_u32(&table[1], &value));  // one byte is no 32-bit value
    EXPECT_EQ(value, 7u);
}

TEST(AddAttribute, AppendsPaddedAndRefusesWhatDoesNotFit) {
    // Twelve bytes are filled exactly: "ab" takes 4 + 2, padded to 8, and the empty attribute
    // takes the last 4. The third does not fit, and a refusal must not move the size.
    unsigned char buffer[12];
    std::size_t size = 0;
    ASSERT_TRUE(velmor_add_attribute(buffer, sizeof buffer, &size, 5, "ab", 2));
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(Bytes(buffer, buffer + size), join({header(6, 5), {'a', 'b', 0, 0}}));
    // An empty attribute may come without data at all.
    ASSERT_TRUE(velmor_add_attribute(buffer, sizeof buffer, &size, 6, nullptr, 0));
    EXPECT_EQ(size, 12u);
    EXPECT_FALSE(velmor_add_attribute(buffer, sizeof buffer, &size, 7, nullptr, 0));
    EXPECT_EQ(size, 12u);
    std::size_t none = 0;
    // The buffer has room for all 70000 bytes, but an attribute's length field has 16 bits and
    // ends at 65535, so the refusal must come from the length and not from the capacity.
    Bytes huge(70000);
    Bytes room(70100);
    EXPECT_FALSE(velmor_add_attribute(room.data(), room.size(), &none, 1, huge.data(), huge.size()));
    EXPECT_EQ(none, 0u);
}

// The kept answer is read back message by message, and a length that does not fit ends it.
TEST(NetlinkAnswer, StopsAtAMessageThatDoesNotFit) {
    // The length is given apart from the payload, so that a header can claim bytes that do not
    // follow it.
    auto message = [](std::uint32_t length, std::uint16_t type, Bytes payload) {
        nlmsghdr h{};
        h.nlmsg_len = length;
        h.nlmsg_type = type;
        Bytes bytes(reinterpret_cast<const std::uint8_t*>(&h), reinterpret_cast<const std::uint8_t*>(&h) + sizeof h);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    };
    // Length 20 is the 16-byte header and four bytes of payload. Length 17 leaves one payload
    // byte, and the three zeros after it are padding to the next message. The last claims 400
    // bytes with only its header there.
    auto answer = join({message(20, 16, {1, 2, 3, 4}), message(17, 17, {9, 0, 0, 0}), message(400, 18, {})});
    velmor_netlink socket{};
    socket.fd = -1;
    // The bytes still belong to the vector, which frees them; the socket only borrows them and is
    // not closed here.
    socket.answer = answer.data();
    socket.answer_length = answer.size();
    std::vector<std::pair<std::uint16_t, Bytes>> read;
    velmor_message m;
    for (std::size_t at = 0; velmor_netlink_next(&socket, &at, &m);) read.push_back({m.type, Bytes(m.payload, m.payload + m.size)});
    EXPECT_EQ(read, (std::vector<std::pair<std::uint16_t, Bytes>>{{16, {1, 2, 3, 4}}, {17, {9}}}));
}

// `error` is the number put into the message, `code` the one the failure must then hold.
struct RefusalCase {
    const char* name;
    std::uint16_t type;
    int error;
    int code;
};

class NetlinkRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Whatever number the kernel's answer carries, the failure holds a positive error number.
TEST_P(NetlinkRefusal, HoldsAPositiveErrorNumber) {
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_HDRLEN + sizeof(nlmsgerr);
    h.nlmsg_type = GetParam().type;
    // The same number as the socket's sequence below, so that the message counts as the answer to
    // the request last sent.
    h.nlmsg_seq = 1;
    nlmsgerr body{};
    // The error number comes first in the payload of NLMSG_ERROR and of NLMSG_DONE alike, so one
    // body serves both types.
    body.error = GetParam().error;
    Bytes answer(reinterpret_cast<const std::uint8_t*>(&h), reinterpret_cast<const std::uint8_t*>(&h) + sizeof h);
    answer.insert(answer.end(), reinterpret_cast<const std::uint8_t*>(&body),
                  reinterpret_cast<const std::uint8_t*>(&body) + sizeof body);
    velmor_netlink socket{};
    socket.fd = -1;
    socket.sequence = 1;
    bool interrupted = false;
    EXPECT_EQ(velmor_netlink_take(&socket, answer.data(), answer.size(), true, &interrupted), velmor_take_failed);
    EXPECT_TRUE(socket.failure.refused);
    EXPECT_EQ(socket.failure.code, GetParam().code);
    velmor_netlink_close(&socket);
}

// INT_MIN is the edge of negation: its positive counterpart does not fit an int. A positive 5 is
// no negated error number either, so both come out as EPROTO.
INSTANTIATE_TEST_SUITE_P(Cases, NetlinkRefusal,
                         ::testing::Values(RefusalCase{"Error", NLMSG_ERROR, -ENOENT, ENOENT},
                                           RefusalCase{"ErrorOfIntMin", NLMSG_ERROR, INT_MIN, EPROTO},
                                           RefusalCase{"PositiveError", NLMSG_ERROR, 5, EPROTO},
                                           RefusalCase{"DoneWithError", NLMSG_DONE, -EBUSY, EBUSY},
                                           RefusalCase{"DoneOfIntMin", NLMSG_DONE, INT_MIN, EPROTO}),
                         [](const auto& info) { return std::string(info.param.name); });

// These are glibc's words. Another library's differ: musl says "Out of memory" for ENOMEM.
TEST(NetlinkFailure, WordsErrorsAsTheSystemsCLibrary) {
    EXPECT_STREQ(velmor_error_text(ENOMEM), "Cannot allocate memory");
    EXPECT_STREQ(velmor_error_text(EMFILE), "Too many open files");
    EXPECT_STREQ(velmor_error_text(EPERM), "Operation not permitted");
}

}  // namespace
}  // namespace velmor
