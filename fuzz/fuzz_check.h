// FUZZ_CHECK: a property every input must keep. A broken one prints the
// condition and its place and aborts, so libFuzzer saves the input as a crash
// (sanitizer findings end the run the same way).
#ifndef FUZZ_FUZZ_CHECK_H
#define FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

namespace fuzz_support {

[[noreturn]] inline void property_broken(const char *condition, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
    std::abort();
}

}  // namespace fuzz_support

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : fuzz_support::property_broken(#condition, __FILE__, __LINE__))

#endif  // FUZZ_FUZZ_CHECK_H
