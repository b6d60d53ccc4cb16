// The library over the real socket layer against the in-process emulator, on
// loopback: transactions that work, and replies that go wrong in the ways a
// network and a module can make them go wrong. Every test runs with the
// socket layer's spinning receive off and at its default cap: results,
// time-outs and stale-reply rules do not depend on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "emulator.h"
#include "riltobcp_protocol.h"
#include "support/bus_connection.h"
#include "support/running_program.h"
#include "support/spin_cap.h"

namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

constexpr float kRelaxedTimeout = 5.0f;  // for exchanges that are meant to succeed
constexpr float kShortTimeout = 0.2f;    // for exchanges that are meant to time out
constexpr auto kPatience = 10s;          // emulator-side waits on a slow, sanitised machine
constexpr uint8_t kGuard = 0x5A;
constexpr std::size_t kGuardBytes = 32;
constexpr int kUntouched = -12345;

// Two blocks with distinct contents, so a reply taken for the wrong request shows.
constexpr uint32_t kAddressA = 0x100;
constexpr uint32_t kAddressB = 0x200;
const std::vector<uint8_t> kContentsA = {0xA1, 0xA2, 0xA3, 0xA4};
const std::vector<uint8_t> kContentsB = {0xB1, 0xB2, 0xB3, 0xB4};

// The caller's buffer: `length` bytes that the library may fill, then guard
// bytes that it must never touch.
struct GuardedBuffer {
    explicit GuardedBuffer(std::size_t length, uint8_t fill = kGuard) : bytes(length + kGuardBytes, kGuard) {
        std::fill_n(bytes.begin(), length, fill);
        this->length = length;
    }
    uint8_t *data() { return bytes.data(); }
    std::vector<uint8_t> body() const { return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)}; }
    std::vector<uint8_t> guard() const { return {bytes.begin() + static_cast<std::ptrdiff_t>(length), bytes.end()}; }

    std::vector<uint8_t> bytes;
    std::size_t length;
};

struct Header {
    uint8_t type, command, id, length;
    uint32_t address;
};

Header received_header(riltobcp_header *connection) {
    Header header{};
    riltobcp_extract_header(&connection->recv_header, &header.type, &header.command, &header.id, &header.length,
                            &header.address);
    return header;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct SpinMode {
    const char *name;
    int cap_us;
};
const SpinMode kSpinModes[] = {{"SpinOff", 0}, {"SpinOn", SOCK_DEFAULT_SPIN_CAP_US}};
void PrintTo(const SpinMode &mode, std::ostream *out) { *out << mode.name; }
std::string spin_mode_name(const testing::TestParamInfo<SpinMode> &info) { return info.param.name; }

using test_support::SpinCap;

// The emulator with two blocks of distinct contents, so a reply taken for the
// wrong request shows, and the spin cap of the test's mode.
class BusFixture {
protected:
    explicit BusFixture(int spin_cap_us) : spin_(spin_cap_us) {
        emulator_.load(kAddressA, kContentsA);
        emulator_.load(kAddressB, kContentsB);
    }

    // Reads 4 bytes at address and expects the block that lives there.
    void expect_clean_read(test_support::BusConnection &connection, uint32_t address,
                           const std::vector<uint8_t> &contents) {
        GuardedBuffer buffer(4);
        int retlen = kUntouched;
        EXPECT_EQ(riltobcp_read_registers(connection.get(), static_cast<int>(address), buffer.data(), 4, &retlen),
                  4 + RILTOBCP_HEADER_BYTES);
        EXPECT_EQ(retlen, 4);
        EXPECT_THAT(buffer.body(), ElementsAreArray(contents));
        EXPECT_THAT(buffer.guard(), Each(kGuard));
        const Header header = received_header(connection.get());
        EXPECT_EQ(header.command, RILTOBCP_COMMAND_READ);
        EXPECT_EQ(header.address, address);
    }

    bool wait_for_replies_sent(uint64_t count) {
        return emulator_.wait_until([count](const emu::Counters &c) { return c.replies_sent >= count; }, kPatience);
    }

    SpinCap spin_;
    emu::Emulator emulator_;
};

class BusEndToEnd : public BusFixture, public ::testing::TestWithParam<SpinMode> {
protected:
    BusEndToEnd() : BusFixture(GetParam().cap_us) {}
};

// A table of named cases, each run with spinning off and on.
template <typename Case>
class BusTable : public BusFixture, public ::testing::TestWithParam<std::tuple<SpinMode, Case>> {
protected:
    BusTable() : BusFixture(std::get<0>(this->GetParam()).cap_us) {}
    const Case &the_case() const { return std::get<1>(this->GetParam()); }
};

// Names a case of a table: the spin mode, then the case's name.
struct TableName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param> &info) const {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    }
};

