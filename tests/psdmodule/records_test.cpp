// The data-port records of psdmodule.h: one layout for C and C++, every view
// 8 bytes with `cmd` at byte 7, and the read request's bytes on the wire.
#include "psdmodule.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "records_test_c.h"

namespace {

TEST(PsdRecords, CAndCxxAgreeOnEverySizeAndOffset) {
    const records_c_layout c = records_c_get_layout();
    const struct {
        const char *description;
        std::size_t in_c;
        std::size_t in_cxx;
        std::size_t expected;
    } cases[] = {
        {"sizeof psd_request", c.psd_request_size, sizeof(psd_request), 8},
        {"sizeof psd_response", c.psd_response_size, sizeof(psd_response), 8},
        {"sizeof read_len", c.read_len_size, sizeof(read_len), 8},
        {"sizeof mem_ctrl", c.mem_ctrl_size, sizeof(mem_ctrl), 8},
        {"sizeof event_data", c.event_data_size, sizeof(event_data), 8},
        {"sizeof t0_data", c.t0_data_size, sizeof(t0_data), 8},
        {"read_len.length", c.read_len_length, offsetof(read_len, length), 0},
        {"read_len.dummy", c.read_len_dummy, offsetof(read_len, dummy), 4},
        {"read_len.cmd", c.read_len_cmd, offsetof(read_len, cmd), 7},
        {"mem_ctrl.dummy", c.mem_ctrl_dummy, offsetof(mem_ctrl, dummy), 0},
        {"mem_ctrl.dl", c.mem_ctrl_dl, offsetof(mem_ctrl, dl), 4},
        {"mem_ctrl.dh", c.mem_ctrl_dh, offsetof(mem_ctrl, dh), 5},
        {"mem_ctrl.ah", c.mem_ctrl_ah, offsetof(mem_ctrl, ah), 6},
        {"mem_ctrl.cmd", c.mem_ctrl_cmd, offsetof(mem_ctrl, cmd), 7},
        {"event_data.pulse", c.event_data_pulse, offsetof(event_data, pulse), 0},
        {"event_data.psd", c.event_data_psd, offsetof(event_data, psd), 3},
        {"event_data.t0", c.event_data_t0, offsetof(event_data, t0), 4},
        {"event_data.cmd", c.event_data_cmd, offsetof(event_data, cmd), 7},
        {"t0_data.k", c.t0_data_k, offsetof(t0_data, k), 0},
        {"t0_data.m", c.t0_data_m, offsetof(t0_data, m), 5},
        {"t0_data.c", c.t0_data_c, offsetof(t0_data, c), 6},
        {"t0_data.cmd", c.t0_data_cmd, offsetof(t0_data, cmd), 7},
        {"psd_header.riltobcp_header", c.psd_header_riltobcp_header, offsetof(psd_header, riltobcp_header), 0},
    };
    for (const auto &check : cases) {
        SCOPED_TRACE(check.description);
        EXPECT_EQ(check.in_c, check.expected);
        EXPECT_EQ(check.in_cxx, check.expected);
    }
    // The arrays are runs of single bytes.
    EXPECT_EQ(sizeof(read_len::dummy), 3u);
    EXPECT_EQ(sizeof(mem_ctrl::dummy), 4u);
    EXPECT_EQ(sizeof(event_data::pulse), 3u);
    EXPECT_EQ(sizeof(event_data::t0), 3u);
    EXPECT_EQ(sizeof(t0_data::k), 5u);
    EXPECT_EQ(sizeof(psd_request::data), 8u);
}

TEST(PsdRecords, EveryViewSharesTheCommandByte) {
    for (const uint8_t cmd : {uint8_t{0x28}, uint8_t{0xFF}, uint8_t{0x01}}) {
        SCOPED_TRACE(cmd);
        uint8_t other_view = 0, data_7 = 0;
        records_c_request_cmd_views(cmd, &other_view, &data_7);
        EXPECT_EQ(other_view, cmd) << "request ctl.cmd";
        EXPECT_EQ(data_7, cmd) << "request data[7]";
        records_c_response_cmd_views(cmd, &other_view, &data_7);
        EXPECT_EQ(other_view, cmd) << "response t0.cmd";
        EXPECT_EQ(data_7, cmd) << "response data[7]";
    }
    // The same in C++, through the bytes of the record.
    psd_request request{};
    request.len.cmd = 0x28;
    std::array<uint8_t, 8> bytes{};
    std::memcpy(bytes.data(), &request, sizeof request);
    EXPECT_EQ(bytes[7], 0x28);
    psd_response response{};
    response.t0 = t0_data{};
    response.t0.cmd = 0x5A;
    std::memcpy(bytes.data(), &response, sizeof response);
    EXPECT_EQ(bytes[7], 0x5A);
}

TEST(PsdRecords, ReadRequestGoesOutAsA30000000000028) {
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the wire bytes are those of a little-endian host";
    const std::array<uint8_t, 8> expected = {
        0xA3, 0x00, 0x00, 0x00,  // [0:4) length 163, least significant byte first
        0x00, 0x00, 0x00,        // [4:7) dummy
        0x28,                    // [7] cmd
    };
    std::array<uint8_t, 8> from_c{};
    records_c_read_request(163, 0x28, from_c.data());
    EXPECT_EQ(from_c, expected);

    psd_request request{};
    request.len.length = 163;
    request.len.cmd = 0x28;
    std::array<uint8_t, 8> from_cxx{};
    std::memcpy(from_cxx.data(), &request, sizeof request);
    EXPECT_EQ(from_cxx, expected);
}

TEST(PsdRecords, HeaderAddressIsItsConnectionAddress) {
    EXPECT_EQ(records_c_header_starts_with_connection(), 1);
    psd_header header{};
    EXPECT_EQ(static_cast<void *>(&header), static_cast<void *>(&header.riltobcp_header));
}

}  // namespace
