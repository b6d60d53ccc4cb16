// A scripted stand-in for NEBRA::Sock, linked in place of the real class.
//
// A test loads a Script, runs the code under test, then reads the Recording:
// every call made, in order, with its arguments, as text such as
//   "connect(192.168.0.16, 23)", "sendAll(8: a3 00 00 00 00 00 00 28)",
//   "recvAll(4)".
// Each call takes the next Step of the script. A call that does not match the
// operation of its step, or comes after the script has run out, is noted in
// `problems` and answers -1.
#ifndef TESTS_PORTPROBE_SCRIPTED_SOCK_H
#define TESTS_PORTPROBE_SCRIPTED_SOCK_H

#include <cstdint>
#include <string>
#include <vector>

namespace scripted_sock {

enum class Operation { connect, sendAll, recvAll };

enum class Throw {
    nothing,
    sock_exception,  // NEBRA::SockException(message)
    bad_alloc,       // std::bad_alloc, as a failed allocation
    other,           // std::runtime_error(message)
};

struct Step {
    Operation operation;
    int result = 0;
    // recvAll only: bytes stored into the caller's buffer, at most `len` of them;
    // fill_to_len stores `len` bytes of 0xA5 instead, to prove the buffer's size.
    std::vector<uint8_t> fill = {};
    bool fill_to_len = false;
    Throw throws = Throw::nothing;
    std::string message = {};
};

struct Script {
    Throw constructor_throws = Throw::nothing;
    std::string constructor_message = {};
    std::vector<Step> steps = {};
};

struct Recording {
    std::vector<std::string> calls;
    std::vector<std::string> problems;
    int constructed = 0;
    int destroyed = 0;
    bool one_object = true;  // every call was made on the object constructed last
};

// Replaces the script and clears the recording.
void load(Script script);
const Recording &recording();

}  // namespace scripted_sock

#endif  // TESTS_PORTPROBE_SCRIPTED_SOCK_H