#define BUS_TABLE(Suite, Cases)                                                                                      \
    INSTANTIATE_TEST_SUITE_P(Spin, Suite, testing::Combine(testing::ValuesIn(kSpinModes), testing::ValuesIn(Cases)), \
                             TableName())

struct BlockCase {
    const char *name;
    int length;
    uint32_t address;
};
void PrintTo(const BlockCase &c, std::ostream *out) { *out << c.name; }
const BlockCase kBlocks[] = {
    {"ZeroBytes", 0, 0x0300},
    {"OneByte", 1, 0x0400},
    {"FourBytes", 4, 0x0010},
    {"MaxBytes", RILTOBCP_MAX_DATA_BYTES, 0x1000},
};

class WrittenBlocks : public BusTable<BlockCase> {};

TEST_P(WrittenBlocks, ReadBackUnchanged) {
    const BlockCase &c = the_case();
    test_support::BusConnection connection(emulator_.port(), RILTOBCP_MAX_DATA_BYTES, kRelaxedTimeout);
    ASSERT_EQ(connection.connect_status(), 0);
    std::vector<uint8_t> block(static_cast<std::size_t>(c.length));
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0x11 * (i + 1) + c.length);

    int retlen = kUntouched;
    EXPECT_EQ(riltobcp_write_registers(connection.get(), static_cast<int>(c.address), block.data(), c.length, &retlen),
              RILTOBCP_HEADER_BYTES);
    EXPECT_EQ(retlen, c.length);
    EXPECT_THAT(emulator_.peek(c.address, block.size()), ElementsAreArray(block));
    Header header = received_header(connection.get());
    EXPECT_EQ(header.command, RILTOBCP_COMMAND_WRITE);
    EXPECT_EQ(header.length, c.length);
    EXPECT_EQ(header.address, c.address);

    GuardedBuffer buffer(block.size(), /*fill=*/0x00);
    retlen = kUntouched;
    EXPECT_EQ(riltobcp_read_registers(connection.get(), static_cast<int>(c.address), buffer.data(), c.length, &retlen),
              c.length + RILTOBCP_HEADER_BYTES);
    EXPECT_EQ(retlen, c.length);
    EXPECT_THAT(buffer.body(), ElementsAreArray(block));
    EXPECT_THAT(buffer.guard(), Each(kGuard));
    header = received_header(connection.get());
    EXPECT_EQ(header.type, RILTOBCP_TYPE);
    EXPECT_EQ(header.command, RILTOBCP_COMMAND_READ);
    EXPECT_EQ(header.id, RILTOBCP_ID);
    EXPECT_EQ(header.length, c.length);
    EXPECT_EQ(header.address, c.address);
}

BUS_TABLE(WrittenBlocks, kBlocks);

TEST_P(BusEndToEnd, RequestsOnTheWire) {
    test_support::BusConnection connection(emulator_.port(), 4, kRelaxedTimeout);
    std::vector<uint8_t> data = {0x01, 0x02, 0x03, 0x04};
    int retlen = kUntouched;
    ASSERT_EQ(riltobcp_write_registers(connection.get(), 0x123, data.data(), 4, &retlen), RILTOBCP_HEADER_BYTES);
    GuardedBuffer buffer(4);
    ASSERT_EQ(riltobcp_read_registers(connection.get(), 0x10, buffer.data(), 4, &retlen), 4 + RILTOBCP_HEADER_BYTES);

    const auto log = emulator_.request_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_THAT(log[0].bytes, ElementsAreArray({0xFF, 0x80, 0x01, 0x04,     // [0:4) type, command, id, length
                                                0x00, 0x00, 0x01, 0x23,     // [4:8) address 0x123, big-endian
                                                0x01, 0x02, 0x03, 0x04}));  // [8:12) data
    EXPECT_THAT(log[1].bytes, ElementsAreArray({0xFF, 0xC0, 0x01, 0x04,     // [0:4) a read of 4 bytes
                                                0x00, 0x00, 0x00, 0x10}));  // [4:8) at 0x10, and no data
}

