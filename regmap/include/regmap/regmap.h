// regmap: a module's registers by name, from a plain text map file that people
// can diff and review, for riltobcp-reg, riltobcp-emulator and any other C++
// caller (language bindings, control-system servers). This header is the
// library's contract; number_text.h, hex_bytes.h, register_value.h and
// read_plan.h hold the smaller parts it builds on.
//
// ---- The map file ---------------------------------------------------------
//
// One item a line; '#' starts a comment (outside a desc="..." text); blank
// lines are ignored. A register line is
//
//   NAME  ADDRESS  SIZE  ACCESS  [KEY ...]  [= VALUE]
//
//   NAME     UTF-8 text without blanks, control bytes, '#' or '='; unique in
//            the file, and not NAME[I] of an element of an array (also units
//            and descriptions are UTF-8 without control bytes). A byte order
//            mark at the start of the file is skipped.
//   ADDRESS  bus address of the first byte, 0..0xffffffff
//   SIZE     bytes, 1..255 (one transaction); registers of 1..8 bytes hold a
//            number, bigger ones a block of hex bytes
//   ACCESS   r (read only), w (write only) or rw; the tools refuse to write
//            an r item and never read a w one
//   KEY      optional words after ACCESS, in any order:
//     signed       two's complement of the register's width (1..8 bytes)
//     frac=N       fixed point: N fractional bits (0..width); the value is the
//                  integer divided by 2^N, shown and taken as a decimal
//     unit=TEXT    a unit shown after values and in listings (no blanks)
//     desc="TEXT"  a one-line description for listings (desc=WORD also works)
//     count=N      an array of N (1..65536) equal registers, element i at
//                  ADDRESS + i*stride, named NAME[i]; NAME alone is the array
//     stride=N     bytes from one element to the next (default SIZE; at least
//                  SIZE); only with count=
//     overlap      the register (or field) may share bytes (bits) with others:
//                  without it, overlaps are refused as mistakes
//   = VALUE  optional, last on the line: the value riltobcp-emulator --map
//            starts with (riltobcp-reg checks it and otherwise ignores it).
//            A number for numeric registers (a decimal like -12.5 with signed
//            or frac=), exactly SIZE hex bytes for bigger ones. An array
//            takes one value for every element, or COUNT values separated by
//            commas.
//
// A field line names bits of a register defined above it:
//
//   REGISTER.FIELD  BITS  [ACCESS]  [KEY ...]  [= VALUE]
//
//   BITS     H..L (bits H down to L, 0 the least significant bit of the
//            register's big-endian value), a single bit N, or mask=M (one
//            run of set bits)
//   ACCESS   r or rw, at most the register's own (default: the register's);
//            a field is always read with its register, so there is no w field
//   KEY      signed, frac=N, unit=TEXT, desc="TEXT", overlap (no arrays)
//   = VALUE  the field's bits in the register's initial value (which is 0
//            where the register line gives none)
//
// The register must be numeric (1..8 bytes), no array and readable: a field is
// written by reading its register, changing those bits only, and writing it
// back (one read and one write transaction).
//
// Why this shape: every line that a map held before fields and arrays keeps its
// meaning (four positional words, an optional "= value"); additions are
// `key=value` words, which never parsed before, so a diff of a map shows each
// property as a word of its own. A field line is told apart by a dotted first
// word followed by a bit range, single bit or mask, and no number as its third
// word, which no register line has; the dotted name is also how the field is
// addressed (`get ctrl.gain`).
//
//   # name        address  size access  keys                             value
//   ctrl          0x0000   2    rw      desc="control register"
//   ctrl.enable   0                     desc="run enable"                 = 1
//   ctrl.gain     7..4                  unit=code                         = 3
//   thr           0x0100   2    rw      count=64 unit=mV desc="threshold" = 100
//   temp          0x0040   2    r       signed frac=4 unit=degC           = -12.5
//   key           0x0200   16   w                                        = 00112233445566778899aabbccddeeff
//
// Numbers are decimal, 0x hex or 0-led octal (number_text.h). The first line
// that does not parse is reported as "FILE:LINE: reason", e.g.
// "regs.map:7: size 300 out of range 1..255"; a file that cannot be a map as
// "FILE: reason". A map file is a regular file of at most kMaxMapFileBytes.
//
// ---- Names ---------------------------------------------------------------
//
// look_up() takes what a person types: a register (NAME), an array element
// (NAME[I], I a number), a field (REGISTER.FIELD). An exact name always wins;
// otherwise a leading part (an abbreviation) selects the one name it begins,
// register and field part each on its own ("c.g" is ctrl.gain); an
// abbreviation that begins more than one name is refused, with the names it
// begins, so a command never acts on an item the person did not mean.
//
// ---- Values ----------------------------------------------------------------
//
// Registers are big-endian on the bus: 0x0123 in a 2-byte register at A is
// 0x01 at A and 0x23 at A+1. An item's raw value is its bits as an unsigned
// number (a field's shifted down to bit 0). A signed item reads the raw value
// as two's complement of its width; frac=N divides by 2^N. Text in: a decimal
// (sign and fraction allowed where signed or frac= say so; rounded to the
// nearest step of 2^-N, halves away from 0), or 0x hex / 0-led octal for the
// raw bits. Plain unsigned whole registers take exactly what they took before
// (register_value.h). Every range problem comes back as text naming value,
// item and range.
//
// decode_*/encode_*/format_* do no I/O and throw nothing; results carry an
// error text instead. The map owns everything an Item points to; an Item
// stays valid as long as its map (moving the map keeps it valid). No const
// member changes a loaded map, so threads may share one.
#ifndef REGMAP_REGMAP_H
#define REGMAP_REGMAP_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "regmap/read_plan.h"
#include "regmap/register_value.h"

