// Fuzz target: find_register with arbitrary names, lengths and small tables.
//
// Every name (the input's and each entry's) is a NUL-terminated copy of
// exactly its own size on the heap, and the table is an array of exactly its
// entries plus the closing one, so a read past a terminator or past the
// closing entry is an overrun. The result must be null or an entry of the
// table, the table must be unchanged, and the result must be the one a plain
// character-by-character reference picks.
//
// Input, read from the front (missing bytes read as 0):
//   [0]    number of entries, modulo 9
//   then per entry: [0] name size, then that many bytes (cut at the first NUL)
//   then the input name, the same way
//   then [0] how input_len is chosen, modulo 3: 0 the input's length,
//        1 that length plus [1] as a signed byte, 2 [1:5) big-endian as it is
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "fuzz_check.h"
#include "pm_reg.h"

namespace {

using fuzz_support::ByteReader;

constexpr int kMaxEntries = 8;

// A NUL-terminated copy of text up to its first NUL, exactly that big.
std::unique_ptr<char[]> exact_copy(const std::string &text) {
    const std::size_t length = std::strlen(text.c_str());
    auto copy = std::make_unique<char[]>(length + 1);
    std::memcpy(copy.get(), text.c_str(), length + 1);
    return copy;
}

// strncmp(a, b, count) == 0, spelled out: equal up to count characters, or up
// to the place where both end.
bool reference_match(const char *a, const char *b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    ByteReader in(data, size);
    const int entries = in.u8() % (kMaxEntries + 1);

    std::vector<std::unique_ptr<char[]>> names;
    std::vector<std::string> name_texts;
    for (int i = 0; i < entries; ++i) {
        names.push_back(exact_copy(in.text()));
        name_texts.emplace_back(names.back().get());
    }
    const std::unique_ptr<char[]> input = exact_copy(in.text());
    const std::string input_text(input.get());

    const int input_length = static_cast<int>(std::strlen(input.get()));
    int input_len = input_length;
    switch (in.u8() % 3) {
    case 0: break;
    case 1: input_len = input_length + static_cast<int8_t>(in.u8()); break;
    default: input_len = in.i32_be(); break;
    }

    // Every field but the names holds something recognisable; the closing
    // entry's other fields hold anything, they must not matter.
    const auto table = std::make_unique<register_info[]>(static_cast<std::size_t>(entries) + 1);
    for (int i = 0; i < entries; ++i) table[i] = {names[i].get(), i, i + 1, 1, 1, nullptr, nullptr, nullptr};
    table[entries] = {nullptr, -1, 0x7fffffff, -5, 99, nullptr, nullptr, nullptr};
    std::vector<register_info> before(table.get(), table.get() + entries + 1);

    register_info *found = find_register(input.get(), input_len, table.get());

    register_info *expected = nullptr;
    for (int i = 0; i < entries && expected == nullptr; ++i)
        if (reference_match(input.get(), names[i].get(), static_cast<std::size_t>(input_len))) expected = &table[i];

    FUZZ_CHECK(found == nullptr || (found >= table.get() && found < table.get() + entries));
    FUZZ_CHECK(found == expected);
    for (int i = 0; i <= entries; ++i) {
        FUZZ_CHECK(table[i].name == before[i].name && table[i].address == before[i].address &&
                   table[i].length == before[i].length && table[i].can_write == before[i].can_write &&
                   table[i].n_val == before[i].n_val);
        if (i < entries)
            FUZZ_CHECK(name_texts[static_cast<std::size_t>(i)] == names[static_cast<std::size_t>(i)].get());
    }
    FUZZ_CHECK(input_text == input.get());
    return 0;
}