enum class Transaction { read, write };
struct TransactionCase {
    const char *name;
    Transaction transaction;
};
void PrintTo(const TransactionCase &c, std::ostream *out) { *out << c.name; }
const TransactionCase kTransactions[] = {{"Read", Transaction::read}, {"Write", Transaction::write}};

class DroppedReply : public BusTable<TransactionCase> {};

TEST_P(DroppedReply, TimesOutAfterAboutTheTimeOutAndTheConnectionStaysUsable) {
    test_support::BusConnection connection(emulator_.port(), 4, kShortTimeout);
    emulator_.script(emu::Fault::drop());
    GuardedBuffer buffer(4);
    int retlen = kUntouched;
    const auto start = std::chrono::steady_clock::now();
    const int status = the_case().transaction == Transaction::read
                           ? riltobcp_read_registers(connection.get(), kAddressA, buffer.data(), 4, &retlen)
                           : riltobcp_write_registers(connection.get(), kAddressA, buffer.data(), 4, &retlen);
    const double elapsed = seconds_since(start);
    EXPECT_EQ(status, SOCK_TIMEOUT);
    EXPECT_EQ(retlen, kUntouched);
    EXPECT_GE(elapsed, kShortTimeout);
    EXPECT_LE(elapsed, 5 * kShortTimeout + 1.0);  // generous: slow CI under sanitizers

    connection.set_timeout(kRelaxedTimeout);
    expect_clean_read(connection, kAddressB, kContentsB);
}

BUS_TABLE(DroppedReply, kTransactions);

TEST_P(BusEndToEnd, LateReplyArrivingBeforeTheNextRequestIsNotItsReply) {
    test_support::BusConnection connection(emulator_.port(), 4, kShortTimeout);
    emulator_.script(emu::Fault::delay_by(400ms));  // beyond the client's time-out
    GuardedBuffer buffer(4);
    int retlen = kUntouched;
    ASSERT_EQ(riltobcp_read_registers(connection.get(), kAddressA, buffer.data(), 4, &retlen), SOCK_TIMEOUT);
    ASSERT_TRUE(wait_for_replies_sent(1));  // A's reply has been sent, late

    connection.set_timeout(kRelaxedTimeout);
    expect_clean_read(connection, kAddressB, kContentsB);
}

TEST_P(BusEndToEnd, LateReplyArrivingWhileTheNextRequestWaitsIsNotItsReply) {
    test_support::BusConnection connection(emulator_.port(), 4, kShortTimeout);
    // A's reply comes 0.3 s after A's time-out; B's reply a second after B went
    // out, so A's late reply arrives while the client waits for B's.
    emulator_.script({emu::Fault::delay_by(500ms), emu::Fault::delay_by(1s)});
    GuardedBuffer buffer(4);
    int retlen = kUntouched;
    ASSERT_EQ(riltobcp_read_registers(connection.get(), kAddressA, buffer.data(), 4, &retlen), SOCK_TIMEOUT);

    connection.set_timeout(kRelaxedTimeout);
    expect_clean_read(connection, kAddressB, kContentsB);
    EXPECT_TRUE(wait_for_replies_sent(2));  // A's late reply did go out
}

class DuplicateReply : public BusTable<TransactionCase> {};

