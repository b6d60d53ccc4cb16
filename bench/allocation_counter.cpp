/*
 * Wraps the malloc family so that a request bumps a per-thread and a process-wide counter before
 * glibc's allocator serves it. Wrappers either count and call a __libc_ function or go through
 * realloc or memalign, so no request counts twice. The counters never reset; callers subtract two
 * readings.
 */
#include "allocation_counter.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_COUNT_ALLOCATIONS 0
#else
#define BENCH_COUNT_ALLOCATIONS 1
#endif

namespace {

// Constant-initialised, so touching them never allocates (the executable's
// own TLS is static).
thread_local uint64_t t_allocations = 0;
std::atomic<uint64_t> g_allocations{0};

// Runs before the allocator is called, so a request that then fails is counted too. Relaxed order
// is enough because the total guards no other data.
inline void count_allocation() {
    ++t_allocations;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace bench {

bool allocation_counting_enabled() { return BENCH_COUNT_ALLOCATIONS != 0; }
uint64_t thread_allocations() { return t_allocations; }
uint64_t process_allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace bench

#if BENCH_COUNT_ALLOCATIONS

// The C library's allocator under its own names, which glibc exports so that
// a replacement can delegate to it.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);

void *malloc(size_t size) {
    count_allocation();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    count_allocation();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size) {
    if (size != 0) count_allocation();  // realloc(p, 0) only frees
    return __libc_realloc(pointer, size);
}

void *reallocarray(void *pointer, size_t count, size_t size) {
    size_t total;
    // On overflow the old block stays untouched and nothing is counted.
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(pointer, total);
}

void *memalign(size_t alignment, size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size) {
    // With 8-byte pointers, 24 passes the first test but fails the second, as 24 & 23 is 16.
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *pointer = memalign(alignment, size);
    // Errors come back as the return value, with *out left unwritten.
    if (pointer == nullptr && size != 0) return ENOMEM;
    *out = pointer;
    return 0;
}

void *valloc(size_t size) { return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }

void *pvalloc(size_t size) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
    return memalign(page, (size + page - 1) / page * page);
}

void free(void *pointer) { __libc_free(pointer); }
}

#endif
