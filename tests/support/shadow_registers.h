// A module's registers as a test's own writes left them, kept beside the
// emulator's to check reads and the final contents against. Addresses wrap
// at the end of the space, as the emulator's do.
#ifndef TESTS_SUPPORT_SHADOW_REGISTERS_H
#define TESTS_SUPPORT_SHADOW_REGISTERS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace test_support {

class ShadowRegisters {
public:
    // size bytes, all 0, as a fresh emulator's.
    explicit ShadowRegisters(std::size_t size) : bytes_(size, 0) {}

    void store(uint32_t address, std::span<const uint8_t> data) {
        for (std::size_t i = 0; i < data.size(); ++i) bytes_[(address + i) % bytes_.size()] = data[i];
    }

    // The count bytes a read at address should give back.
    std::vector<uint8_t> expected(uint32_t address, std::size_t count) const {
        std::vector<uint8_t> out(count);
        for (std::size_t i = 0; i < count; ++i) out[i] = bytes_[(address + i) % bytes_.size()];
        return out;
    }

    // True when data is what the registers at address hold.
    bool holds(uint32_t address, std::span<const uint8_t> data) const {
        for (std::size_t i = 0; i < data.size(); ++i)
            if (bytes_[(address + i) % bytes_.size()] != data[i]) return false;
        return true;
    }

    const std::vector<uint8_t> &all() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_SHADOW_REGISTERS_H
