// write_module_register against scripted stand-ins of the module control
// component and of the write transaction: the calls it makes, in order, with
// which arguments, and how their results reduce to 0, -1 or -2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <vector>

#include "module_control_standin.h"
#include "pm_reg.h"
#include "support/case_name.h"
#include "tool_functions_must_not_run.h"

namespace {

using test_support::PrintTo;
using testing::_;
using testing::DoAll;
using testing::InSequence;
using testing::NotNull;
using testing::Return;
using testing::SaveArg;
using testing::StrictMock;

// Neither number is a parameter of write_module_register: the utility supplies both itself, and
// the init expectations below hold it to them.
constexpr int kModuleUdpPort = 4660;
constexpr int kBufferSize = 2056;

// Only address and length carry usable values. The null name, the INT_MIN fields and the failing
// functions expose a utility that relies on anything else in the entry.
register_info entry_at(int address, int length) {
    return register_info{nullptr, address,          length,           INT_MIN,
                         INT_MIN, dec_must_not_run, enc_must_not_run, verify_must_not_run};
}

struct OutcomeCase {
    const char *name;
    int init_result;
    std::optional<int> write_result;   // nullopt: the write must not happen
    std::optional<int> retlen_stored;  // what the transaction leaves in retlen, if anything
    int expected;
};

// The rule behind the rows: SOCK_TIMEOUT passes through from either call, any other negative
// result becomes -1 (so -3 gives -1), and zero or above becomes 0 (so 8 gives 0). A failed init
// leaves no write to expect.
const OutcomeCase kOutcomeCases[] = {
    {"init times out", SOCK_TIMEOUT, std::nullopt, std::nullopt, SOCK_TIMEOUT},
    {"init fails with -1", -1, std::nullopt, std::nullopt, -1},
    {"init fails with -3", -3, std::nullopt, std::nullopt, -1},
    {"init fails with INT_MIN", INT_MIN, std::nullopt, std::nullopt, -1},
    {"init 0, write 0", 0, 0, 4, 0},
    {"positive init counts as success", 5, 0, 4, 0},
    {"write times out", 0, SOCK_TIMEOUT, std::nullopt, SOCK_TIMEOUT},
    {"write fails with -1", 0, -1, std::nullopt, -1},
    {"write fails with -5", 0, -5, std::nullopt, -1},
    {"write fails with INT_MIN", 0, INT_MIN, std::nullopt, -1},
    {"write returns 8 (bytes of the reply header)", 0, 8, 4, 0},
    {"write returns INT_MAX", 0, INT_MAX, 4, 0},
    {"retlen not read: write 0 storing -1", 0, 0, -1, 0},
    {"retlen not read: write 0 storing nothing", 0, 0, std::nullopt, 0},
    {"retlen not read: write -2 storing 4", 0, SOCK_TIMEOUT, 4, SOCK_TIMEOUT},
};

class WriteModuleRegisterOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(WriteModuleRegisterOutcome, ReducesEveryOutcomeAndAlwaysReleasesTheConnection) {
    char ip_address[] = "10.1.2.3";
    unsigned char buf[] = {0x01, 0x02, 0x03, 0x04};
    register_info entry = entry_at(0x10, 4);

    const OutcomeCase &c = GetParam();
    // Strict, so a call without an expectation fails the test; this is what catches a write after
    // a failed init.
    StrictMock<ModuleControlStandIn> standin;
    psd_header *init_record = nullptr;
    riltobcp_header *write_connection = nullptr;
    psd_header *exit_record = nullptr;
    {
        // Expectations made inside this block must be met in the order written: init, then the
        // write if there is one, then exit.
        InSequence order;
        EXPECT_CALL(standin, init(NotNull(), ip_address, kModuleUdpPort, kBufferSize))
            .WillOnce(DoAll(SaveArg<0>(&init_record), Return(c.init_result)));
        if (c.write_result) {
            EXPECT_CALL(standin, write_registers(NotNull(), 0x10, buf, 4, NotNull()))
                .WillOnce([&](riltobcp_header *conn, int, uint8_t *, int, int *retlen) {
                    write_connection = conn;
                    // With nullopt the utility's own retlen stays as it was, which shows that the
                    // outcome does not depend on it.
                    if (c.retlen_stored) *retlen = *c.retlen_stored;
                    return *c.write_result;
                });
        }
        // Expected for each row, including those where init failed: the release does not depend on
        // how far the call got.
        EXPECT_CALL(standin, exit(NotNull())).WillOnce(SaveArg<0>(&exit_record));
    }

