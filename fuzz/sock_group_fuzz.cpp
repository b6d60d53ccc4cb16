// Fuzz target: the socket layer's group sorting real datagrams on loopback.
//
// Four peers (loopback sockets of this process) and two outsiders (another
// port on 127.0.0.1, and 127.0.0.2 on the first peer's port) send whatever the
// input says, to whichever of the group's sockets a peer has heard a request
// from, while the group sends, receives and abandons exchanges. The last
// peer's connection has a reply match on its first four bytes.
//
// Whatever comes, no reply buffer (exactly its length, on the heap) is
// overrun; an exchange ends once, with a reply that its own peer sent to the
// very socket its request left from (cut to reply_len), with -2 only when
// abandoned, or with -1 and an errno; a peer with an exchange in flight, or
// one whose ended exchange was not handed out yet, takes no other; and the
// count in flight is what it should be.
//
// Input, read from the front (missing bytes read as 0):
//   [0]   max_reply, 1 + value % 64
//   then operations, [0] % 7 each, until the input ends (at most 64):
//   0 send      [1] peer % 4, [2] reply_len % 80
//   1 answer    [1] peer % 4, [2] which request heard (modulo), [3] bit 0: echo the
//               request, else [4] length % 80 bytes of input; bit 1: twice
//   2 outsider  [1] bit 0: which, [2] which request heard, [3] length % 80, bytes
//   3 receive   [1] room % 5, no waiting
//   4 receive   up to 0.5 ms
//   5 abandon
//   6 peers read what reached them
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_reader.h"
#include "fuzz_check.h"
#include "sock.h"
#include "sock_group.h"
#include "support/local_port.h"

namespace {

using fuzz_support::ByteReader;

constexpr int kPeers = 4;
constexpr int kMaxOperations = 64;
constexpr unsigned kMatchMask = 0x0F;

struct Datagram {
    sockaddr_in to;  // where it was sent
    std::vector<uint8_t> bytes;
};

struct Heard {
    sockaddr_in from;
    std::vector<uint8_t> bytes;
};

bool same_address(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

int loopback_socket(const char *address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address, &local.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) std::abort();
    return fd;
}

// The sockets live as long as the process; each input starts by emptying them.
struct Network {
    int peers[kPeers];
    uint16_t ports[kPeers];
    int outsiders[2];
    char address[sizeof "127.0.0.1"] = "127.0.0.1";