// pm_reg.h's table entry; callers that walk table() include pm_reg/pm_reg.h.
struct register_info_tag;

namespace regmap {

// A map file larger than this is refused before it is parsed: a map of a
// few thousand registers is some hundred kilobytes.
inline constexpr std::size_t kMaxMapFileBytes = 16u << 20;
inline constexpr uint32_t kMaxArrayCount = 65536;
// All registers and array elements of one map together, so that the overlap
// check and the emulator's initial values stay bounded.
inline constexpr std::size_t kMaxMapElements = 1u << 18;

enum class Access { read, write, read_write };
std::string_view access_text(Access access);  // "r", "w", "rw"
inline bool is_readable(Access access) { return access != Access::write; }
inline bool is_writable(Access access) { return access != Access::read; }

// One register line: a register, or an array of `count` equal ones.
struct Register {
    std::string name;
    uint32_t address = 0;  // first byte (of element 0)
    int size = 0;          // bytes of one register, 1..kMaxRegisterBytes
    Access access = Access::read_write;
    bool is_array = false;  // count= given (even count=1)
    uint32_t count = 1;
    uint32_t stride = 0;  // bytes from element to element; size when not given
    bool is_signed = false;
    int frac_bits = 0;
    std::string unit;
    std::string description;
    bool overlap = false;
    std::vector<std::size_t> fields;  // indexes into RegisterMap::fields(), file order
    bool has_initial_value = false;
    std::vector<uint8_t> initial_value;  // count * size bytes, element i at [i*size, (i+1)*size)
    int line = 0;                        // 1-based line in the file

    bool is_numeric() const { return size <= kMaxNumericRegisterBytes; }
    int width_bits() const { return 8 * size; }
    uint32_t element_address(uint32_t index) const { return address + index * stride; }
    // Bytes from the first element's first byte to the last element's last.
    uint64_t span_bytes() const { return uint64_t{count - 1} * stride + static_cast<uint64_t>(size); }
};

// Backwards-compatible name of a register line.
using MapEntry = Register;

// One field line: bits [low_bit, low_bit + width) of a numeric register.
struct Field {
    std::string name;                // "ctrl.gain"
    std::size_t register_index = 0;  // into RegisterMap::registers()
    int low_bit = 0;
    int width = 0;  // bits, 1..64
    Access access = Access::read_write;
    bool is_signed = false;
    int frac_bits = 0;
    std::string unit;
    std::string description;
    bool overlap = false;
    bool has_initial_value = false;
    uint64_t initial_raw = 0;  // the field's bits, shifted down
    int line = 0;

