// The packet codec: header records to wire bytes and back.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "trace_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the packet codec in both directions over one table of cases. Packing a case's header and
// data must give its exact wire bytes, and unpacking those bytes must give the same header and
// data back. Output buffers are filled with 0xEE first, so a byte written past the expected end
// shows up. The trace cases unpack a packet inside traced(), which sets the debug switch and
// returns what went to stdout, so the comparison covers the whole output.
struct PackCase {
    const char *description;
    // Initialised by position: type, command, id, length, address, with the address in host order.
    bcp_header header;
    // Left empty together with a non-zero length, it marks a read request, which selects the
    // header-only pack call.
    Bytes data;
    // Its size is also the index of the guard byte, so a row must list the packet in full: 8
    // header bytes plus the data.
    Bytes wire;
};

const PackCase kPackCases[] = {
    {"read request, 4 bytes at 0x10",
     {0xFF, 0xC0, 0x01, 4, 0x10},
     {},
     {
         0xFF,                   // [0] type
         0xC0,                   // [1] command: read
         0x01,                   // [2] id
         0x04,                   // [3] length
         0x00, 0x00, 0x00, 0x10  // [4:8) address, big-endian
     }},
    {"write request, 01 02 03 04 at 0x123",
     {0xFF, 0x80, 0x01, 4, 0x123},
     {0x01, 0x02, 0x03, 0x04},
     {
         0xFF, 0x80, 0x01, 0x04,  // [0:4) type, command: write, id, length
         0x00, 0x00, 0x01, 0x23,  // [4:8) address, most significant byte first
         0x01, 0x02, 0x03, 0x04   // [8:12) data
     }},
    {"address uses all four bytes",
     {0x12, 0x34, 0x56, 0, 0xA1B2C3D4},
     {},
     {0x12, 0x34, 0x56, 0x00, 0xA1, 0xB2, 0xC3, 0xD4}},
    {"length 0 packs the header alone", {0xFF, 0x80, 0x01, 0, 0x7}, {}, {0xFF, 0x80, 0x01, 0x00, 0, 0, 0, 0x07}},
};

class CodecTable : public testing::TestWithParam<PackCase> {};

TEST_P(CodecTable, PacksToTheWireBytesAndLeavesTheHeaderUnchanged) {
    const PackCase &c = GetParam();
    bcp_header header = c.header;
    // Largest packet (8 + 255 = 263 bytes) plus one guard byte, so the check at index wire.size()
    // stays in range for any data size.
    std::array<uint8_t, 8 + 255 + 1> packet;
    packet.fill(0xEE);

    Bytes data = c.data;
    // A read request is packed without data, whatever its length field says.
    auto pack = [&](uint8_t *into) {
        // Row 0 has length 4 but no data, so only its header is packed. Row 3 has length 0 and
        // still takes the data path, where the empty vector's pointer may be null and nothing may
        // be copied.
        if (c.data.empty() && c.header.length != 0)
            riltobcp_udp_pack_h(into, &header);
        else
            riltobcp_udp_pack(into, &header, data.data());
    };
    pack(packet.data());
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + c.wire.size()), c.wire);
    EXPECT_EQ(packet[c.wire.size()], 0xEE) << "wrote past the packet";
    // Catches an address swapped in place: on a little-endian host 0x123 would be left behind as
    // 0x23010000.
    EXPECT_EQ(std::memcmp(&header, &c.header, sizeof header), 0) << "packing changed the header";

    // Packing the same record again gives the same bytes (its address stayed in host order).
    std::array<uint8_t, 8 + 255 + 1> again;
    again.fill(0xEE);
    pack(again.data());
    EXPECT_EQ(Bytes(again.begin(), again.begin() + c.wire.size()), c.wire);
}

TEST_P(CodecTable, UnpacksTheWireBytesBackToTheHeaderAndData) {
    const PackCase &c = GetParam();
    Bytes packet = c.wire;
    // Zero padding up to the largest packet keeps the copy inside the vector even where the length
    // field promises data the wire bytes lack.
    packet.resize(8 + 255, 0);
    // Unpacking goes by the length field alone. For the read request that is 4, so four padding
    // zeros are copied although the row has no data.
    const size_t data_bytes = c.data.empty() ? c.header.length : c.data.size();

    bcp_header header_only;
    riltobcp_udp_unpack_h(packet.data(), &header_only);
    EXPECT_EQ(std::memcmp(&header_only, &c.header, sizeof header_only), 0);

    bcp_header with_data;
    // Room for 255 data bytes and one guard byte.
    std::array<uint8_t, 256> buffer;
    buffer.fill(0xEE);
    riltobcp_udp_unpack(packet.data(), &with_data, buffer.data());
    EXPECT_EQ(std::memcmp(&with_data, &c.header, sizeof with_data), 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + data_bytes),
              Bytes(packet.begin() + 8, packet.begin() + 8 + data_bytes));
    EXPECT_EQ(buffer[data_bytes], 0xEE) << "copied more than the length field";
}

