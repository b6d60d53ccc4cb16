// A scripted NEBRA::Sock for the portprobe fuzz target: the class's members,
// linked in place of the real class library, answering every call from the
// fuzz input instead of the network.
//
// Each call (the constructor included) takes one outcome byte from the input,
// modulo 8: 0 to 3 what a healthy peer gives (connect 0; sendAll and recvAll
// `len`, a receive filling all `len` bytes from the input); 4 the time-out -2,
// buffer untouched; 5 a big-endian 32-bit result from the input, a receive
// filling all `len` bytes as well; 6 NEBRA::SockException with a message from
// the input; 7 another exception (std::bad_alloc from the constructor, as a
// failed allocation would give, std::runtime_error elsewhere).
//
// A receive writes every one of the `len` bytes it is given, so a length that
// exceeds the caller's buffer is an overrun that AddressSanitizer reports.
// Every call is logged for the target's checks. Single-threaded.
#ifndef FUZZ_SCRIPTED_NEBRA_SOCK_H
#define FUZZ_SCRIPTED_NEBRA_SOCK_H

#include <cstdint>
#include <string>
#include <vector>

#include "byte_reader.h"

namespace fuzz_nebra {

enum class Operation { construct, connect, send, receive };
enum class Ending { returned, threw_sock_exception, threw_other };

struct Call {
    Operation operation = Operation::construct;
    Ending ending = Ending::returned;
    int result = 0;
    std::string message;         // the SockException's text
    std::string address;         // connect
    int port = 0;                // connect
    int length = 0;              // sendAll / recvAll
    std::vector<uint8_t> bytes;  // sent, or the receive buffer's first `length` bytes afterwards
};

// Starts a run: calls answer from input (which must outlive the run); the log is cleared.
void begin(fuzz_support::ByteReader &input);

const std::vector<Call> &calls();

// Frees the socket objects made during the run. The program keeps its one
// object for the rest of the process; a fuzzing process runs the program
// millions of times, so the target gives the memory back after each run.
void release_sockets();

}  // namespace fuzz_nebra

#endif  // FUZZ_SCRIPTED_NEBRA_SOCK_H
