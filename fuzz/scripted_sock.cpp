/*
 * Plays one scripted exchange at a time: begin stores the Step and clears the record, then reads
 * and writes take their results from that Step and note their arguments in the record. The result
 * is returned as scripted, whatever the length or the bytes copied, so the two can disagree. Step
 * and record are shared by all sock_header objects. Opening, connecting and closing only set
 * fields of the header.
 */
#include "scripted_sock.h"

#include <cstring>

#include "fuzz_check.h"
#include "sock.h"

namespace fuzz_sock {

namespace {

Step current_step;
Record current_record;

int record_send(const void *buf, int len, bool whole) {
    FUZZ_CHECK(len >= 0);
    ++current_record.send_calls;
    current_record.send_whole = whole;
    current_record.send_buffer = buf;
    const auto *bytes = static_cast<const uint8_t *>(buf);
    // Replaces the bytes of an earlier send in the same step, while send_calls counts both.
    current_record.sent.assign(bytes, bytes + len);
    return current_step.send_result;
}

int play_receive(void *buf, int len, bool whole) {
    FUZZ_CHECK(len >= 0);
    ++current_record.receive_calls;
    current_record.receive_whole = whole;
    current_record.receive_buffer = buf;
    current_record.receive_length = len;
    const std::size_t room = static_cast<std::size_t>(len);
    // The smaller of the two sizes: a 20-byte reply read with len 12 copies 12 bytes, and a 5-byte
    // reply copies 5 and leaves the other 7 as they were.
    const std::size_t copied = current_step.reply.size() < room ? current_step.reply.size() : room;
    if (copied > 0) std::memcpy(buf, current_step.reply.data(), copied);
    current_record.reply_bytes_copied = copied;
    return current_step.receive_result;
}

}  // namespace

void begin(Step step) {
    current_step = std::move(step);
    current_record = Record{};
}

const Record &record() { return current_record; }

}  // namespace fuzz_sock

extern "C" {

int sock_open(sock_header *sock, char *ip_address, int port) {
    sock->ip_address = ip_address;
    sock->port = port;
    sock->timeout = SOCK_DEFAULT_TIMEOUT;
    sock->sockfd = -1;
    return 0;
}

int sock_connect_udp(sock_header *sock) {
    sock->sockfd = 3;
    return 0;
}

int sock_connect_tcp(sock_header *sock) {
    sock->sockfd = 3;
    return 0;
}

int sock_write(sock_header *, const void *buf, int len) { return fuzz_sock::record_send(buf, len, false); }
int sock_write_all(sock_header *, const void *buf, int len) { return fuzz_sock::record_send(buf, len, true); }
int sock_read(sock_header *, void *buf, int len) { return fuzz_sock::play_receive(buf, len, false); }
int sock_read_all(sock_header *, void *buf, int len) { return fuzz_sock::play_receive(buf, len, true); }

int sock_disconnect(sock_header *sock) {
    sock->sockfd = -1;
    return 0;
}

int sock_close(sock_header *sock) {
    sock->sockfd = -1;
    return 0;
}

}  // extern "C"