    // The field's bits in its register's value.
    uint64_t mask() const { return (width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1) << low_bit; }
};

// Anything a name selects, with everything a caller needs to read, show,
// encode or write it.
struct Item {
    enum class Kind {
        whole_register,  // a register that is no array
        array,           // all elements of an array
        element,         // one element of an array
        field,           // bits of a register
    };
    Kind kind = Kind::whole_register;
    std::string name;               // canonical: "ctrl", "thr", "thr[3]", "ctrl.gain"
    const Register *reg = nullptr;  // the register (array) it lives in; never null in a found item
    const Field *field = nullptr;   // for fields
    uint32_t index = 0;             // for elements

    uint32_t address = 0;  // first byte: the register's, the element's, array element 0's
    int size = 0;          // bytes of one register
    uint32_t count = 1;    // elements (an array's count, else 1)
    uint32_t stride = 0;   // bytes between elements (the register's size unless an array)
    int low_bit = 0;       // a field's lowest bit; 0 for registers
    int width = 0;         // bits of the value: a field's width, 8*size for numeric registers
    Access access = Access::read_write;
    bool is_signed = false;
    int frac_bits = 0;
    std::string_view unit;
    std::string_view description;

    bool is_numeric() const { return reg != nullptr && reg->is_numeric(); }
    // Bytes a read of the item covers: one register, or an array's span.
    ByteRange bytes() const;
};

struct MapLoad;

class RegisterMap {
public:
    RegisterMap();  // no registers
    ~RegisterMap();
    RegisterMap(RegisterMap &&) noexcept;
    RegisterMap &operator=(RegisterMap &&) noexcept;
    RegisterMap(const RegisterMap &) = delete;
    RegisterMap &operator=(const RegisterMap &) = delete;

    // Parses map text; file_name only labels the error.
    static MapLoad parse(std::string_view text, const std::string &file_name);
    // Reads and parses the file at path: a regular file of at most
    // kMaxMapFileBytes. Anything else is refused as "PATH: reason".
    static MapLoad load(const std::string &path);

    std::span<const Register> registers() const { return registers_; }
    std::span<const Register> entries() const { return registers_; }  // the older name
    std::span<const Field> fields() const { return fields_; }

    // Every item of the map in file order: each register (an array as a
    // whole), each followed by its fields.
    std::vector<Item> items() const;
    // The items a read of everything shows: whole registers, each element of
    // an array, and fields, in file order (elements in index order, fields
    // after their register); readable ones only.
    std::vector<Item> readable_items() const;

    Item whole(const Register &reg) const;
    Item element(const Register &reg, uint32_t index) const;  // index < reg.count
    Item field_item(const Field &field) const;

    // The byte ranges of the write-only registers: never read (PlanOptions::forbidden).
    std::vector<ByteRange> write_only_ranges() const;

    // The register_info table (pm_reg.h): one entry per register line, in file
    // order, closed by a null name. address and length are a register's (an
    // array's element 0), can_write is 0 for r and 1 otherwise, n_val the
    // element count. Fields have no entries. Its names point into the map.
    register_info_tag *table() const { return table_.data(); }
    // The register behind a non-closing entry of table().
    const Register &entry_of(const register_info_tag *info) const;

