#include "peer_modbus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace bench {

namespace {

constexpr uint32_t kResponseTimeoutSeconds = 5;
constexpr int kMappedRegisters = MODBUS_MAX_READ_REGISTERS;

int registers_for(int bytes, int most) { return std::min((bytes + 1) / 2, most); }

}  // namespace

int peer_read_registers_for(int bytes) { return registers_for(bytes, MODBUS_MAX_READ_REGISTERS); }
int peer_write_registers_for(int bytes) { return registers_for(bytes, MODBUS_MAX_WRITE_REGISTERS); }

PeerServer::PeerServer(bool busy_poll, std::optional<int> cpu) : busy_poll_(busy_poll) {
    // Port 0: the kernel picks a free port at bind, read back below.
    context_ = modbus_new_tcp("127.0.0.1", 0);
    mapping_ = modbus_mapping_new(0, 0, kMappedRegisters, 0);
    if (context_ == nullptr || mapping_ == nullptr) return;
    listen_fd_ = modbus_tcp_listen(context_, 1);
    if (listen_fd_ < 0) return;
    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&bound), &bound_len) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { serve(); });
    if (cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*cpu, &set);
        pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set);
    }
}

PeerServer::~PeerServer() {
    // stopping_ before the connection is looked at, and the thread looks at
    // stopping_ after publishing the connection: one of the two sees the other.
    stopping_.store(true);
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);  // wakes an accept still waiting
    const int connection = connection_fd_.load();
    if (connection >= 0) shutdown(connection, SHUT_RDWR);  // wakes a receive still waiting
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (mapping_ != nullptr) modbus_mapping_free(mapping_);
    if (context_ != nullptr) {
        modbus_close(context_);
        modbus_free(context_);
    }
}

void PeerServer::serve() {
    // Accepted here and handed over, so that the listening descriptor stays
    // this object's alone.
    const int connection = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    const int one = 1;  // each reply leaves at once, as from the client's side (libmodbus sets it there)
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    modbus_set_socket(context_, connection);
    connection_fd_.store(connection);
    if (stopping_.load()) return;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        if (busy_poll_ && !wait_busy(connection)) return;
        const int received = modbus_receive(context_, query);
        if (received < 0) return;     // the client closed, or the server is being destroyed
        if (received == 0) continue;  // not addressed to this server
        if (modbus_reply(context_, query, received, mapping_) < 0) return;
    }
}

bool PeerServer::wait_busy(int fd) const {
    for (;;) {
        char byte;
        const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (stopping_.load(std::memory_order_relaxed)) return false;
    }
}

PeerClient::PeerClient(uint16_t port) {
    context_ = modbus_new_tcp("127.0.0.1", port);
    if (context_ == nullptr) return;
    modbus_set_response_timeout(context_, kResponseTimeoutSeconds, 0);
    connected_ = modbus_connect(context_) == 0;
}

PeerClient::~PeerClient() {
    if (context_ == nullptr) return;
    modbus_close(context_);
    modbus_free(context_);
}

bool PeerClient::read(int registers) { return modbus_read_registers(context_, 0, registers, registers_) == registers; }

bool PeerClient::write(int registers) {
    return modbus_write_registers(context_, 0, registers, registers_) == registers;
}

}  // namespace bench
