/*
 * Translates a register map file into attribute specs, and a set of byte ranges into a short list
 * of bus reads. The two functions share no state: the first reports a load failure through its
 * result instead of throwing, the second is pure computation.
 */
#include "map_specs.h"

#include <algorithm>

#include "riltobcp/riltobcp_protocol.h"
#include "tool/register_map.h"

namespace rtango {

SpecsLoad specs_from_map(const std::string &path) {
    SpecsLoad result;
    regtool::MapLoad loaded = regtool::RegisterMap::load(path);
    if (!loaded.error.empty()) {
        result.error = loaded.error;
        return result;
    }
    for (const regtool::MapEntry &entry : loaded.map.entries()) {
        AttributeSpec spec;
        spec.map_name = entry.name;
        spec.name = tango_attribute_name(entry.name);
        spec.address = entry.address;
        spec.element_bytes = entry.size;
        spec.stride = static_cast<uint32_t>(entry.size);
        spec.readable = entry.access != regtool::Access::write;
        spec.writable = entry.access != regtool::Access::read;
        // An entry of up to 8 bytes fits a 64-bit integer; a longer one, from 9 bytes on, is
        // passed as raw bytes. The type below depends on this choice.
        spec.encoding = entry.size > 8 ? Encoding::bytes : Encoding::unsigned_int;
        spec.type = value_type_for(spec.encoding, entry.size * 8, false);
        result.specs.push_back(std::move(spec));
    }
    return result;
}

// After sorting, no range starts before an earlier one, so comparing with the last read is enough.
// Ends are computed in 64 bits because address + length can reach 2^32.
std::vector<PlannedRead> plan_reads(std::vector<std::pair<uint32_t, uint32_t>> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<PlannedRead> reads;
    for (const auto &[address, length] : ranges) {
        uint64_t start = address;
        const uint64_t end = uint64_t{address} + length;
        if (!reads.empty()) {
            PlannedRead &last = reads.back();
            const uint64_t last_end = uint64_t{last.address} + last.length;
            if (end <= last_end) continue;
            // Gaps of up to 8 bytes are read along to save a transaction: {0, 4} and {10, 2}
            // become one read of 12 bytes, while {0, 4} and {13, 2} stay two.
            if (start <= last_end + 8 && end - last.address <= RILTOBCP_MAX_DATA_BYTES) {
                last.length = static_cast<uint32_t>(end - last.address);
                continue;
            }
            // The last read cannot grow to hold this range, so only the bytes beyond it are still
            // to be fetched.
            if (start < last_end) start = last_end;
        }
        while (start < end) {
            const uint64_t piece = std::min<uint64_t>(end - start, RILTOBCP_MAX_DATA_BYTES);
            reads.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(piece)});
            start += piece;
        }
    }
    return reads;
}

}  // namespace rtango