    // What riltobcp-emulator --map loads: for every register with an initial
    // value, or with fields that have one, its bytes at each element's address.
    struct InitialBytes {
        uint32_t address = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<InitialBytes> initial_values() const;

private:
    std::vector<Register> registers_;
    std::vector<Field> fields_;
    mutable std::vector<register_info_tag> table_;  // pm_reg.h's register_info
};

struct MapLoad {
    RegisterMap map;
    std::string error;  // empty when the whole file parsed
};

// How a name given by a person selects an item.
struct Lookup {
    enum class Outcome {
        found,
        unknown,    // no such name
        ambiguous,  // an abbreviation of several names: see candidates
        bad_index,  // NAME[I] with I not a number below the count, or NAME no array: see problem
    };
    Outcome outcome = Outcome::unknown;
    Item item;                            // when found
    register_info_tag *info = nullptr;    // when found: the table entry of item.reg
    std::vector<std::string> candidates;  // when ambiguous: every name it begins, in map order
    std::string problem;                  // when bad_index: why, e.g. "index 64 out of range 0..63 of 'thr'"
};

// An exact name always wins. Otherwise the register part is taken as an
// abbreviation, matched with find_register (first match in table order),
// and then the field part among that register's fields; an abbreviation that
// begins more than one name is reported as ambiguous rather than resolved.
// An empty name is unknown.
Lookup look_up(const RegisterMap &map, std::string_view name);

// ---- values --------------------------------------------------------------

// A numeric item's value, decoded from one register's bytes.
struct Decoded {
    uint64_t raw = 0;     // the item's bits, unsigned, shifted down
    int64_t integer = 0;  // signed items: raw as two's complement of the width; else raw
                          // (unsigned 64-bit values above INT64_MAX: see raw)
    double value = 0;     // the integer (raw when unsigned) / 2^frac_bits
    std::string text;     // the exact decimal: "291", "-12.5", "0.0625"
    std::string error;    // not numeric, or the bytes are not one register's size
    bool ok() const { return error.empty(); }
};
// register_bytes: item.size bytes, as read from the register (for an element,
// the element's; for a field, its register's).
Decoded decode(const Item &item, std::span<const uint8_t> register_bytes);

// Shows an item's value as riltobcp-reg does: "0x0123 (291)" (hex of the
// item's width, then the decimal), with the unit: "0xff38 (-12.5 degC)"; a
// field "0x3 (3)"; registers above 8 bytes as hex bytes "00 01 .. ff".
std::string format_value(const Item &item, std::span<const uint8_t> register_bytes);
// The raw part alone ("0xff38", or the hex bytes), and the decoded part alone
// ("-12.5"; "" for hex blocks), for tables.
std::string format_raw(const Item &item, std::span<const uint8_t> register_bytes);
std::string format_decoded(const Item &item, std::span<const uint8_t> register_bytes);

// The bytes to write for a new value.
struct Encoded {
    std::vector<uint8_t> bytes;
    std::string error;  // why not, naming value, item and range; empty when good
    bool ok() const { return error.empty(); }
};

// Text as a person types it (see Values above). For a whole register or an
// element: its size bytes. For a field: the register's new bytes, `current`
// (its register's bytes as just read) with the field's bits replaced; the
// other bits stay. For an array: count * size bytes, element after element
// without the gaps of a stride, from one value for all or COUNT values
// separated by commas.
Encoded encode_text(const Item &item, std::string_view text, std::span<const uint8_t> current = {});
// Numbers from programs, with the same range checks (arrays: every element
// gets the value). encode_raw takes the item's bits; encode_integer and
// encode_double the value (scaled by 2^frac_bits; doubles rounded to the
// nearest step, NaN and infinities refused).
Encoded encode_raw(const Item &item, uint64_t raw, std::span<const uint8_t> current = {});
Encoded encode_integer(const Item &item, int64_t value, std::span<const uint8_t> current = {});
Encoded encode_double(const Item &item, double value, std::span<const uint8_t> current = {});

// Plans the reads of these items (read_plan.h), never touching the map's
// write-only registers. Each item is wanted as Item::bytes(), so
// plan[..].wanted indexes into `items`.
std::vector<PlannedRead> plan_item_reads(const RegisterMap &map, std::span<const Item> items,
                                         uint32_t max_gap = kMaxTransactionBytes);

}  // namespace regmap

#endif
