// Fuzz target: reply decoding on its own, within its contract: a packet of
// 8 + 255 readable bytes and a destination of 255 writable bytes, both exactly
// that size on the heap. riltobcp_udp_unpack must copy exactly the length
// field's bytes and nothing else; riltobcp_udp_unpack_h reads 8 bytes alone;
// packing the decoded header again gives back the same bytes.
//
// Input: [0] bit 0 tracing on (stdout goes to /dev/null); [1..) the packet,
// zero-filled up to 8 + 255 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "riltobcp.h"
#include "riltobcp_protocol.h"
#include "support/guarded_buffer.h"

namespace {

using test_support::GuardedBuffer;

constexpr std::size_t kHeaderBytes = RILTOBCP_HEADER_BYTES;
constexpr std::size_t kMaxData = RILTOBCP_MAX_DATA_BYTES;
constexpr uint8_t kDestinationFill = 0xEE;

bool same_header(const bcp_header &a, const bcp_header &b) {
    return a.type == b.type && a.command == b.command && a.id == b.id && a.length == b.length && a.address == b.address;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    riltobcp_debug = (data[0] & 1) ? 1 : 0;
    ++data;
    --size;

    const auto packet = std::make_unique<uint8_t[]>(kHeaderBytes + kMaxData);  // zero-filled
    std::memcpy(packet.get(), data, size < kHeaderBytes + kMaxData ? size : kHeaderBytes + kMaxData);
    GuardedBuffer destination(kMaxData, kDestinationFill);

    bcp_header header;
    riltobcp_udp_unpack(packet.get(), &header, destination.data());

    const uint8_t *p = packet.get();
    FUZZ_CHECK(header.type == p[0] && header.command == p[1] && header.id == p[2] && header.length == p[3]);
    FUZZ_CHECK(header.address == (static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                                  static_cast<uint32_t>(p[6]) << 8 | p[7]));
    FUZZ_CHECK(destination.guards_intact());
    FUZZ_CHECK(std::memcmp(destination.data(), p + kHeaderBytes, header.length) == 0);
    for (std::size_t i = header.length; i < kMaxData; ++i) FUZZ_CHECK(destination[i] == kDestinationFill);

    // The header alone needs no more than its 8 bytes.
    const auto header_only = std::make_unique<uint8_t[]>(kHeaderBytes);
    std::memcpy(header_only.get(), p, kHeaderBytes);
    bcp_header header_again;
    riltobcp_udp_unpack_h(header_only.get(), &header_again);
    FUZZ_CHECK(same_header(header, header_again));

    // Packing is the inverse, and leaves the record as it was.
    const bcp_header before_pack = header;
    const auto repacked_header = std::make_unique<uint8_t[]>(kHeaderBytes);
    riltobcp_udp_pack_h(repacked_header.get(), &header);
    FUZZ_CHECK(std::memcmp(repacked_header.get(), p, kHeaderBytes) == 0);
    const auto repacked = std::make_unique<uint8_t[]>(kHeaderBytes + header.length);
    riltobcp_udp_pack(repacked.get(), &header, destination.data());
    FUZZ_CHECK(std::memcmp(repacked.get(), p, kHeaderBytes + header.length) == 0);
    FUZZ_CHECK(same_header(header, before_pack));

    std::fflush(stdout);
    riltobcp_debug = 0;
    return 0;
}