    EXPECT_EQ(write_module_register(ip_address, &entry, buf), c.expected);

    // One record, the utility's own, reaches every call.
    EXPECT_EQ(exit_record, init_record);
    if (c.write_result) {
        // The write has to receive the connection embedded in the record that init was given, not
        // a copy. Only the addresses are compared.
        EXPECT_EQ(write_connection, &init_record->riltobcp_header);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteModuleRegisterOutcome, testing::ValuesIn(kOutcomeCases), test_support::CaseName());

struct TransferCase {
    const char *name;
    int address;
    std::vector<unsigned char> bytes;
};

// The edges of what an entry can ask for: a length of 0 must still produce a write, and addresses
// -1 and INT_MAX must arrive without a range check or conversion changing them.
const TransferCase kTransferCases[] = {
    {"4 bytes at 0x10", 0x10, {0x01, 0x02, 0x03, 0x04}},
    {"no bytes at 0", 0, {}},
    {"one byte at -1 (0xFFFFFFFF on the bus)", -1, {0xAA}},
    {"255 bytes at INT_MAX", INT_MAX, std::vector<unsigned char>(255, 0x5C)},
};

class WriteModuleRegisterTransfer : public testing::TestWithParam<TransferCase> {};

TEST_P(WriteModuleRegisterTransfer, PassesAddressLengthAndBufferThroughUnchanged) {
    char ip_address[] = "192.0.2.7";
    const TransferCase &c = GetParam();
    std::vector<unsigned char> buf = c.bytes;
    // It also gives the case with no bytes a non-null buffer to pass.
    buf.push_back(0xEE);  // one byte past the entry's length, must stay unread
    register_info entry = entry_at(c.address, static_cast<int>(c.bytes.size()));
    StrictMock<ModuleControlStandIn> standin;
    InSequence order;
    EXPECT_CALL(standin, init(_, ip_address, kModuleUdpPort, kBufferSize)).WillOnce(Return(0));
    EXPECT_CALL(standin, write_registers(_, c.address, buf.data(), static_cast<int>(c.bytes.size()), _))
        .WillOnce([&](riltobcp_header *, int, uint8_t *sendBuf, int length, int *) {
            // Rebuilt from the pointer and length the call received, so a length one too large
            // would bring in the 0xEE and fail the comparison.
            EXPECT_EQ(std::vector<unsigned char>(sendBuf, sendBuf + length), c.bytes);
            return 8;
        });
    EXPECT_CALL(standin, exit(_));

    EXPECT_EQ(write_module_register(ip_address, &entry, buf.data()), 0);
    // Leaves out the extra last byte, so exactly the entry's own bytes are compared.
    EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.end() - 1), c.bytes) << "the buffer was changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteModuleRegisterTransfer, testing::ValuesIn(kTransferCases),
                         test_support::CaseName());

TEST(WriteModuleRegister, EachCallUsesAConnectionOfItsOwn) {
    // Nothing survives a call: the second call initialises again, even after
    // the first one's init failed.
    char ip_address[] = "127.0.0.1";
    unsigned char buf[] = {0x42};
    register_info entry = entry_at(0x20, 1);
    StrictMock<ModuleControlStandIn> standin;
    // The sequence spans both calls: init, exit, init, write, exit. The first init returns -1, so
    // its exit follows with no write between, and the second call must start again from init.
    InSequence order;
    EXPECT_CALL(standin, init(_, _, _, _)).WillOnce(Return(-1));
    EXPECT_CALL(standin, exit(_));
    EXPECT_CALL(standin, init(_, _, _, _)).WillOnce(Return(0));
    EXPECT_CALL(standin, write_registers(_, 0x20, buf, 1, _)).WillOnce(Return(8));
    EXPECT_CALL(standin, exit(_));

    EXPECT_EQ(write_module_register(ip_address, &entry, buf), -1);
    EXPECT_EQ(write_module_register(ip_address, &entry, buf), 0);
}

}  // namespace
