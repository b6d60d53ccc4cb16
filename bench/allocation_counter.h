// Counts heap allocations made by the program, by replacing malloc and its
// relatives (operator new ends in malloc too) with versions that count and
// then hand over to the C library's own allocator.
//
// Only a program that links allocation_counter.cpp counts. Under
// AddressSanitizer or ThreadSanitizer, which bring their own allocator, the
// replacement is left out and allocation_counting_enabled() is false.
#ifndef BENCH_ALLOCATION_COUNTER_H
#define BENCH_ALLOCATION_COUNTER_H

#include <cstdint>

namespace bench {

bool allocation_counting_enabled();

// Allocations made so far by the calling thread.
uint64_t thread_allocations();

// Allocations made so far by every thread of the process.
uint64_t process_allocations();

}  // namespace bench

#endif
