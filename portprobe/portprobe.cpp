#include "portprobe.h"

#include <arpa/inet.h>
#include <endian.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../psdmodule/psdmodule.h"
#include "Sock.h"
#include "messages.h"

namespace {

const char *const module_address = "192.168.0.16";
constexpr int data_port = 23;
constexpr int attempts_per_stage = 10;

constexpr uint32_t read_request_length = 163;
constexpr uint8_t read_request_command = 0x28;

constexpr std::size_t receive_buffer_bytes = 1008;  // 504 short words

using RequestWords = std::array<uint32_t, sizeof(psd_request) / sizeof(uint32_t)>;
using ReceiveBuffer = std::array<uint32_t, receive_buffer_bytes / sizeof(uint32_t)>;

// The read request in the read_len layout, length least significant byte
// first: A3 00 00 00 00 00 00 28 on the wire, whatever the host's byte order.
RequestWords make_read_request() {
    psd_request request{};
    request.len.length = htole32(read_request_length);
    request.len.cmd = read_request_command;
    RequestWords words{};
    std::memcpy(words.data(), &request, sizeof request);
    return words;
}

// Makes the stage's call until it gives anything but a time-out, at most
// attempts_per_stage times, and reports each time-out. Returns the last result.
template <typename Call>
int retry_on_timeout(std::ostream &out, const char *timeout_text, Call call) {
    int result = 0;
    for (int attempt = 0; attempt < attempts_per_stage; ++attempt) {
        result = call();
        if (result != NEBRA::Sock::Timeout) break;
        out << timeout_text << std::endl;
    }
    return result;
}

// The socket object stays alive, and connected, until the process ends. It is
// kept reachable from a list that is itself never destroyed (not even by exit
// handlers), so leak checkers see that this is on purpose.
NEBRA::Sock *make_socket_for_process_lifetime() {
    static auto *const kept = new std::vector<NEBRA::Sock *>();
    // Room first, so the push below cannot throw once the object exists. It
    // grows geometrically: a process that runs the program many times (tests,
    // fuzzing) would otherwise copy the whole list on every run.
    if (kept->size() == kept->capacity()) kept->reserve(2 * kept->size() + 1);
    NEBRA::Sock *sock = new NEBRA::Sock();
    kept->push_back(sock);  // cannot throw after the reserve
    return sock;
}

struct DataRead {
    int length;    // bytes to ask for
    bool bounded;  // the count announced more than the buffer holds
};

// The data stage's read: twice the count (no 32-bit wrap), within the buffer.
DataRead data_read_for(uint32_t count) {
    const uint64_t wanted = 2 * static_cast<uint64_t>(count);
    if (wanted > receive_buffer_bytes) return {static_cast<int>(receive_buffer_bytes), true};
    return {static_cast<int>(wanted), false};
}

void run_stages(std::ostream &out) {
    NEBRA::Sock *sock = make_socket_for_process_lifetime();

    retry_on_timeout(out, portprobe::text::connect_timeout, [&] { return sock->connect(module_address, data_port); });

    int transfer_length = sizeof(RequestWords);
    const RequestWords request = make_read_request();
    int last_result = retry_on_timeout(out, portprobe::text::send_timeout,
                                       [&] { return sock->sendAll(request.data(), transfer_length); });
    out << portprobe::text::written_length << transfer_length << portprobe::text::written_between << last_result
        << std::endl;

    transfer_length = sizeof(uint32_t);
    uint32_t count_word = 0;
    last_result = retry_on_timeout(out, portprobe::text::count_timeout,
                                   [&] { return sock->recvAll(&count_word, transfer_length); });
    // Without all four bytes the word holds nothing from the module.
    const uint32_t count = last_result == transfer_length ? ntohl(count_word) : 0;
    out << portprobe::text::count << count << std::endl;

    const DataRead data_read = data_read_for(count);
    transfer_length = data_read.length;
    if (data_read.bounded) out << portprobe::text::count_too_large << std::endl;
    ReceiveBuffer data{};
    last_result = retry_on_timeout(out, portprobe::text::data_timeout,
                                   [&] { return sock->recvAll(data.data(), transfer_length); });
    out << portprobe::text::read_length << last_result << std::endl;
}

}  // namespace

int portprobe_main(int /*argc*/, char * /*argv*/[], std::ostream &out, std::ostream &err) {
    try {
        run_stages(out);
    } catch (NEBRA::SockException &error) {
        err << portprobe::text::fatal << error.what() << std::endl;
    } catch (...) {
        err << portprobe::text::fatal << portprobe::text::unknown_error << std::endl;
    }
    return 0;
}
