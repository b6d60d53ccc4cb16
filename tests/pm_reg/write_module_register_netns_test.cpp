// write_module_register end to end: the utility, the module control component,
// the library and the real socket layer against the emulator on the fixed
// module port 4660. Inside a private network namespace, so that port collides
// with nothing on the host and no datagram leaves the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator.h"
#include "pm_reg.h"
#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "support/case_name.h"
#include "support/netns.h"

namespace {

using test_support::PrintTo;
using testing::ElementsAre;

char kModuleAddress[] = "127.0.0.1";
constexpr uint16_t kModulePort = RILTOBCP_DEFAULT_PORT;

std::unique_ptr<emu::Emulator> module_on_fixed_port() {
    emu::Options options;
    options.bind_address = kModuleAddress;
    options.port = kModulePort;
    return std::make_unique<emu::Emulator>(options);
}

char kRegisterName[] = "control";

register_info register_at(int address, int length) {
    return register_info{kRegisterName, address, length, 1, 1, nullptr, nullptr, nullptr};
}

// Reads count bytes at address through a connection of the test's own.
std::vector<uint8_t> read_through_library(int address, int count) {
    riltobcp_header conn;
    std::vector<uint8_t> bytes(static_cast<size_t>(count), 0);
    int retlen = -1;
    EXPECT_EQ(riltobcp_open(&conn, kModuleAddress, kModulePort, RILTOBCP_MAX_DATA_BYTES), 0);
    EXPECT_EQ(riltobcp_connect(&conn), 0);
    EXPECT_EQ(riltobcp_read_registers(&conn, address, bytes.data(), count, &retlen), count + RILTOBCP_HEADER_BYTES);
    riltobcp_disconnect(&conn);
    riltobcp_close(&conn);
    return bytes;
}

// The first test moves the process into the namespace, before any emulator
// thread exists; without one, every test is skipped.
class WriteModuleRegisterEndToEnd : public test_support::PrivateNetworkNamespaceTest {};

TEST_F(WriteModuleRegisterEndToEnd, WritesTheRegisterThatReadsBackThroughTheLibrary) {
    auto module = module_on_fixed_port();
    register_info entry = register_at(0x10, 4);
    unsigned char value[] = {0x01, 0x02, 0x03, 0x04};

    EXPECT_EQ(write_module_register(kModuleAddress, &entry, value), 0);

    const std::vector<emu::LoggedRequest> log = module->request_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0].bytes, ElementsAre(0xFF, 0x80, 0x01, 0x04,    // [0:4) type, command, id, length
                                          0x00, 0x00, 0x00, 0x10,    // [4:8) address, big-endian
                                          0x01, 0x02, 0x03, 0x04));  // [8:12) data
    EXPECT_THAT(read_through_library(0x10, 4), ElementsAre(0x01, 0x02, 0x03, 0x04));
}

struct ReplyCase {
    const char *name;
    std::optional<emu::Fault> fault;  // on the write's reply
    int expected;
};

const ReplyCase kReplyCases[] = {
    {"reply as sent", std::nullopt, 0},
    {"a duplicated reply is still one success", emu::Fault::duplicate(), 0},
    {"no reply: time-out", emu::Fault::drop(), SOCK_TIMEOUT},
    {"a reply cut to 4 bytes: failure, not a time-out", emu::Fault::truncate(4), -1},
};

class WriteModuleRegisterReply : public WriteModuleRegisterEndToEnd, public testing::WithParamInterface<ReplyCase> {};

TEST_P(WriteModuleRegisterReply, ReducesWhatBecomesOfTheReply) {
    const ReplyCase &c = GetParam();
    auto module = module_on_fixed_port();
    register_info entry = register_at(0x40, 2);
    if (c.fault) module->script(*c.fault);
    unsigned char value[] = {0xBE, 0xEF};
    EXPECT_EQ(write_module_register(kModuleAddress, &entry, value), c.expected);
    // Whatever became of the reply, the module stored the write.
    EXPECT_THAT(module->peek(0x40, 2), ElementsAre(0xBE, 0xEF));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteModuleRegisterReply, testing::ValuesIn(kReplyCases), test_support::CaseName());

TEST_F(WriteModuleRegisterEndToEnd, NoModuleOnThePortIsAFailureNotATimeOut) {
    register_info entry = register_at(0x10, 1);
    unsigned char value[] = {0x01};
    EXPECT_EQ(write_module_register(kModuleAddress, &entry, value), -1);
}

}  // namespace