TEST_P(DuplicateReply, WaitingIsNotTheNextRequestsReply) {
    test_support::BusConnection connection(emulator_.port(), 4, kRelaxedTimeout);
    emulator_.script(emu::Fault::duplicate());
    if (the_case().transaction == Transaction::read) {
        expect_clean_read(connection, kAddressA, kContentsA);
    } else {
        std::vector<uint8_t> same = kContentsA;
        int retlen = kUntouched;
        EXPECT_EQ(riltobcp_write_registers(connection.get(), kAddressA, same.data(), 4, &retlen),
                  RILTOBCP_HEADER_BYTES);
    }
    ASSERT_TRUE(wait_for_replies_sent(2));  // the second copy is waiting now
    expect_clean_read(connection, kAddressB, kContentsB);
}

BUS_TABLE(DuplicateReply, kTransactions);

struct CutCase {
    const char *name;
    std::size_t cut;
};
void PrintTo(const CutCase &c, std::ostream *out) { *out << c.name; }
const CutCase kReadCuts[] = {{"To0", 0}, {"To1", 1}, {"To3", 3}, {"To7", 7}, {"To8", 8}, {"To9", 9}, {"To11", 11}};
const CutCase kWriteCuts[] = {{"To0", 0}, {"To4", 4}, {"To7", 7}};

class TruncatedReadReply : public BusTable<CutCase> {};

TEST_P(TruncatedReadReply, DoesNoHarm) {
    // The caller's buffer is exactly 4 bytes and guarded.
    test_support::BusConnection connection(emulator_.port(), 4, kRelaxedTimeout);
    emulator_.script(emu::Fault::truncate(the_case().cut));
    GuardedBuffer buffer(4);
    int retlen = kUntouched;
    const int status = riltobcp_read_registers(connection.get(), kAddressA, buffer.data(), 4, &retlen);
    EXPECT_LT(status, 4 + RILTOBCP_HEADER_BYTES);
    // Whatever arrived behind the header may be copied, nothing more.
    const std::size_t arrived =
        status > RILTOBCP_HEADER_BYTES ? static_cast<std::size_t>(status - RILTOBCP_HEADER_BYTES) : 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i < arrived) {
            EXPECT_EQ(buffer.bytes[i], kContentsA[i]) << "byte " << i;
        } else {
            EXPECT_EQ(buffer.bytes[i], kGuard) << "byte " << i;
        }
    }
    EXPECT_THAT(buffer.guard(), Each(kGuard));
    if (status < 0) {
        EXPECT_EQ(retlen, kUntouched);
    }
    expect_clean_read(connection, kAddressB, kContentsB);
}

BUS_TABLE(TruncatedReadReply, kReadCuts);

struct LengthFieldCase {
    const char *name;
    emu::Fault fault;
    uint8_t length_field;
    std::size_t copied;
};
void PrintTo(const LengthFieldCase &c, std::ostream *out) { *out << c.name; }
const LengthFieldCase kLengthFields[] = {
    {"Claims255CarriesThe4Asked", emu::Fault::oversize_length(255, emu::OversizeBody::asked_bytes), 255, 4},
    {"Claims255Carries255", emu::Fault::oversize_length(255, emu::OversizeBody::claimed_bytes), 255, 4},
    {"Claims2OfThe4Asked", emu::Fault::oversize_length(2, emu::OversizeBody::claimed_bytes), 2, 2},
};

class LengthFieldOtherThanAsked : public BusTable<LengthFieldCase> {};

TEST_P(LengthFieldOtherThanAsked, CopiesNoMoreThanAsked) {
    const LengthFieldCase &c = the_case();
    emulator_.load(kAddressA + 4, std::vector<uint8_t>(300, 0xEE));  // what an over-long reply would carry
    test_support::BusConnection connection(emulator_.port(), 4, kRelaxedTimeout);
    emulator_.script(c.fault);
    GuardedBuffer buffer(4);
    int retlen = kUntouched;
    const int status = riltobcp_read_registers(connection.get(), kAddressA, buffer.data(), 4, &retlen);
    EXPECT_GE(status, RILTOBCP_HEADER_BYTES);
    EXPECT_LE(status, 4 + RILTOBCP_HEADER_BYTES);
    EXPECT_EQ(retlen, 4);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(buffer.bytes[i], i < c.copied ? kContentsA[i] : kGuard) << "byte " << i;
    EXPECT_THAT(buffer.guard(), Each(kGuard));
    EXPECT_EQ(received_header(connection.get()).length, c.length_field);  // passed on as the module sent it
}

