/*
 * Turns a list of wanted byte ranges into bounded reads, and keeps the bytes that were read for
 * lookup by address. Planning cuts long ranges into pieces, sorts them by address and then sweeps
 * once, growing the open read while the next piece still fits. Each planned read carries the
 * indexes of the ranges it serves, so results can be traced back to the request. Addresses are
 * held in 64 bits, because an end may be 2^32.
 */
#include "regmap/read_plan.h"

#include <algorithm>

#include "riltobcp_protocol.h"

namespace regmap {

static_assert(kMaxTransactionBytes == RILTOBCP_MAX_DATA_BYTES, "a planned read is one transaction");

namespace {

constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

struct Piece {
    uint64_t address;
    uint64_t end;  // one past the last byte
    // Index into the caller's list of wanted ranges.
    std::size_t wanted;
};

struct Interval {
    uint64_t address;
    uint64_t end;
};

// Whether any forbidden interval (sorted by address) meets [from, to).
bool meets_forbidden(const std::vector<Interval> &forbidden, uint64_t from, uint64_t to) {
    // Pieces that touch or overlap leave no gap to check.
    if (from >= to) return false;
    // The first interval that ends after `from`; intervals may overlap, so walk on while they start before `to`.
    auto it = std::lower_bound(forbidden.begin(), forbidden.end(), from,
                               [](const Interval &interval, uint64_t at) { return interval.address < at; });
    if (it != forbidden.begin()) --it;
    for (; it != forbidden.end() && it->address < to; ++it)
        if (it->end > from) return true;
    return false;
}

}  // namespace

std::vector<PlannedRead> plan_reads(std::span<const ByteRange> wanted, const PlanOptions &options) {
    // A limit of 0 becomes 1, without which the cutting loop below would not advance.
    const uint64_t max_bytes = std::clamp<uint32_t>(options.max_bytes, 1, kMaxTransactionBytes);
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const uint64_t address = wanted[i].address;
        const uint64_t end = address + wanted[i].length;
        // Ranges that are empty or run past the address space are dropped, so their index appears
        // in no planned read.
        if (wanted[i].length == 0 || end > kAddressSpace) continue;
        // With a limit of 4, ten bytes at 0 become 0..4, 4..8 and 8..10, ends not included.
        for (uint64_t at = address; at < end; at += max_bytes) pieces.push_back({at, std::min(end, at + max_bytes), i});
    }
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece &a, const Piece &b) { return a.address < b.address; });

    std::vector<Interval> forbidden;
    for (const ByteRange &range : options.forbidden) {
        const uint64_t end = uint64_t{range.address} + range.length;
        if (range.length > 0 && end <= kAddressSpace) forbidden.push_back({range.address, end});
    }
    std::sort(forbidden.begin(), forbidden.end(),
              [](const Interval &a, const Interval &b) { return a.address < b.address; });

    std::vector<PlannedRead> plan;
    uint64_t start = 0;
    uint64_t end = 0;
    std::vector<std::size_t> inside;
    // Closes the open read; an empty `inside` means that none is open. Indexes arrive in address
    // order and are sorted back into the caller's order.
    const auto flush = [&] {
        if (inside.empty()) return;
        std::sort(inside.begin(), inside.end());
        inside.erase(std::unique(inside.begin(), inside.end()), inside.end());
        plan.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end - start), std::move(inside)});
        // A moved-from vector has no promised content, so it is emptied before the next read uses
        // it.
        inside.clear();
    };
    for (const Piece &piece : pieces) {
        if (!inside.empty()) {
            // A piece may lie wholly inside the open read, so the end must not move back.
            const uint64_t new_end = std::max(end, piece.end);
            // With max_gap 4 and a read of 0x10..0x14, a piece at 0x18 may join, but one at 0x19
            // starts a new read.
            const uint64_t gap = piece.address > end ? piece.address - end : 0;
            // No wanted byte lies between `end` and this piece (pieces come in address order),
            // so the gap holds only bytes nobody asked for.
            if (new_end - start <= max_bytes && gap <= options.max_gap &&
                !meets_forbidden(forbidden, end, piece.address)) {
                end = new_end;
                inside.push_back(piece.wanted);
                continue;
            }
            flush();
        }
        start = piece.address;
        end = piece.end;
        inside.push_back(piece.wanted);
    }
    flush();
    return plan;
}

void ReadBytes::add(uint32_t address, std::vector<uint8_t> bytes) {
    // Keeps the blocks sorted by address, which find() relies on to stop early; a block with an
    // equal address goes after the older ones.
    const auto at = std::upper_bound(blocks_.begin(), blocks_.end(), address,
                                     [](uint32_t a, const Block &block) { return a < block.address; });
    blocks_.insert(at, Block{address, std::move(bytes)});
}

std::span<const uint8_t> ReadBytes::find(uint32_t address, uint32_t length) const {
    const uint64_t end = uint64_t{address} + length;
    for (const Block &block : blocks_) {
        if (block.address > address) break;
        // One block must hold the whole range, as neighbours are not joined. The span points into
        // the stored block and does not own its bytes.
        if (end <= uint64_t{block.address} + block.bytes.size())
            return std::span<const uint8_t>(block.bytes).subspan(address - block.address, length);
    }
    return {};
}

}  // namespace regmap
