// Which receive the end-to-end table runs on. The table is built twice from the
// same sources: e2e_test with the socket layer's spinning receive at its
// default cap, e2e_test_spin_off (E2E_SPIN_OFF) with spinning off. Both must
// pass unchanged: results, time-outs and stale-reply rules do not depend on it.
#include <gtest/gtest.h>

#include "sock.h"

namespace {

#ifdef E2E_SPIN_OFF
constexpr int kSpinCapUs = 0;
#else
constexpr int kSpinCapUs = SOCK_DEFAULT_SPIN_CAP_US;
#endif

class SpinModeEnvironment : public testing::Environment {
public:
    void SetUp() override { sock_set_spin(kSpinCapUs); }
};

[[maybe_unused]] testing::Environment *const spin_mode = testing::AddGlobalTestEnvironment(new SpinModeEnvironment);

TEST(SpinMode, IsInForceForTheWholeTable) { EXPECT_EQ(sock_spin_cap(), kSpinCapUs); }

}  // namespace
