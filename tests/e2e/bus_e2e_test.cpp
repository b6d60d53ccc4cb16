// The library over the real socket layer against the in-process emulator, on
// loopback: transactions that work, and replies that go wrong in the ways a
// network and a module can make them go wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "support/bus_connection.h"
#include "emulator.h"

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

class BusEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        emulator_.load(kAddressA, kContentsA);
        emulator_.load(kAddressB, kContentsB);
    }

    // Reads 4 bytes at address and expects the block that lives there.
    void expect_clean_read(test_support::BusConnection &connection, uint32_t address, const std::vector<uint8_t> &contents) {
        GuardedBuffer buffer(4);
        int retlen = kUntouched;
        EXPECT_EQ(riltobcp_read_registers(connection.get(), static_cast<int>(address), buffer.data(), 4, &retlen),
                  12);
        EXPECT_EQ(retlen, 4);
        EXPECT_THAT(buffer.body(), ElementsAreArray(contents));
        EXPECT_THAT(buffer.guard(), Each(kGuard));
        const Header header = received_header(connection.get());
        EXPECT_EQ(header.command, 0xC0);
        EXPECT_EQ(header.address, address);
    }

    bool wait_for_replies_sent(uint64_t count) {
        return emulator_.wait_until([count](const emu::Counters &c) { return c.replies_sent >= count; }, kPatience);
    }

    emu::Emulator emulator_;
};

TEST_F(BusEndToEnd, WrittenBlocksReadBackUnchanged) {
    struct Case {
        const char *description;
        int length;
        uint32_t address;
    };
    const Case cases[] = {
        {"0 bytes", 0, 0x0300},
        {"1 byte", 1, 0x0400},
        {"4 bytes", 4, 0x0010},
        {"255 bytes", 255, 0x1000},
    };
    test_support::BusConnection connection(emulator_.port(), 255, kRelaxedTimeout);
    ASSERT_EQ(connection.connect_status(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.description);
        std::vector<uint8_t> block(static_cast<std::size_t>(c.length));
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0x11 * (i + 1) + c.length);

        int retlen = kUntouched;
        EXPECT_EQ(riltobcp_write_registers(connection.get(), static_cast<int>(c.address), block.data(), c.length,
                                           &retlen),
                  8);
        EXPECT_EQ(retlen, c.length);
        EXPECT_THAT(emulator_.peek(c.address, block.size()), ElementsAreArray(block));
        Header header = received_header(connection.get());
        EXPECT_EQ(header.command, 0x80);
        EXPECT_EQ(header.length, c.length);
        EXPECT_EQ(header.address, c.address);

        GuardedBuffer buffer(block.size(), /*fill=*/0x00);
        retlen = kUntouched;
        EXPECT_EQ(riltobcp_read_registers(connection.get(), static_cast<int>(c.address), buffer.data(), c.length,
                                          &retlen),
                  c.length + 8);
        EXPECT_EQ(retlen, c.length);
        EXPECT_THAT(buffer.body(), ElementsAreArray(block));
        EXPECT_THAT(buffer.guard(), Each(kGuard));
        header = received_header(connection.get());
        EXPECT_EQ(header.type, 0xFF);
        EXPECT_EQ(header.command, 0xC0);
        EXPECT_EQ(header.id, 1);
        EXPECT_EQ(header.length, c.length);
        EXPECT_EQ(header.address, c.address);
    }
}

TEST_F(BusEndToEnd, RequestsOnTheWire) {
    test_support::BusConnection connection(emulator_.port(), 4, kRelaxedTimeout);
    std::vector<uint8_t> data = {0x01, 0x02, 0x03, 0x04};
    int retlen = kUntouched;
    ASSERT_EQ(riltobcp_write_registers(connection.get(), 0x123, data.data(), 4, &retlen), 8);
    GuardedBuffer buffer(4);
    ASSERT_EQ(riltobcp_read_registers(connection.get(), 0x10, buffer.data(), 4, &retlen), 12);

    const auto log = emulator_.request_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_THAT(log[0].bytes, ElementsAreArray({0xFF, 0x80, 0x01, 0x04,   // [0:4) type, command, id, length
                                                0x00, 0x00, 0x01, 0x23,   // [4:8) address 0x123, big-endian
                                                0x01, 0x02, 0x03, 0x04})); // [8:12) data
    EXPECT_THAT(log[1].bytes, ElementsAreArray({0xFF, 0xC0, 0x01, 0x04,   // [0:4) a read of 4 bytes
                                                0x00, 0x00, 0x00, 0x10})); // [4:8) at 0x10, and no data
}