BUS_TABLE(LengthFieldOtherThanAsked, kLengthFields);

class TruncatedWriteReply : public BusTable<CutCase> {};

TEST_P(TruncatedWriteReply, IsAFailure) {
    test_support::BusConnection connection(emulator_.port(), 4, kRelaxedTimeout);
    const std::size_t cut = the_case().cut;
    emulator_.script(emu::Fault::truncate(cut));
    std::vector<uint8_t> data = {0x0C, 0x0D, 0x0E, static_cast<uint8_t>(cut)};
    int retlen = kUntouched;
    EXPECT_LT(riltobcp_write_registers(connection.get(), kAddressA, data.data(), 4, &retlen), 0);
    EXPECT_EQ(retlen, kUntouched);
    EXPECT_THAT(emulator_.peek(kAddressA, 4), ElementsAreArray(data));  // the module did store it
}

BUS_TABLE(TruncatedWriteReply, kWriteCuts);

// With the reply match a caller may turn on for modules that echo the
// request's header, a reply that names another address is passed over (here
// the only reply, so the read times out), and normal traffic is untouched.
TEST_P(BusEndToEnd, ReplyMatchPassesOverAReplyForAnotherAddress) {
    test_support::BusConnection connection(emulator_.port(), 4, kShortTimeout);
    ASSERT_EQ(sock_set_reply_match(&connection.get()->sock_udp_header, RILTOBCP_REPLY_ECHO_MASK), 0);
    connection.set_timeout(kRelaxedTimeout);
    expect_clean_read(connection, kAddressA, kContentsA);
    std::vector<uint8_t> same = kContentsB;
    int retlen = kUntouched;
    EXPECT_EQ(riltobcp_write_registers(connection.get(), kAddressB, same.data(), 4, &retlen), RILTOBCP_HEADER_BYTES);

    emulator_.script(emu::Fault::replace_with({0xFF, 0xC0, 0x01, 0x04,     // [0:4) a read reply of 4 bytes
                                               0x00, 0x00, 0x02, 0x00,     // [4:8) for 0x200, not 0x100
                                               0xB1, 0xB2, 0xB3, 0xB4}));  // [8:12)
    connection.set_timeout(kShortTimeout);
    GuardedBuffer buffer(4);
    retlen = kUntouched;
    EXPECT_EQ(riltobcp_read_registers(connection.get(), kAddressA, buffer.data(), 4, &retlen), SOCK_TIMEOUT);
    EXPECT_EQ(retlen, kUntouched);
    EXPECT_THAT(buffer.body(), Each(kGuard));
    connection.set_timeout(kRelaxedTimeout);
    expect_clean_read(connection, kAddressA, kContentsA);
}

INSTANTIATE_TEST_SUITE_P(Spin, BusEndToEnd, testing::ValuesIn(kSpinModes), spin_mode_name);

class BusEndToEndAgainstABusyEmulator : public ::testing::TestWithParam<SpinMode> {
protected:
    SpinCap spin_{GetParam().cap_us};
};

// An emulator that answers within microseconds, so a spinning receive catches
// most replies: transactions back to back, each one reading what the one
// before it wrote, at lengths that change every time.
TEST_P(BusEndToEndAgainstABusyEmulator, BackToBackTransactionsReadWhatWasWritten) {
    emu::Options options;
    options.busy_poll = true;
    emu::Emulator emulator(options);
    test_support::BusConnection connection(emulator.port(), RILTOBCP_MAX_DATA_BYTES, kRelaxedTimeout);
    ASSERT_EQ(connection.connect_status(), 0);
    for (int round = 0; round < 256; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const int length = (round * 37) % 256;
        const auto address = static_cast<uint32_t>(0x2000 + 8 * round);
        std::vector<uint8_t> block(static_cast<std::size_t>(length));
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(round + 3 * i);
        int retlen = kUntouched;
        ASSERT_EQ(riltobcp_write_registers(connection.get(), static_cast<int>(address), block.data(), length, &retlen),
                  8);
        GuardedBuffer buffer(block.size(), /*fill=*/0x00);
        ASSERT_EQ(riltobcp_read_registers(connection.get(), static_cast<int>(address), buffer.data(), length, &retlen),
                  length + 8);
        ASSERT_EQ(retlen, length);
        ASSERT_THAT(buffer.body(), ElementsAreArray(block));
        ASSERT_THAT(buffer.guard(), Each(kGuard));
        ASSERT_EQ(received_header(connection.get()).address, address);
    }
}

