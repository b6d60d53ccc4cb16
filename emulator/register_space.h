// The module's register bus: a flat array of byte-wide registers.
//
// Addresses wrap: a bus address is taken modulo the size of the space, byte by
// byte, so a block that runs past the last register continues at register 0
// and every 32-bit address names some register. That is how a module whose
// address decoder ignores the high bits behaves, and it means every
// well-formed request gets an answer.
//
// Not thread-safe: the emulator serialises access.
#ifndef EMULATOR_REGISTER_SPACE_H
#define EMULATOR_REGISTER_SPACE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace emu {

class RegisterSpace {
public:
    // A space of size_bytes registers, all 0. Throws std::invalid_argument for 0.
    explicit RegisterSpace(std::size_t size_bytes);

    std::size_t size() const { return registers_.size(); }

    // Stores bytes from address onward (wrapping).
    void store(uint32_t address, std::span<const uint8_t> bytes);

    // Copies out.size() registers from address onward (wrapping) into out.
    void fetch(uint32_t address, std::span<uint8_t> out) const;

private:
    std::size_t index_of(uint32_t address) const { return address % registers_.size(); }

    std::vector<uint8_t> registers_;
};

}  // namespace emu

#endif
