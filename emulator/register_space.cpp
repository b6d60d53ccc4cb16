#include "register_space.h"

#include <algorithm>
#include <stdexcept>

namespace emu {

RegisterSpace::RegisterSpace(std::size_t size_bytes) : registers_(size_bytes, 0) {
    if (size_bytes == 0) throw std::invalid_argument("register space of 0 bytes");
}

// Both copies go in at most a few runs: up to the end of the space, then
// from register 0 again (several times only when the block exceeds the space).
void RegisterSpace::store(uint32_t address, std::span<const uint8_t> bytes) {
    std::size_t at = index_of(address);
    while (!bytes.empty()) {
        const std::size_t run = std::min(bytes.size(), registers_.size() - at);
        std::copy_n(bytes.begin(), run, registers_.begin() + static_cast<std::ptrdiff_t>(at));
        bytes = bytes.subspan(run);
        at = 0;
    }
}

void RegisterSpace::fetch(uint32_t address, std::span<uint8_t> out) const {
    std::size_t at = index_of(address);
    while (!out.empty()) {
        const std::size_t run = std::min(out.size(), registers_.size() - at);
        std::copy_n(registers_.begin() + static_cast<std::ptrdiff_t>(at), run, out.begin());
        out = out.subspan(run);
        at = 0;
    }
}

}  // namespace emu