    Network() {
        for (int p = 0; p < kPeers; ++p) {
            peers[p] = loopback_socket("127.0.0.1", 0);
            ports[p] = test_support::local_port(peers[p]);
        }
        outsiders[0] = loopback_socket("127.0.0.1", 0);
        outsiders[1] = loopback_socket("127.0.0.2", ports[0]);
    }
};

Network &network() {
    static Network net;
    return net;
}

void drain(int fd) {
    uint8_t byte;
    while (recv(fd, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
}

struct PeerModel {
    sock_header conn{};
    sock_exchange exchange{};
    std::vector<uint8_t> request;
    std::unique_ptr<uint8_t[]> reply;
    bool in_flight = false;
    bool sent_ever = false;
    std::vector<Heard> heard;       // requests that reached the peer
    std::vector<Datagram> answers;  // what the peer sent
};

struct Run {
    Network &net = network();
    PeerModel models[kPeers];
    sock_group *group = nullptr;
    int max_reply = 1;
    unsigned counter = 0;

    ~Run() {
        sock_group_close(group);
        sock_close(&models[kPeers - 1].conn);
    }

    void read_requests(int p) {
        for (;;) {
            uint8_t buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(net.peers[p], buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0) return;
            models[p].heard.push_back(Heard{from, std::vector<uint8_t>(buf, buf + n)});
        }
    }

    int in_flight_count() const {
        int n = 0;
        for (const PeerModel &m : models) n += m.in_flight ? 1 : 0;
        return n;
    }

    // Where the request of p's exchange left from, as the peer heard it.
    const sockaddr_in *source_of_current(int p) {
        read_requests(p);
        for (const Heard &h : models[p].heard)
            if (h.bytes == models[p].request) return &h.from;
        return nullptr;
    }

    void check_ended(sock_exchange *ex) {
        FUZZ_CHECK(ex->peer >= 0 && ex->peer < kPeers);
        PeerModel &m = models[ex->peer];
        FUZZ_CHECK(ex == &m.exchange);
        FUZZ_CHECK(m.in_flight);
        m.in_flight = false;
        if (ex->result < 0) {
            FUZZ_CHECK(ex->result == SOCK_ERROR && ex->error != 0);
            return;
        }
        FUZZ_CHECK(ex->result <= ex->reply_len);
        const sockaddr_in *source = source_of_current(ex->peer);
        FUZZ_CHECK(source != nullptr);  // a reply came, so the request left
        bool sent_by_peer = false;
        for (const Datagram &d : m.answers) {
            if (!same_address(d.to, *source)) continue;
            const auto kept = static_cast<std::size_t>(ex->result);
            const std::size_t expected = std::min(
                {d.bytes.size(), static_cast<std::size_t>(ex->reply_len), static_cast<std::size_t>(max_reply)});
            if (kept == expected && (kept == 0 || std::memcmp(d.bytes.data(), m.reply.get(), kept) == 0))
                sent_by_peer = true;
        }
        FUZZ_CHECK(sent_by_peer);
        if (ex->peer == kPeers - 1) {
            // The match looks at the datagram before it is cut to reply_len.
            FUZZ_CHECK(ex->result >= std::min(4, ex->reply_len));
            for (int i = 0; i < 4 && i < ex->result; ++i) FUZZ_CHECK(m.reply[i] == m.request[i]);
        }
    }

    void send(ByteReader &in) {
        const int p = in.u8() % kPeers;
        const int reply_len = in.u8() % 80;
        PeerModel &m = models[p];
        const bool busy = m.in_flight;
        ++counter;
        // Unique, so the peer can tell which request it heard.
        std::vector<uint8_t> request = {static_cast<uint8_t>(0xA0 + p), static_cast<uint8_t>(counter >> 8),
                                        static_cast<uint8_t>(counter), 0x55, 0x66};
        if (!busy) {
            m.request = request;
            m.reply = std::make_unique<uint8_t[]>(static_cast<std::size_t>(reply_len));
            m.exchange = sock_exchange{
                p, m.request.data(), static_cast<int>(m.request.size()), m.reply.get(), reply_len, -99, -99};
            sock_exchange *list[1] = {&m.exchange};
            sock_group_send(group, list, 1, 0.01f);
            if (m.exchange.result == 0) {
                FUZZ_CHECK(m.exchange.error == EINPROGRESS);
                m.in_flight = true;
                m.sent_ever = true;
            } else {
                FUZZ_CHECK(m.exchange.result < 0 && m.exchange.error != 0);
            }
            return;
        }
        // A second exchange for a peer in flight is refused and leaves the first alone.
        sock_exchange second{p, request.data(), static_cast<int>(request.size()), nullptr, 0, -99, -99};
        sock_exchange *list[1] = {&second};
        sock_group_send(group, list, 1, 0.01f);
        FUZZ_CHECK(second.result == SOCK_ERROR && second.error == EBUSY);
    }

    void answer(ByteReader &in) {
        const int p = in.u8() % kPeers;
        const uint8_t which = in.u8();
        const uint8_t how = in.u8();
        PeerModel &m = models[p];
        read_requests(p);
        if (m.heard.empty()) return;
        const Heard &h = m.heard[which % m.heard.size()];
        std::vector<uint8_t> bytes;
        if (how & 1) {
            bytes = h.bytes;
            bytes.push_back(static_cast<uint8_t>(p));
        } else {
            bytes = in.bytes(in.u8() % 80);
        }
        const int copies = (how & 2) ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            // Recorded first: the reply may be sorted before sendto returns.
            m.answers.push_back(Datagram{h.from, bytes});
            sendto(net.peers[p], bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&h.from),
                   sizeof h.from);
        }
    }

    void outsider(ByteReader &in) {
        const int which = in.u8() & 1;
        const uint8_t request = in.u8();
        const std::vector<uint8_t> bytes = in.bytes(in.u8() % 80);
        std::vector<const Heard *> all;
        for (int p = 0; p < kPeers; ++p) {
            read_requests(p);
            for (const Heard &h : models[p].heard) all.push_back(&h);
        }
        if (all.empty()) return;
        const sockaddr_in to = all[request % all.size()]->from;
        sendto(net.outsiders[which], bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

    void receive(int room, float seconds) {
        sock_exchange *done[kPeers + 1] = {};
        const int n = sock_group_receive(group, seconds, done, room);
        FUZZ_CHECK(n >= 0 && n <= room);
        for (int i = 0; i < n; ++i) check_ended(done[i]);
    }

    void abandon() {
        // Those that ended but were not handed out yet are not abandoned.
        sock_exchange *done[kPeers] = {};
        const int waiting = sock_group_receive(group, 0, done, kPeers);
        for (int i = 0; i < waiting; ++i) check_ended(done[i]);
        const int flying = in_flight_count();
        FUZZ_CHECK(sock_group_abandon(group) == flying);
        for (PeerModel &m : models) {
            if (!m.in_flight) continue;
            FUZZ_CHECK(m.exchange.result == SOCK_TIMEOUT && m.exchange.error == ETIMEDOUT);
            m.in_flight = false;
        }
    }

    void play(ByteReader &in) {
        for (int p = 0; p < kPeers; ++p) drain(net.peers[p]);
        drain(net.outsiders[0]);
        drain(net.outsiders[1]);
        max_reply = 1 + in.u8() % 64;
        group = sock_group_open(kPeers, max_reply);
        FUZZ_CHECK(group != nullptr);
        for (int p = 0; p < kPeers; ++p) {
            sock_open(&models[p].conn, net.address, net.ports[p]);
            if (p == kPeers - 1) {
                FUZZ_CHECK(sock_connect_udp(&models[p].conn) == 0);
                FUZZ_CHECK(sock_set_reply_match(&models[p].conn, kMatchMask) == 0);
            }
            FUZZ_CHECK(sock_group_add(group, &models[p].conn) == p);
        }
        for (int op = 0; op < kMaxOperations && !in.exhausted(); ++op) {
            switch (in.u8() % 7) {
            case 0: send(in); break;
            case 1: answer(in); break;
            case 2: outsider(in); break;
            case 3: receive(in.u8() % 5, 0); break;
            case 4: receive(kPeers, 0.0005f); break;
            case 5: abandon(); break;
            case 6:
                for (int p = 0; p < kPeers; ++p) read_requests(p);
                break;
            }
            FUZZ_CHECK(sock_group_in_flight(group) <= in_flight_count());
        }
        // Replies cut to max_reply are still the peer's own: checked above.
        abandon();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    ByteReader in(data, size);
    Run run;
    run.play(in);
    return 0;
}
