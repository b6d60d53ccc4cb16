// ByteReader: takes a fuzz input apart from the front, field by field. Past
// the end every field reads as zero, so each input, however short, is a
// complete script; seed files can be written by hand, byte by byte.
#ifndef FUZZ_BYTE_READER_H
#define FUZZ_BYTE_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_support {

class ByteReader {
public:
    ByteReader(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    bool exhausted() const { return offset_ >= size_; }

    uint8_t u8() { return offset_ < size_ ? data_[offset_++] : 0; }

    uint16_t u16_be() {
        const uint16_t high = u8();
        return static_cast<uint16_t>(high << 8 | u8());
    }

    uint32_t u32_be() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | u8();
        return value;
    }

    int32_t i32_be() { return static_cast<int32_t>(u32_be()); }

    // Up to count bytes: fewer when the input ends first.
    std::vector<uint8_t> bytes(std::size_t count) {
        const std::size_t left = size_ - (offset_ < size_ ? offset_ : size_);
        const std::size_t taken = count < left ? count : left;
        std::vector<uint8_t> out(data_ + offset_, data_ + offset_ + taken);
        offset_ += taken;
        return out;
    }

    // A text: a length byte, then up to that many bytes (NULs included).
    std::string text() {
        const std::vector<uint8_t> raw = bytes(u8());
        return std::string(raw.begin(), raw.end());
    }

private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

}  // namespace fuzz_support

#endif  // FUZZ_BYTE_READER_H
