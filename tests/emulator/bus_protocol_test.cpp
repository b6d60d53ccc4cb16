// What the emulated module takes as a request, what it stores, how it answers,
// and how the register space wraps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <vector>

#include "bus_protocol.h"
#include "register_space.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks the emulator's request parser, its reply encoder and its register store by calling them
// directly, with no socket. Raw datagrams go through parse_request; accepted ones are applied to a
// RegisterSpace, and encode_reply then builds the answer from the same request and registers. A
// table drives the parser test, one row per datagram. The register tests use spaces of 16 and 3
// bytes, so that wrapping shows up with little data.
struct ParseCase {
    const char *description;
    std::vector<uint8_t> datagram;
    bool is_request;
    emu::RequestKind kind;
    std::size_t data_bytes;
};

// Accepted rows all carry id 0x07 and address 0x123, because the test loop compares those two with
// constants instead of table fields. A new accepted row has to use the same values.
const ParseCase kParseCases[] = {
    {"read request",
     {0xFF,                     // [0] type
      0xC0,                     // [1] command: read
      0x07,                     // [2] id
      0x04,                     // [3] length
      0x00, 0x00, 0x01, 0x23},  // [4:8) address 0x123
     true,
     emu::RequestKind::read,
     0},
    {"read request with trailing bytes, ignored",
     {0xFF, 0xC0, 0x07, 0x04, 0x00, 0x00, 0x01, 0x23,  // [0:8) header
      0xAA, 0xBB},                                     // [8:10) extra
     true,
     emu::RequestKind::read,
     0},
    {"write request with all its data",
     {0xFF, 0x80, 0x07, 0x02, 0x00, 0x00, 0x01, 0x23,  // [0:8) header, length 2
      0x11, 0x22},                                     // [8:10) data
     true,
     emu::RequestKind::write,
     2},
    {"write request with more data than its length, extra ignored",
     {0xFF, 0x80, 0x07, 0x02, 0x00, 0x00, 0x01, 0x23,  // [0:8) header, length 2
      0x11, 0x22, 0x33},                               // [8:11) data and one extra
     true,
     emu::RequestKind::write,
     2},
    {"write request of 0 bytes", {0xFF, 0x80, 0x07, 0x00, 0x00, 0x00, 0x01, 0x23}, true, emu::RequestKind::write, 0},
    {"empty datagram", {}, false, {}, 0},
    {"7 bytes, one short of a header", {0xFF, 0xC0, 0x07, 0x04, 0x00, 0x00, 0x01}, false, {}, 0},
    {"write with fewer data bytes than its length",
     {0xFF, 0x80, 0x07, 0x04, 0x00, 0x00, 0x01, 0x23,  // [0:8) header, length 4
      0x11, 0x22, 0x33},                               // [8:11) only 3 data bytes
     false,
     {},
     0},
    {"unknown command", {0xFF, 0x40, 0x07, 0x04, 0x00, 0x00, 0x01, 0x23}, false, {}, 0},
    {"type other than 0xFF", {0xFE, 0xC0, 0x07, 0x04, 0x00, 0x00, 0x01, 0x23}, false, {}, 0},
};

TEST(BusProtocol, TakesOnlyWellFormedRequests) {
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.description);
        const auto request = emu::parse_request(c.datagram);
        // A wrong verdict ends the test here, before the optional is dereferenced. Refused rows
        // then skip the field checks, so their kind and data_bytes are placeholders that are not
        // compared.
        ASSERT_EQ(request.has_value(), c.is_request);
        if (!request) continue;
        EXPECT_EQ(request->kind, c.kind);
        EXPECT_EQ(request->id, 0x07);
        EXPECT_EQ(request->address, 0x123u);
        // Data is counted by the length byte for writes, so 3 bytes sent under length 2 give 2.
        // For reads it stays 0, even when bytes trail the header.
        EXPECT_EQ(request->data.size(), c.data_bytes);
    }
}