TEST_F(BusEndToEnd, DroppedReplyTimesOutAfterAboutTheTimeOut) {
    enum class Transaction { read, write };
    const struct {
        const char *description;
        Transaction transaction;
    } cases[] = {{"read", Transaction::read}, {"write", Transaction::write}};

    test_support::BusConnection connection(emulator_.port(), 4, kShortTimeout);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.description);
        connection.set_timeout(kShortTimeout);
        emulator_.script(emu::Fault::drop());
        GuardedBuffer buffer(4);
        int retlen = kUntouched;
        const auto start = std::chrono::steady_clock::now();
        const int status = c.transaction == Transaction::read
                               ? riltobcp_read_registers(connection.get(), kAddressA, buffer.data(), 4, &retlen)
                               : riltobcp_write_registers(connection.get(), kAddressA, buffer.data(), 4, &retlen);
        const double elapsed = seconds_since(start);
        EXPECT_EQ(status, -2);
        EXPECT_EQ(retlen, kUntouched);
        EXPECT_GE(elapsed, kShortTimeout);
        EXPECT_LE(elapsed, 5 * kShortTimeout + 1.0);  // generous: slow CI under sanitizers

        // The connection stays usable after a time-out.
        connection.set_timeout(kRelaxedTimeout);
        if (c.transaction == Transaction::read) expect_clean_read(connection, kAddressB, kContentsB);
    }
}

TEST_F(BusEndToEnd, LateReplyArrivingBeforeTheNextRequestIsNotItsReply) {
    test_support::BusConnection connection(emulator_.port(), 4, kShortTimeout);
    emulator_.script(emu::Fault::delay_by(400ms));  // beyond the client's time-out
    GuardedBuffer buffer(4);
    int retlen = kUntouched;
    ASSERT_EQ(riltobcp_read_registers(connection.get(), kAddressA, buffer.data(), 4, &retlen), -2);
    ASSERT_TRUE(wait_for_replies_sent(1));  // A's reply has been sent, late

    connection.set_timeout(kRelaxedTimeout);
    expect_clean_read(connection, kAddressB, kContentsB);
}

TEST_F(BusEndToEnd, LateReplyArrivingWhileTheNextRequestWaitsIsNotItsReply) {
    test_support::BusConnection connection(emulator_.port(), 4, kShortTimeout);
    // A's reply comes 0.3 s after A's time-out; B's reply a second after B went
    // out, so A's late reply arrives while the client waits for B's.
    emulator_.script({emu::Fault::delay_by(500ms), emu::Fault::delay_by(1s)});
    GuardedBuffer buffer(4);
    int retlen = kUntouched;
    ASSERT_EQ(riltobcp_read_registers(connection.get(), kAddressA, buffer.data(), 4, &retlen), -2);

    connection.set_timeout(kRelaxedTimeout);
    expect_clean_read(connection, kAddressB, kContentsB);
    EXPECT_TRUE(wait_for_replies_sent(2));  // A's late reply did go out
}

TEST_F(BusEndToEnd, DuplicateReplyWaitingIsNotTheNextRequestsReply) {
    enum class First { read, write };
    const struct {
        const char *description;
        First first;
    } cases[] = {{"duplicate of a read reply", First::read}, {"duplicate of a write reply", First::write}};

    test_support::BusConnection connection(emulator_.port(), 4, kRelaxedTimeout);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.description);
        const uint64_t sent_before = emulator_.counters().replies_sent;
        emulator_.script(emu::Fault::duplicate());
        if (c.first == First::read) {
            expect_clean_read(connection, kAddressA, kContentsA);
        } else {
            std::vector<uint8_t> same = kContentsA;
            int retlen = kUntouched;
            EXPECT_EQ(riltobcp_write_registers(connection.get(), kAddressA, same.data(), 4, &retlen), 8);
        }
        ASSERT_TRUE(wait_for_replies_sent(sent_before + 2));  // the second copy is waiting now
        expect_clean_read(connection, kAddressB, kContentsB);
    }
}

