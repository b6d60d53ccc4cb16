#include "attribute_model.h"

#include <cmath>
#include <cstdio>

namespace rtango {

namespace {

uint64_t mask_of(int bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

uint64_t register_value(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (uint8_t byte : bytes) value = (value << 8) | byte;
    return value;
}

std::string range_text(const AttributeSpec &spec) {
    const int bits = value_bits(spec);
    char text[96];
    if (spec.is_signed) {
        const int64_t low = bits >= 64 ? INT64_MIN : -(int64_t{1} << (bits - 1));
        const int64_t high = bits >= 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
        std::snprintf(text, sizeof text, "%d bits signed: %lld..%lld", bits, static_cast<long long>(low),
                      static_cast<long long>(high));
    } else {
        std::snprintf(text, sizeof text, "%d bits: 0..%llu", bits, static_cast<unsigned long long>(mask_of(bits)));
    }
    return text;
}

}  // namespace

int AttributeSpec::value_count() const { return encoding == Encoding::bytes ? element_bytes : count; }

int value_bits(const AttributeSpec &spec) { return spec.is_field() ? spec.bit_width : spec.element_bytes * 8; }

std::string tango_attribute_name(std::string_view map_name) {
    std::string name;
    for (char c : map_name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        name += kept ? c : '_';
    }
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name.insert(0, "_");
    return name;
}

ValueType value_type_for(Encoding encoding, int bits, bool is_signed) {
    switch (encoding) {
    case Encoding::scaled: return ValueType::double_;
    case Encoding::boolean: return ValueType::boolean;
    case Encoding::bytes: return ValueType::uchar;
    case Encoding::signed_int:
        // Tango has no signed 8-bit attribute type.
        if (bits <= 16) return ValueType::short_;
        if (bits <= 32) return ValueType::long_;
        return ValueType::long64;
    case Encoding::unsigned_int:
        break;
    }
    (void)is_signed;
    if (bits <= 8) return ValueType::uchar;
    if (bits <= 16) return ValueType::ushort;
    if (bits <= 32) return ValueType::ulong;
    return ValueType::ulong64;
}

Decoded decode(const AttributeSpec &spec, std::span<const uint8_t> register_bytes) {
    Decoded decoded;
    const int bits = value_bits(spec);
    uint64_t raw = register_value(register_bytes);
    if (spec.is_field()) raw = (raw >> spec.bit_offset) & mask_of(bits);
    decoded.raw = raw;
    decoded.as_signed = static_cast<int64_t>(raw);
    if (spec.is_signed && bits < 64 && (raw >> (bits - 1)) & 1) decoded.as_signed = static_cast<int64_t>(raw | ~mask_of(bits));
    const double integer = spec.is_signed ? static_cast<double>(decoded.as_signed) : static_cast<double>(raw);
    decoded.physical = integer * spec.scale + spec.offset;
    return decoded;
}

Encoded encode_signed(const AttributeSpec &spec, int64_t value) {
    if (!spec.is_signed) {
        if (value < 0) return {std::nullopt, "value " + std::to_string(value) + " does not fit " + range_text(spec)};
        return encode_unsigned(spec, static_cast<uint64_t>(value));
    }
    const int bits = value_bits(spec);
    if (bits < 64) {
        const int64_t low = -(int64_t{1} << (bits - 1));
        const int64_t high = (int64_t{1} << (bits - 1)) - 1;
        if (value < low || value > high)
            return {std::nullopt, "value " + std::to_string(value) + " does not fit " + range_text(spec)};
    }
    return {static_cast<uint64_t>(value) & mask_of(bits), {}};
}

Encoded encode_unsigned(const AttributeSpec &spec, uint64_t value) {
    if (spec.is_signed) {
        if (value > uint64_t{INT64_MAX})
            return {std::nullopt, "value " + std::to_string(value) + " does not fit " + range_text(spec)};
        return encode_signed(spec, static_cast<int64_t>(value));
    }
    if (value > mask_of(value_bits(spec)))
        return {std::nullopt, "value " + std::to_string(value) + " does not fit " + range_text(spec)};
    return {value, {}};
}

Encoded encode_physical(const AttributeSpec &spec, double value) {
    char shown[48];
    std::snprintf(shown, sizeof shown, "%g", value);
    if (!std::isfinite(value)) return {std::nullopt, std::string("value ") + shown + " is not a finite number"};
    const double raw = std::nearbyint((value - spec.offset) / spec.scale);
    // Beyond 2^63 the conversion below would be undefined; such values never fit anyway.
    if (!(std::fabs(raw) < 9.2e18)) return {std::nullopt, std::string("value ") + shown + " is far outside " + range_text(spec)};
    Encoded encoded = spec.is_signed ? encode_signed(spec, static_cast<int64_t>(raw))
                                     : (raw < 0 ? Encoded{std::nullopt, "negative"} : encode_unsigned(spec, static_cast<uint64_t>(raw)));
    if (!encoded.raw) {
        char text[160];
        std::snprintf(text, sizeof text, "value %s%s%s is raw %.0f, which does not fit ", shown,
                      spec.unit.empty() ? "" : " ", spec.unit.c_str(), raw);
        encoded.problem = text + range_text(spec);
    }
    return encoded;
}

void store(const AttributeSpec &spec, uint64_t raw, std::span<uint8_t> register_bytes) {
    uint64_t value = raw;
    if (spec.is_field()) {
        const uint64_t field_mask = mask_of(spec.bit_width) << spec.bit_offset;
        value = (register_value(register_bytes) & ~field_mask) | ((raw << spec.bit_offset) & field_mask);
    }
    for (std::size_t i = register_bytes.size(); i-- > 0;) {
        register_bytes[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

}  // namespace rtango