TEST(BusProtocol, AddressIsBigEndian) {
    // Four different address bytes, so that any other byte order would give a different number.
    const std::vector<uint8_t> datagram = {0xFF, 0xC0, 0x01, 0x00, 0x12, 0x34, 0x56, 0x78};
    const auto request = emu::parse_request(datagram);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->address, 0x12345678u);
}

TEST(BusProtocol, WriteStoresAndReadReplyEchoesHeaderThenRegisters) {
    emu::RegisterSpace registers(256);
    const std::vector<uint8_t> write = {0xFF, 0x80, 0x05, 0x03, 0x00, 0x00, 0x00, 0x10,  // [0:8) header
                                        0xA1, 0xA2, 0xA3};                               // [8:11) data
    const auto write_request = emu::parse_request(write);
    ASSERT_TRUE(write_request);
    emu::apply_request(*write_request, registers);

    // encode_reply writes into a buffer that already has its full size and returns the bytes used;
    // the outer resize then trims the vector to the reply. A write is answered with its 8 header
    // bytes alone.
    std::vector<uint8_t> reply(emu::kMaxPacketBytes);
    reply.resize(emu::encode_reply(*write_request, registers, write_request->length,
                                   emu::faithful_body_bytes(*write_request), reply));
    EXPECT_THAT(reply, ElementsAre(0xFF, 0x80, 0x05, 0x03, 0x00, 0x00, 0x00, 0x10));

    const std::vector<uint8_t> read = {0xFF, 0xC0, 0x06, 0x04, 0x00, 0x00, 0x00, 0x10};
    const auto read_request = emu::parse_request(read);
    ASSERT_TRUE(read_request);
    emu::apply_request(*read_request, registers);  // changes nothing
    // The previous reply left the vector at 8 bytes, so it must grow again before it can take the
    // 12 bytes of this one.
    reply.resize(emu::kMaxPacketBytes);
    reply.resize(emu::encode_reply(*read_request, registers, read_request->length,
                                   emu::faithful_body_bytes(*read_request), reply));
    // The write covered 0x10 to 0x12 only. The fourth byte comes from 0x13, which still holds the
    // zero a new space starts with.
    EXPECT_THAT(reply, ElementsAre(0xFF, 0xC0, 0x06, 0x04, 0x00, 0x00, 0x00, 0x10,  // [0:8) header echoed
                                   0xA1, 0xA2, 0xA3, 0x00));                        // [8:12) registers 0x10..0x13
}

TEST(RegisterSpace, AddressesWrapModuloTheSize) {
    emu::RegisterSpace registers(16);
    const std::vector<uint8_t> bytes = {1, 2, 3, 4};
    registers.store(14, bytes);  // 14, 15, then 0, 1

    std::vector<uint8_t> all(16);
    registers.fetch(0, all);
    EXPECT_THAT(all, ElementsAre(3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2));

    std::vector<uint8_t> high(4);
    // 0x1000E modulo 16 is 14, so this reads back the same four registers the store above filled.
    registers.fetch(0x10000 + 14, high);  // high address bits ignored
    EXPECT_THAT(high, ElementsAreArray(bytes));
}

TEST(RegisterSpace, BlockLongerThanTheSpaceWrapsMoreThanOnce) {
    emu::RegisterSpace registers(3);
    std::vector<uint8_t> bytes(7);
    // Register 0 receives 1, then 4, then 7, and the last one stays. Registers 1 and 2 end with 5
    // and 6.
    std::iota(bytes.begin(), bytes.end(), 1);  // 1..7 over registers 0,1,2,0,1,2,0
    registers.store(0, bytes);
    std::vector<uint8_t> all(3);
    registers.fetch(0, all);
    EXPECT_THAT(all, ElementsAre(7, 5, 6));
}

TEST(RegisterSpace, RefusesZeroSize) { EXPECT_THROW(emu::RegisterSpace(0), std::invalid_argument); }

}  // namespace
