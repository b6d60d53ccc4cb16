// Numeric width check: does a number written as text fit len unsigned bytes?
#include "pm_reg.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" int fits_in_bytes(const char *numstr, unsigned int len) {
    errno = 0;
    if (len > 8) {
        errno = ERANGE;
        return -1;
    }

    // 256^len - 1, built one byte at a time: for len 8 the last shift carries
    // the 1 out of the 64 bits and the subtraction wraps to all ones, with no
    // shift by 64 (which would be undefined).
    uint64_t width_max = 1;
    for (unsigned int i = 0; i < len; ++i) width_max <<= 8;
    width_max -= 1;

    const unsigned long long value = std::strtoull(numstr, nullptr, 0);
    if (errno == EINVAL || errno == ERANGE) return -1;
    if (value > width_max) {
        errno = ERANGE;
        return -1;
    }
    return 0;
}