// Cases are named by index because the descriptions contain spaces and commas, which googletest
// does not accept in test names.
INSTANTIATE_TEST_SUITE_P(Packets, CodecTable, testing::ValuesIn(kPackCases),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Codec, SetThenExtractGivesBackTheFiveValues) {
    bcp_header header;
    // Five different values, so two swapped fields would show.
    riltobcp_set_header(&header, 0xFF, 0xC0, 0x01, 0xFE, 0xDEADBEEF);
    uint8_t type, command, id, length;
    uint32_t address;
    riltobcp_extract_header(&header, &type, &command, &id, &length, &address);
    EXPECT_EQ(type, 0xFF);
    EXPECT_EQ(command, 0xC0);
    EXPECT_EQ(id, 0x01);
    EXPECT_EQ(length, 0xFE);
    EXPECT_EQ(address, 0xDEADBEEFu);
}

struct UnpackTrace {
    const char *name;
    // Only the leading bytes; the test pads them to a full packet.
    Bytes packet;
    int debug;
    const char *expected;
};

class UnpackTraceLine : public testing::TestWithParam<UnpackTrace> {};

TEST_P(UnpackTraceLine, NamesTheLengthFieldAndTheAddress) {
    Bytes packet = GetParam().packet;
    packet.resize(RILTOBCP_MAX_PACKET_BYTES, 0);
    bcp_header header;
    std::array<uint8_t, RILTOBCP_MAX_DATA_BYTES> buffer{};
    EXPECT_EQ(traced(GetParam().debug, [&] { riltobcp_udp_unpack(packet.data(), &header, buffer.data()); }),
              GetParam().expected);
}

// The address is traced in hex without prefix or leading zeros, so 00 00 01 23 reads 123. Values 1
// and 2 of the switch trace, 0 and -1 do not.
INSTANTIATE_TEST_SUITE_P(
    Packets, UnpackTraceLine,
    testing::Values(UnpackTrace{"ReplyHeaderOfAFourByteRead",
                                {0xFF, 0xC0, 0x01, 0x04, 0, 0, 0, 0x10, 1, 2, 3, 4},
                                1,
                                "riltobcp_udp_unpack: length=4  offsetAddress=10\n"},
                    UnpackTrace{"LengthZero",
                                {0xFF, 0xC0, 0x01, 0x00, 0, 0, 0x01, 0x23},
                                1,
                                "riltobcp_udp_unpack: length=0  offsetAddress=123\n"},
                    UnpackTrace{"AddressWithoutLeadingZerosLowerCase",
                                {0, 0, 0, 0, 0xAB, 0xCD, 0x00, 0x0F},
                                2,
                                "riltobcp_udp_unpack: length=0  offsetAddress=abcd000f\n"},
                    UnpackTrace{"SwitchAtZeroIsSilent", {0xFF, 0xC0, 0x01, 0x04, 0, 0, 0, 0x10, 1, 2, 3, 4}, 0, ""},
                    UnpackTrace{"NegativeSwitchIsSilent", {0xFF, 0xC0, 0x01, 0x04, 0, 0, 0, 0x10, 1, 2, 3, 4}, -1, ""}),
    [](const testing::TestParamInfo<UnpackTrace> &info) { return std::string(info.param.name); });

TEST(Codec, HeaderOperationsNeverTrace) {
    // The switch is on, so any trace line would be captured. riltobcp_udp_unpack is left out
    // because it does trace.
    const std::string out = traced(1, [] {
        bcp_header header;
        uint8_t packet[8 + 4] = {};
        uint8_t data[4] = {1, 2, 3, 4};
        riltobcp_set_header(&header, 0xFF, 0x80, 1, 4, 0x10);
        riltobcp_udp_pack_h(packet, &header);
        riltobcp_udp_pack(packet, &header, data);
        riltobcp_udp_unpack_h(packet, &header);
        uint8_t a, b, c, d;
        uint32_t e;
        riltobcp_extract_header(&header, &a, &b, &c, &d, &e);
    });
    EXPECT_EQ(out, "");
}

}  // namespace