TEST_F(BusEndToEnd, TruncatedReadReplyDoesNoHarm) {
    // The packet buffer is exactly 4 + 8 bytes, so a sanitised build also
    // catches a write past it.
    test_support::BusConnection connection(emulator_.port(), 4, kRelaxedTimeout);
    for (const std::size_t cut : {0u, 1u, 3u, 7u, 8u, 9u, 11u}) {
        SCOPED_TRACE(testing::Message() << "reply cut to " << cut << " bytes");
        emulator_.script(emu::Fault::truncate(cut));
        GuardedBuffer buffer(4);
        int retlen = kUntouched;
        const int status = riltobcp_read_registers(connection.get(), kAddressA, buffer.data(), 4, &retlen);
        EXPECT_LT(status, 12);
        // Whatever arrived behind the header may be copied, nothing more.
        const std::size_t arrived = status > 8 ? static_cast<std::size_t>(status) - 8 : 0;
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
    }
    expect_clean_read(connection, kAddressB, kContentsB);
}

TEST_F(BusEndToEnd, LengthFieldOtherThanAskedCopiesNoMoreThanAsked) {
    emulator_.load(kAddressA + 4, std::vector<uint8_t>(300, 0xEE));  // what an over-long reply would carry
    struct Case {
        const char *description;
        emu::Fault fault;
        uint8_t length_field;
        std::size_t copied;
    };
    const Case cases[] = {
        {"claims 255, carries the 4 asked", emu::Fault::oversize_length(255, emu::OversizeBody::asked_bytes), 255, 4},
        {"claims 255, carries 255", emu::Fault::oversize_length(255, emu::OversizeBody::claimed_bytes), 255, 4},
        {"claims 2 of the 4 asked", emu::Fault::oversize_length(2, emu::OversizeBody::claimed_bytes), 2, 2},
    };
    test_support::BusConnection connection(emulator_.port(), 4, kRelaxedTimeout);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.description);
        emulator_.script(c.fault);
        GuardedBuffer buffer(4);
        int retlen = kUntouched;
        const int status = riltobcp_read_registers(connection.get(), kAddressA, buffer.data(), 4, &retlen);
        EXPECT_GE(status, 8);
        EXPECT_LE(status, 12);
        EXPECT_EQ(retlen, 4);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(buffer.bytes[i], i < c.copied ? kContentsA[i] : kGuard) << "byte " << i;
        EXPECT_THAT(buffer.guard(), Each(kGuard));
        EXPECT_EQ(received_header(connection.get()).length, c.length_field);  // passed on as the module sent it
    }
}

TEST_F(BusEndToEnd, TruncatedWriteReplyIsAFailure) {
    test_support::BusConnection connection(emulator_.port(), 4, kRelaxedTimeout);
    for (const std::size_t cut : {0u, 4u, 7u}) {
        SCOPED_TRACE(testing::Message() << "reply cut to " << cut << " bytes");
        emulator_.script(emu::Fault::truncate(cut));
        std::vector<uint8_t> data = {0x0C, 0x0D, 0x0E, static_cast<uint8_t>(cut)};
        int retlen = kUntouched;
        EXPECT_LT(riltobcp_write_registers(connection.get(), kAddressA, data.data(), 4, &retlen), 0);
        EXPECT_EQ(retlen, kUntouched);
        EXPECT_THAT(emulator_.peek(kAddressA, 4), ElementsAreArray(data));  // the module did store it
    }
}

// An emulator that answers within microseconds, so a spinning receive catches
// most replies: transactions back to back, each one reading what the one
// before it wrote, at lengths that change every time.
TEST(BusEndToEndAgainstABusyEmulator, BackToBackTransactionsReadWhatWasWritten) {
    emu::Options options;
    options.busy_poll = true;
    emu::Emulator emulator(options);
    test_support::BusConnection connection(emulator.port(), 255, kRelaxedTimeout);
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

}  // namespace
