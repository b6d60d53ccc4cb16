// A scripted socket layer for the fuzz targets: the sock_* functions of
// sock/sock.h, linked in place of the real layer, answering from a script
// instead of the network (no gMock, so each exchange costs next to nothing).
//
// One exchange is one Step: the result of the send, and the bytes and result
// of the receive that follows. The layer records what the library handed it,
// so a target can check the bytes put on the wire and the sizes asked for.
// Single-threaded, like a fuzz target.
#ifndef FUZZ_SCRIPTED_SOCK_H
#define FUZZ_SCRIPTED_SOCK_H

#include <cstdint>
#include <vector>

namespace fuzz_sock {

struct Step {
    int send_result = 0;         // returned by sock_write / sock_write_all
    int receive_result = 0;      // returned by sock_read / sock_read_all
    std::vector<uint8_t> reply;  // copied to the receive buffer, at most the length asked for
};

// What the library did during the current step.
struct Record {
    int send_calls = 0;
    bool send_whole = false;  // sock_write_all rather than sock_write
    const void *send_buffer = nullptr;
    std::vector<uint8_t> sent;  // the bytes handed to the send
    int receive_calls = 0;
    bool receive_whole = false;  // sock_read_all rather than sock_read
    const void *receive_buffer = nullptr;
    int receive_length = 0;  // the length asked for
    std::size_t reply_bytes_copied = 0;
};

// Starts a step: later sends and receives answer from it; the record is cleared.
void begin(Step step);

const Record &record();

}  // namespace fuzz_sock

#endif  // FUZZ_SCRIPTED_SOCK_H
