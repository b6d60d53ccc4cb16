// Fuzz target: the register map parser, and what a parsed map gives.
//
// The input is the text of a map file. A map that does not parse must come
// back empty with a "FILE:..." reason. A map that parses must keep these:
//   - every item is found by its own name, as that item;
//   - every readable numeric item decodes any register bytes, and the exact
//     decimal it shows encodes back to the same bits;
//   - initial values lie inside their registers' bytes, one register each;
//   - a read plan of everything readable is made of transactions of at most
//     255 bytes that cover every item and touch no write-only byte.
// Large arrays are checked for their first elements only, so that one input
// stays fast.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "regmap/regmap.h"

namespace {

using regmap::Item;

constexpr std::size_t kMaxCheckedItems = 2048;

bool meets(regmap::ByteRange a, regmap::ByteRange b) {
    const uint64_t a_end = uint64_t{a.address} + a.length;
    const uint64_t b_end = uint64_t{b.address} + b.length;
    return a.length > 0 && b.length > 0 && a.address < b_end && b.address < a_end;
}

void check_values(const Item &item, std::span<const uint8_t> bytes) {
    const regmap::Decoded decoded = regmap::decode(item, bytes);
    FUZZ_CHECK(decoded.ok());
    FUZZ_CHECK(!regmap::format_value(item, bytes).empty());
    if (!regmap::is_writable(item.access)) return;
    const std::vector<uint8_t> zeros(bytes.size(), 0);
    const regmap::Encoded from_raw = regmap::encode_raw(item, decoded.raw, zeros);
    const regmap::Encoded from_text = regmap::encode_text(item, decoded.text, zeros);
    FUZZ_CHECK(from_raw.ok());
    FUZZ_CHECK(from_text.ok());
    FUZZ_CHECK(from_text.bytes == from_raw.bytes);
    FUZZ_CHECK(regmap::decode(item, from_text.bytes).raw == decoded.raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const regmap::MapLoad loaded = regmap::RegisterMap::parse(text, "fuzz.map");
    if (!loaded.error.empty()) {
        FUZZ_CHECK(loaded.error.rfind("fuzz.map:", 0) == 0);
        FUZZ_CHECK(loaded.map.registers().empty());
        return 0;
    }
    const regmap::RegisterMap &map = loaded.map;

    for (const Item &item : map.items()) {
        const regmap::Lookup lookup = regmap::look_up(map, item.name);
        FUZZ_CHECK(lookup.outcome == regmap::Lookup::Outcome::found);
        FUZZ_CHECK(lookup.item.name == item.name);
        FUZZ_CHECK(lookup.item.address == item.address && lookup.item.kind == item.kind);
    }

    std::vector<Item> readable = map.readable_items();
    if (readable.size() > kMaxCheckedItems) readable.resize(kMaxCheckedItems);
    const std::vector<uint8_t> patterns[] = {{0x00}, {0xff}, {0x80}, {0x5a}};
    for (const Item &item : readable) {
        FUZZ_CHECK(regmap::is_readable(item.access));
        if (!item.is_numeric()) continue;
        for (const std::vector<uint8_t> &pattern : patterns)
            check_values(item, std::vector<uint8_t>(static_cast<std::size_t>(item.size), pattern[0]));
    }

    for (const regmap::RegisterMap::InitialBytes &value : map.initial_values()) {
        const bool inside = std::any_of(map.registers().begin(), map.registers().end(), [&](const auto &reg) {
            for (uint32_t i = 0; i < reg.count && i < kMaxCheckedItems; ++i)
                if (reg.element_address(i) == value.address && value.bytes.size() == static_cast<std::size_t>(reg.size))
                    return true;
            return reg.count > kMaxCheckedItems;
        });
        FUZZ_CHECK(inside);
    }

    const std::vector<regmap::PlannedRead> plan = regmap::plan_item_reads(map, readable);
    const std::vector<regmap::ByteRange> forbidden = map.write_only_ranges();
    std::vector<bool> covered(readable.size(), false);
    for (const regmap::PlannedRead &read : plan) {
        FUZZ_CHECK(read.length >= 1 && read.length <= 255);
        for (const regmap::ByteRange &range : forbidden) FUZZ_CHECK(!meets({read.address, read.length}, range));
        for (const std::size_t index : read.wanted) {
            FUZZ_CHECK(index < readable.size());
            covered[index] = true;
        }
    }
    FUZZ_CHECK(std::all_of(covered.begin(), covered.end(), [](bool c) { return c; }));
    return 0;
}
