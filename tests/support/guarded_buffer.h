// A heap buffer of exactly `size` usable bytes followed by guard bytes, for
// checking that code given the buffer writes only its `size` bytes. The
// usable bytes start with a known fill; the guard bytes are poisoned for
// AddressSanitizer (when the build has it), so a write past `size` is caught
// where it happens, and they can be checked against their fill afterwards.
#ifndef TESTS_SUPPORT_GUARDED_BUFFER_H
#define TESTS_SUPPORT_GUARDED_BUFFER_H

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace test_support {

class GuardedBuffer {
public:
    static constexpr std::size_t kGuardBytes = 32;
    static constexpr uint8_t kGuardFill = 0x5A;

    GuardedBuffer(std::size_t size, uint8_t fill)
        : size_(size), bytes_(std::make_unique<uint8_t[]>(size + kGuardBytes)) {
        for (std::size_t i = 0; i < size_; ++i) bytes_[i] = fill;
        for (std::size_t i = 0; i < kGuardBytes; ++i) bytes_[size_ + i] = kGuardFill;
        ASAN_POISON_MEMORY_REGION(bytes_.get() + size_, kGuardBytes);
    }
    ~GuardedBuffer() { ASAN_UNPOISON_MEMORY_REGION(bytes_.get() + size_, kGuardBytes); }

    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    uint8_t *data() { return bytes_.get(); }
    const uint8_t *data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    uint8_t operator[](std::size_t i) const { return bytes_[i]; }

    // The usable bytes, as they are now.
    std::vector<uint8_t> body() const { return {bytes_.get(), bytes_.get() + size_}; }

    // True while no guard byte has changed.
    bool guards_intact() const {
        ASAN_UNPOISON_MEMORY_REGION(bytes_.get() + size_, kGuardBytes);
        bool intact = true;
        for (std::size_t i = 0; i < kGuardBytes; ++i) intact = intact && bytes_[size_ + i] == kGuardFill;
        ASAN_POISON_MEMORY_REGION(bytes_.get() + size_, kGuardBytes);
        return intact;
    }

private:
    std::size_t size_;
    std::unique_ptr<uint8_t[]> bytes_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_GUARDED_BUFFER_H
