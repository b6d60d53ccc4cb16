// What the NEBRA::Sock tests share as the data port's client: the read
// request as the words sendAll takes, the connect, and the text of the
// exception a call throws.
#ifndef TESTS_NEBRA_DATA_PORT_CLIENT_H
#define TESTS_NEBRA_DATA_PORT_CLIENT_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "Sock.h"
#include "SockException.h"
#include "data_port.h"

namespace nebra_test {

// The read request: read_len with length 163 (LE) and cmd 0x28.
inline const std::array<uint32_t, 2> request_words = [] {
    const uint8_t bytes[8] = {0xA3, 0x00, 0x00, 0x00,  // [0:4) length 163, little-endian
                              0x00, 0x00, 0x00,        // [4:7) dummy
                              0x28};                   // [7] cmd
    std::array<uint32_t, 2> words{};
    std::memcpy(words.data(), bytes, sizeof bytes);
    return words;
}();

// The text of the SockException `action` throws, or "" when it throws none.
inline std::string sock_error_of(const std::function<void()> &action) {
    try {
        action();
    } catch (NEBRA::SockException &error) {
        return error.what();
    }
    return "";
}

inline void connect_to(NEBRA::Sock &sock, const emu::DataPort &port) {
    ASSERT_EQ(sock.connect("127.0.0.1", port.port()), 0);
}

}  // namespace nebra_test

#endif  // TESTS_NEBRA_DATA_PORT_CLIENT_H
