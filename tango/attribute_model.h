// The device's attributes as the register map describes them, without Tango:
// which name, which bytes on the bus, how the bytes become a value and back.
//
// Register values are big-endian on the bus. A field is bit_width bits from
// bit_offset (0: least significant bit) of its register; a write of a field
// reads the register first and keeps the other bits. An array is `count`
// elements of element_bytes each, `stride` bytes apart.
#ifndef TANGO_ATTRIBUTE_MODEL_H
#define TANGO_ATTRIBUTE_MODEL_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rtango {

enum class Encoding {
    unsigned_int,
    signed_int,  // two's complement of the field's (or register's) width
    scaled,      // physical = raw * scale + offset, raw signed or unsigned
    boolean,     // a one-bit field
    bytes,       // a register wider than 8 bytes, as its bytes
};

// The value types an attribute can have, named after Tango's.
enum class ValueType { boolean, uchar, ushort, ulong, ulong64, short_, long_, long64, double_ };

struct AttributeSpec {
    std::string name;      // the Tango name
    std::string map_name;  // as the map spells it
    uint32_t address = 0;  // of the register, or of the array's first element
    int element_bytes = 1; // register bytes, or one element's
    int count = 1;         // elements
    bool is_array = false; // a spectrum, even of one element
    uint32_t stride = 0;   // bytes from one element to the next
    int bit_offset = 0;
    int bit_width = 0;     // 0: the whole register
    bool is_signed = false;
    Encoding encoding = Encoding::unsigned_int;
    double scale = 1.0;
    double offset = 0.0;
    std::string unit;
    std::string description;
    bool readable = true;
    bool writable = true;
    ValueType type = ValueType::uchar;

    // Bytes on the bus from the first to the last byte the attribute covers.
    uint32_t span_bytes() const { return is_array ? stride * uint32_t(count - 1) + uint32_t(element_bytes) : uint32_t(element_bytes); }
    bool is_field() const { return bit_width > 0; }
    // Elements a read gives: count, or element_bytes for Encoding::bytes.
    int value_count() const;
    bool is_spectrum() const { return is_array || encoding == Encoding::bytes; }
};

// A name Tango takes: letters, digits and '_' are kept, any other character
// becomes '_'; a name that would begin with a digit or be empty gets a
// leading '_'.
std::string tango_attribute_name(std::string_view map_name);

// The value type for an encoding of this width (bits) and sign: integers by
// width and sign, double for scaled values, boolean for one-bit fields,
// uchar for bytes.
ValueType value_type_for(Encoding encoding, int bits, bool is_signed);

// Decodes one register's bytes (element_bytes, big-endian).
struct Decoded {
    uint64_t raw = 0;      // the field's or register's bits, right-aligned
    int64_t as_signed = 0; // raw, sign-extended when the spec is signed
    double physical = 0.0; // scaled value (scaled encoding only)
};
Decoded decode(const AttributeSpec &spec, std::span<const uint8_t> register_bytes);

// The raw bits for a value a client wrote; nullopt with a reason when the
// value does not fit. `value` is an integer, or the physical value for scaled.
struct Encoded {
    std::optional<uint64_t> raw;
    std::string problem;
};
Encoded encode_signed(const AttributeSpec &spec, int64_t value);
Encoded encode_unsigned(const AttributeSpec &spec, uint64_t value);
Encoded encode_physical(const AttributeSpec &spec, double value);

// Puts raw (field or whole register) into register_bytes, keeping the other bits of a field.
void store(const AttributeSpec &spec, uint64_t raw, std::span<uint8_t> register_bytes);

// Bits the spec's value has (field width, or register width).
int value_bits(const AttributeSpec &spec);

}  // namespace rtango

#endif
