// Sets the socket layer's process-wide spin cap for one scope and puts back
// the cap that was in force before, so a test or benchmark that changes it
// leaves the next one as it found it.
#ifndef TESTS_SUPPORT_SPIN_CAP_H
#define TESTS_SUPPORT_SPIN_CAP_H

#include "sock.h"

namespace test_support {

class SpinCap {
public:
    explicit SpinCap(int cap_us) : previous_(sock_spin_cap()) { sock_set_spin(cap_us); }
    ~SpinCap() { sock_set_spin(previous_); }
    SpinCap(const SpinCap &) = delete;
    SpinCap &operator=(const SpinCap &) = delete;

private:
    int previous_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_SPIN_CAP_H
