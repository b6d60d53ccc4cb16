// What the hardening tests share: counting the process's open descriptors,
// asking LeakSanitizer (when the build has it) whether anything leaked so far,
// and random register contents.
#ifndef TESTS_HARDENING_HARDENING_SUPPORT_H
#define TESTS_HARDENING_HARDENING_SUPPORT_H

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define HARDENING_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HARDENING_HAS_LSAN 1
#endif
#endif
#ifdef HARDENING_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace hardening {

// The descriptors open in this process now (the entries of /proc/self/fd,
// without the one that lists them); -1 when the list cannot be read.
inline int open_descriptor_count() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int entries = 0;
    while (const dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++entries;
    ::closedir(dir);
    return entries - 1;
}

// True when the build has LeakSanitizer and it finds memory that nothing
// references any more; false otherwise (a build without it checks nothing
// here, valgrind and the sanitizer builds do).
inline bool leaks_found_so_far() {
#ifdef HARDENING_HAS_LSAN
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

// count bytes of noise from generator.
inline std::vector<uint8_t> random_bytes(std::mt19937 &generator, std::size_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

}  // namespace hardening

#endif  // TESTS_HARDENING_HARDENING_SUPPORT_H
