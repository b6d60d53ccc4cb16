// The read planner: which transactions read a set of byte ranges, in as few
// transactions as the protocol's 255-byte limit allows.
//
// A pure function of its arguments, with no I/O: the tool's `get` of an array
// and `dump`, and any caller that reads many registers at once, plan with it
// and then make one read transaction per planned read.
//
// Rules, in this order:
//   - every wanted byte is read, and no planned read is longer than max_bytes;
//   - a wanted range of at most max_bytes lies whole inside one planned read,
//     so it decodes from one reply; a longer one is cut into max_bytes pieces;
//   - a planned read never covers a forbidden byte that is not wanted (the
//     map forbids its write-only registers: reading a FIFO or a command
//     register may have effects);
//   - two wanted ranges share a read only if the bytes between them number
//     at most max_gap;
//   - within these rules, the fewest planned reads (greedy in address order,
//     which is optimal for ranges on a line).
// Planned reads come in address order.
#ifndef REGMAP_READ_PLAN_H
#define REGMAP_READ_PLAN_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace regmap {

// One transaction's worth of data bytes: RILTOBCP_MAX_DATA_BYTES
// (riltobcp_protocol.h; the sources check that the two agree).
inline constexpr uint32_t kMaxTransactionBytes = 255;

// length bytes from address on; length >= 1 and the range ends at or below
// 0xffffffff (callers' ranges that do not are ignored).
struct ByteRange {
    uint32_t address = 0;
    uint32_t length = 0;
};

struct PlanOptions {
    uint32_t max_bytes = kMaxTransactionBytes;  // 1..kMaxTransactionBytes
    uint32_t max_gap = kMaxTransactionBytes;    // unwanted bytes allowed between two wanted ranges
    std::vector<ByteRange> forbidden;           // bytes never read unless wanted
};

struct PlannedRead {
    uint32_t address = 0;
    uint32_t length = 0;              // 1..max_bytes
    std::vector<std::size_t> wanted;  // indexes into the wanted list of the ranges (or pieces) inside it
};

std::vector<PlannedRead> plan_reads(std::span<const ByteRange> wanted, const PlanOptions &options = {});

// The replies to planned reads, found again by address: add each read's
// bytes, then take out any range that one read holds whole.
class ReadBytes {
public:
    void add(uint32_t address, std::vector<uint8_t> bytes);
    // The bytes of [address, address + length), or an empty span when no
    // added read holds them all.
    std::span<const uint8_t> find(uint32_t address, uint32_t length) const;

private:
    struct Block {
        uint32_t address;
        std::vector<uint8_t> bytes;
    };
    std::vector<Block> blocks_;  // in address order
};

}  // namespace regmap

#endif
