// The data-port records of psdmodule.h: one layout for C and C++, every view
// 8 bytes with `cmd` at byte 7, and the read request's bytes on the wire.
#include "psdmodule.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>

#include "records_test_c.h"
#include "support/case_name.h"

namespace {

using test_support::PrintTo;

// Checks the data-port records by number and by raw bytes. The layout table sets a literal beside
// two figures, the one the C helper measured and the one this compiler gives, and a single
// parameterised body compares both with it. The other tests set a field and look at the bytes: the
// C helpers read through another union member, while the C++ side copies the record out with
// memcpy, because C++ does not define reading an inactive member. No test changes anything another
// one uses, so their order is free.
struct LayoutCase {
    const char *name;
    std::size_t records_c_layout::*in_c;  // the same figure as C's sizeof or offsetof gives it
    std::size_t in_cxx;
    // Typed in by hand, so two compilers that agree on a wrong layout still fail.
    std::size_t expected;
};

// A new field needs three edits that belong together: a member in records_c_layout, its assignment
// in records_c_get_layout and a row here.
const LayoutCase kLayoutCases[] = {
    {"sizeof psd_request", &records_c_layout::psd_request_size, sizeof(psd_request), 8},
    {"sizeof psd_response", &records_c_layout::psd_response_size, sizeof(psd_response), 8},
    {"sizeof read_len", &records_c_layout::read_len_size, sizeof(read_len), 8},
    {"sizeof mem_ctrl", &records_c_layout::mem_ctrl_size, sizeof(mem_ctrl), 8},
    {"sizeof event_data", &records_c_layout::event_data_size, sizeof(event_data), 8},
    {"sizeof t0_data", &records_c_layout::t0_data_size, sizeof(t0_data), 8},
    {"read_len.length", &records_c_layout::read_len_length, offsetof(read_len, length), 0},
    {"read_len.dummy", &records_c_layout::read_len_dummy, offsetof(read_len, dummy), 4},
    {"read_len.cmd", &records_c_layout::read_len_cmd, offsetof(read_len, cmd), 7},
    {"mem_ctrl.dummy", &records_c_layout::mem_ctrl_dummy, offsetof(mem_ctrl, dummy), 0},
    {"mem_ctrl.dl", &records_c_layout::mem_ctrl_dl, offsetof(mem_ctrl, dl), 4},
    {"mem_ctrl.dh", &records_c_layout::mem_ctrl_dh, offsetof(mem_ctrl, dh), 5},
    {"mem_ctrl.ah", &records_c_layout::mem_ctrl_ah, offsetof(mem_ctrl, ah), 6},
    {"mem_ctrl.cmd", &records_c_layout::mem_ctrl_cmd, offsetof(mem_ctrl, cmd), 7},
    {"event_data.pulse", &records_c_layout::event_data_pulse, offsetof(event_data, pulse), 0},
    {"event_data.psd", &records_c_layout::event_data_psd, offsetof(event_data, psd), 3},
    {"event_data.t0", &records_c_layout::event_data_t0, offsetof(event_data, t0), 4},
    {"event_data.cmd", &records_c_layout::event_data_cmd, offsetof(event_data, cmd), 7},
    {"t0_data.k", &records_c_layout::t0_data_k, offsetof(t0_data, k), 0},
    {"t0_data.m", &records_c_layout::t0_data_m, offsetof(t0_data, m), 5},
    {"t0_data.c", &records_c_layout::t0_data_c, offsetof(t0_data, c), 6},
    {"t0_data.cmd", &records_c_layout::t0_data_cmd, offsetof(t0_data, cmd), 7},
    {"psd_header.riltobcp_header", &records_c_layout::psd_header_riltobcp_header, offsetof(psd_header, riltobcp_header),
     0},
};

class PsdRecordsLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(PsdRecordsLayout, CAndCxxAgree) {
    const LayoutCase &check = GetParam();
    // Static, so the C helper runs once and later rows reuse its result.
    static const records_c_layout c = records_c_get_layout();
    // The row's member pointer picks one figure out of the struct: for read_len.dummy both sides
    // must say 4, the first byte after the 4-byte length.
    EXPECT_EQ(c.*check.in_c, check.expected);
    EXPECT_EQ(check.in_cxx, check.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PsdRecordsLayout, testing::ValuesIn(kLayoutCases), test_support::CaseName());

// An offset tells where an array begins, not how far it reaches. In read_len, dummy starts at 4
// and cmd at 7, so 3 bytes fill the space; in t0_data, k fills 0 to 4 and m follows at 5.
TEST(PsdRecords, ArraysAreRunsOfSingleBytes) {
    EXPECT_EQ(sizeof(read_len::dummy), 3u);
    EXPECT_EQ(sizeof(mem_ctrl::dummy), 4u);
    EXPECT_EQ(sizeof(event_data::pulse), 3u);
    EXPECT_EQ(sizeof(event_data::t0), 3u);
    EXPECT_EQ(sizeof(t0_data::k), 5u);
    EXPECT_EQ(sizeof(psd_request::data), 8u);
}

class PsdRecordsCommandByte : public testing::TestWithParam<uint8_t> {};

TEST_P(PsdRecordsCommandByte, IsSharedByEveryViewInC) {
    const uint8_t cmd = GetParam();
    uint8_t other_view = 0, data_7 = 0;
    records_c_request_cmd_views(cmd, &other_view, &data_7);
    EXPECT_EQ(other_view, cmd) << "request ctl.cmd";
    EXPECT_EQ(data_7, cmd) << "request data[7]";
    records_c_response_cmd_views(cmd, &other_view, &data_7);
    EXPECT_EQ(other_view, cmd) << "response t0.cmd";
    EXPECT_EQ(data_7, cmd) << "response data[7]";
}

// None of the values is 0: the C helpers clear the record first, so a view that missed the written
// byte would read 0 and pass.
INSTANTIATE_TEST_SUITE_P(Commands, PsdRecordsCommandByte, testing::Values(uint8_t{0x28}, uint8_t{0xFF}, uint8_t{0x01}),
                         [](const testing::TestParamInfo<uint8_t> &info) {
                             // The suffix is decimal, so 0x28 becomes cmd_40.
                             return "cmd_" + std::to_string(unsigned{info.param});
                         });

// The same in C++, through the bytes of the record.
TEST(PsdRecords, EveryViewSharesTheCommandByte) {
    psd_request request{};
    request.len.cmd = 0x28;
    std::array<uint8_t, 8> bytes{};
    std::memcpy(bytes.data(), &request, sizeof request);
    EXPECT_EQ(bytes[7], 0x28);
    psd_response response{};
    // Assigning a whole t0_data makes t0 the active member before one of its fields is written.
    response.t0 = t0_data{};
    response.t0.cmd = 0x5A;
    std::memcpy(bytes.data(), &response, sizeof response);
    EXPECT_EQ(bytes[7], 0x5A);
}

TEST(PsdRecords, ReadRequestGoesOutAsA30000000000028) {
    // length takes several bytes, so on a big-endian host 163 would be stored as 00 00 00 A3 and
    // the comparison would mean nothing.
    if constexpr (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the wire bytes are those of a little-endian host";
    const std::array<uint8_t, 8> expected = {
        0xA3, 0x00, 0x00, 0x00,  // [0:4) length 163, least significant byte first
        0x00, 0x00, 0x00,        // [4:7) dummy
        0x28,                    // [7] cmd
    };
    std::array<uint8_t, 8> from_c{};
    records_c_read_request(163, 0x28, from_c.data());
    EXPECT_EQ(from_c, expected);

    // dummy is not assigned on this side; its three zero bytes come from the empty braces.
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
    // The two pointers have different types, so both go to void * before they are compared.
    EXPECT_EQ(static_cast<void *>(&header), static_cast<void *>(&header.riltobcp_header));
}

}  // namespace
