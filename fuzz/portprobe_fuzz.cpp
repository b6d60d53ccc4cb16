// Fuzz target: portprobe's exchange fed an arbitrary byte stream and
// arbitrary results and exceptions through the scripted NEBRA::Sock.
//
// From the log of calls the target rebuilds what the program must have done
// and written: the stages in order, each at most ten calls and a repeat only
// after a time-out, the request A3 00 00 00 00 00 00 28 of 8 bytes, a 4-byte
// count read, a data read of twice the count bounded to the 1008-byte receive
// buffer, the lines on standard output, the fatal line on standard error, and
// the exit status 0. A receive longer than its buffer is an overrun that
// AddressSanitizer reports (the scripted receive writes all `len` bytes).
//
// Input: the outcome of each call in turn, with the bytes it delivers, as
// scripted_nebra_sock.h describes.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "fuzz_check.h"
#include "messages.h"
#include "portprobe.h"
#include "scripted_nebra_sock.h"

namespace {

using fuzz_nebra::Call;
using fuzz_nebra::Ending;
using fuzz_nebra::Operation;

constexpr int kAttempts = 10;
constexpr int kReceiveBufferBytes = 1008;
const std::vector<uint8_t> kRequest = {0xA3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x28};

struct Expected {
    std::string out;
    std::string err;
};

struct Stage {
    Operation operation;
    const char *timeout_line;
};

const Stage kStages[] = {
    {Operation::connect, "Sock connect timeout. retry..."},
    {Operation::send, "Sock sendAll timeout. retry..."},
    {Operation::receive, "Sock recvAll Timeout. retry..."},
    {Operation::receive, "Sock recvAll timeout. retry..."},
};

uint32_t big_endian(const std::vector<uint8_t> &bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Walks the log as the program must have made it, and says what it must have printed.
Expected replay(const std::vector<Call> &calls) {
    Expected expected;
    std::size_t next = 0;
    auto fatal = [&](const Call &call) {
        expected.err = std::string("Sock Fatal Error : ") +
                       (call.ending == Ending::threw_sock_exception ? call.message : "Unknown") + "\n";
        FUZZ_CHECK(next == calls.size());  // nothing after an exception
    };

    FUZZ_CHECK(!calls.empty() && calls[0].operation == Operation::construct);
    const Call &construct = calls[next++];
    if (construct.ending != Ending::returned) {
        fatal(construct);
        return expected;
    }

    int data_length = 0;
    for (int stage = 0; stage < 4; ++stage) {
        int last = 0;
        const Call *final_call = nullptr;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            FUZZ_CHECK(next < calls.size());
            const Call &call = calls[next++];
            FUZZ_CHECK(call.operation == kStages[stage].operation);
            switch (stage) {
            case 0: FUZZ_CHECK(call.address == "192.168.0.16" && call.port == 23); break;
            case 1: FUZZ_CHECK(call.length == 8 && call.bytes == kRequest); break;
            case 2: FUZZ_CHECK(call.length == 4); break;
            default: FUZZ_CHECK(call.length == data_length); break;
            }
            if (call.ending != Ending::returned) {
                fatal(call);
                return expected;
            }
            final_call = &call;
            last = call.result;
            if (last != -2) break;
            expected.out += std::string(kStages[stage].timeout_line) + "\n";
        }
        switch (stage) {
        case 1:
            expected.out +=
                "Lenght of written data  = 8    Length of Actual written data = " + std::to_string(last) + "\n";
            break;
        case 2: {
            // A count word that did not arrive whole is taken as 0.
            const uint32_t count = last == 4 ? big_endian(final_call->bytes) : 0;
            expected.out += "actual length of data in short word = " + std::to_string(count) + "\n";
            const uint64_t wanted = 2 * static_cast<uint64_t>(count);
            if (wanted > kReceiveBufferBytes) {
                expected.out += std::string(portprobe::text::count_too_large) + "\n";
                data_length = kReceiveBufferBytes;
            } else {
                data_length = static_cast<int>(wanted);
            }
            break;
        }
        case 3: expected.out += "Actual length of read data in byte = " + std::to_string(last) + "\n"; break;
        default: break;
        }
    }
    FUZZ_CHECK(next == calls.size());
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz_support::ByteReader input(data, size);
    fuzz_nebra::begin(input);

    std::ostringstream out;
    std::ostringstream err;
    char program[] = "portprobe";
    char ignored[] = "--ignored";
    char *argv[] = {program, ignored, nullptr};
    const int status = portprobe_main(2, argv, out, err);

    const Expected expected = replay(fuzz_nebra::calls());
    FUZZ_CHECK(status == 0);
    FUZZ_CHECK(out.str() == expected.out);
    FUZZ_CHECK(err.str() == expected.err);
    fuzz_nebra::release_sockets();
    return 0;
}