INSTANTIATE_TEST_SUITE_P(Spin, BusEndToEndAgainstABusyEmulator, testing::ValuesIn(kSpinModes), spin_mode_name);

// Tight loops of 4- and 16-byte reads at changing addresses, each block
// holding contents of its own, against the emulator program (a process of its
// own, so its second copy of a reply races the client's next request as a
// module's would) duplicating replies at random: no read may return another
// read's data, at any rate.
struct DuplicateRate {
    const char *name;
    const char *rate;
};
void PrintTo(const DuplicateRate &rate, std::ostream *out) { *out << rate.name; }

class DuplicatedReplies : public ::testing::TestWithParam<std::tuple<SpinMode, DuplicateRate>> {
protected:
    SpinCap spin_{std::get<0>(GetParam()).cap_us};
};

uint16_t listening_port(test_support::RunningProgram &program) {
    const std::string line = program.read_line();
    const std::string prefix = "listening udp 127.0.0.1:";
    return line.rfind(prefix, 0) == 0 ? static_cast<uint16_t>(std::stoi(line.substr(prefix.size()))) : 0;
}

TEST_P(DuplicatedReplies, NoReadReturnsAnotherReadsData) {
    constexpr int kReads = 5000;
    constexpr int kBlocks = 64;
    constexpr int kBlockBytes = 16;
    test_support::RunningProgram emulator(
        RILTOBCP_EMULATOR_PROGRAM, {"--port", "0", "--seed", "7", "--duplicate-rate", std::get<1>(GetParam()).rate});
    const uint16_t port = listening_port(emulator);
    ASSERT_NE(port, 0);
    test_support::BusConnection connection(port, RILTOBCP_MAX_DATA_BYTES, kRelaxedTimeout);
    ASSERT_EQ(connection.connect_status(), 0);
    const auto contents = [](int block, int i) { return static_cast<uint8_t>(block * 3 + i * 7 + 1); };
    for (int block = 0; block < kBlocks; ++block) {
        std::vector<uint8_t> bytes(kBlockBytes);
        for (int i = 0; i < kBlockBytes; ++i) bytes[static_cast<std::size_t>(i)] = contents(block, i);
        int retlen = kUntouched;
        ASSERT_EQ(riltobcp_write_registers(connection.get(), block * kBlockBytes, bytes.data(), kBlockBytes, &retlen),
                  RILTOBCP_HEADER_BYTES);
    }
    int wrong = 0;
    for (int i = 0; i < kReads; ++i) {
        const int block = (i * 37) % kBlocks;
        const int length = i % 2 == 0 ? 4 : 16;
        GuardedBuffer buffer(static_cast<std::size_t>(length));
        int retlen = kUntouched;
        const int status =
            riltobcp_read_registers(connection.get(), block * kBlockBytes, buffer.data(), length, &retlen);
        ASSERT_GE(status, 0) << "read " << i;
        // Another request's reply: a write's (header only), or a read's of another block or length.
        bool mine = status == length + RILTOBCP_HEADER_BYTES &&
                    received_header(connection.get()).address == static_cast<uint32_t>(block * kBlockBytes);
        for (int k = 0; k < length && mine; ++k) mine = buffer.bytes[static_cast<std::size_t>(k)] == contents(block, k);
        if (!mine) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "reads that returned another read's data, of " << kReads;
}

INSTANTIATE_TEST_SUITE_P(Rates, DuplicatedReplies,
                         testing::Combine(testing::ValuesIn(kSpinModes),
                                          testing::Values(DuplicateRate{"OnePercent", "0.01"},
                                                          DuplicateRate{"ThirtyPercent", "0.3"})),
                         TableName());

}  // namespace
