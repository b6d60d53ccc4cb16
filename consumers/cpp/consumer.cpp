// A C++ program on the installed riltobcp: a bus-control round trip through
// the library from C++, and, when built with the register utilities
// (RILTOBCP_CONSUMER_PM_REG), a module control connection and the utilities.
//
//   riltobcp_cpp_consumer PORT     (the module on 127.0.0.1)
//
// Prints "c++ consumer: riltobcp VERSION ok" and exits 0 when all checks hold.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "riltobcp_version.h"
#ifdef RILTOBCP_CONSUMER_PM_REG
#include "pm_reg.h"
#include "psdmodule.h"
#endif

static_assert(RILTOBCP_VERSION_HEX ==
              (RILTOBCP_VERSION_MAJOR << 16 | RILTOBCP_VERSION_MINOR << 8 | RILTOBCP_VERSION_PATCH));

namespace {

// One open connection, closed however the scope ends.
class Connection {
public:
    Connection(std::string ip, int port) : ip_(std::move(ip)) {
        opened_ = riltobcp_open(&conn_, ip_.data(), port, RILTOBCP_MAX_DATA_BYTES) == 0;
        connected_ = opened_ && riltobcp_connect(&conn_) == 0;
    }
    ~Connection() {
        if (connected_) riltobcp_disconnect(&conn_);
        riltobcp_close(&conn_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool usable() const { return connected_; }
    riltobcp_header *get() { return &conn_; }

private:
    std::string ip_;
    riltobcp_header conn_{};
    bool opened_ = false;
    bool connected_ = false;
};

bool round_trip(riltobcp_header *conn, int address) {
    std::array<uint8_t, 4> written = {0xde, 0xad, 0xbe, 0xef};
    std::array<uint8_t, 4> read_back{};
    int retlen = 0;
    if (riltobcp_write_registers(conn, address, written.data(), 4, &retlen) < 0) return false;
    if (riltobcp_read_registers(conn, address, read_back.data(), 4, &retlen) != 12) return false;
    return read_back == written;
}

#ifdef RILTOBCP_CONSUMER_PM_REG
bool register_utilities(int port) {
    char name[] = "threshold";
    register_info table[] = {{name, 0x300, 2, 1, 1, nullptr, nullptr, nullptr},
                             {nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr}};
    char abbreviation[] = "thr";
    if (find_register(abbreviation, 3, table) != &table[0]) return false;
    if (fits_in_bytes("0xffff", 2) != 0 || fits_in_bytes("0x10000", 2) == 0) return false;

    // write_module_register always goes to port 4660; this only links it.
    int (*const write_register)(char *, register_info *, unsigned char *) = write_module_register;
    if (write_register == nullptr) return false;

    char ip[] = "127.0.0.1";
    psd_header module;
    bool ok = psd_control_init(&module, ip, port, 2056) == 0 && round_trip(&module.riltobcp_header, 0x300);
    psd_control_exit(&module);
    return ok;
}
#endif

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    Connection connection("127.0.0.1", port);
    if (!connection.usable() || !round_trip(connection.get(), 0x280)) {
        std::fprintf(stderr, "c++ consumer: the library's round trip failed\n");
        return 1;
    }
#ifdef RILTOBCP_CONSUMER_PM_REG
    if (!register_utilities(port)) {
        std::fprintf(stderr, "c++ consumer: the register utilities failed\n");
        return 1;
    }
#endif
    std::printf("c++ consumer: riltobcp %s ok\n", RILTOBCP_VERSION_STRING);
    return 0;
}
