// fits_in_bytes with a scripted conversion (link seam): this executable's
// strtoull replaces the C library's, so the test sees how the conversion is
// called and can make it report what glibc never reports for base 0 (EINVAL),
// or leave an errno value that the check must not look at.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "pm_reg.h"
#include "support/case_name.h"

namespace {

using test_support::PrintTo;

// One shared record carries both directions: a test sets value and errno_to_leave before turning
// active on, and the replaced strtoull writes the remaining fields for the test to inspect.
struct ScriptedConversion {
    bool active = false;
    unsigned long long value = 0;
    int errno_to_leave = 0;
    // what the last scripted call received
    int calls = 0;
    const char *text = nullptr;
    char **end_pointer = nullptr;
    // Starts at -1 so that a recorded 0 can only come from a scripted call.
    int base = -1;
};

ScriptedConversion script;

using strtoull_fn = unsigned long long (*)(const char *, char **, int);

}  // namespace

// While no script is active, everything (gtest included) gets the real one.
extern "C" unsigned long long strtoull(const char *text, char **end_pointer, int base) noexcept {
    if (!script.active) {
        // RTLD_NEXT finds the definition that follows this one in the search order, the C
        // library's; a plain call by name would recurse into this function. The static keeps the
        // lookup to one.
        static const auto real = reinterpret_cast<strtoull_fn>(dlsym(RTLD_NEXT, "strtoull"));
        return real(text, end_pointer, base);
    }
    ++script.calls;
    script.text = text;
    script.end_pointer = end_pointer;
    script.base = base;
    // Written on each scripted call, so a script with 0 also clears whatever errno held before.
    errno = script.errno_to_leave;
    return script.value;
}

namespace {

struct ConversionCase {
    const char *name;
    unsigned int len;
    unsigned long long value;
    int errno_left_by_conversion;
    int expected_result;
    int expected_errno;
};

// One byte holds up to 255 and two bytes up to 65535, so each width is tried at its maximum and
// one above. With EDOM left behind, 255 succeeds and EDOM stays, while 256 is refused and ERANGE
// replaces it.
const ConversionCase kConversionCases[] = {
    {"EINVAL from the conversion is passed on", 8, 0, EINVAL, -1, EINVAL},
    {"EINVAL wins even for a value that would fit", 1, 5, EINVAL, -1, EINVAL},
    {"ERANGE from the conversion is passed on", 8, ULLONG_MAX, ERANGE, -1, ERANGE},
    {"ERANGE from the conversion with a small value", 1, 1, ERANGE, -1, ERANGE},
    {"another errno is not examined: the value decides (fits)", 1, 255, EDOM, 0, EDOM},
    {"another errno is not examined: the value decides (too big)", 1, 256, EDOM, -1, ERANGE},
    {"no errno, value fits", 2, 65535, 0, 0, 0},
    {"no errno, value too big", 2, 65536, 0, -1, ERANGE},
};

class FitsInBytesConversion : public testing::Test {
protected:
    void SetUp() override { script = ScriptedConversion{}; }
    // Runs after a failed assertion too, so gtest's own conversions between tests reach the real
    // function.
    void TearDown() override { script.active = false; }
};

TEST_F(FitsInBytesConversion, ConvertsOnceInBaseZeroWithoutAnEndPointer) {
    const char text[] = "1234";
    script.active = true;
    script.value = 7;
    EXPECT_EQ(fits_in_bytes(text, 1), 0);
    // Switched off before the checks, because a conversion made by gtest itself would otherwise
    // overwrite the recorded call.
    script.active = false;
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(script.text, text);
    EXPECT_EQ(script.end_pointer, nullptr);
    EXPECT_EQ(script.base, 0);
}

TEST_F(FitsInBytesConversion, DoesNotConvertAboveEightBytes) {
    script.active = true;
    // Nine bytes is the first width above eight; the count staying at 0 shows that the refusal
    // comes without any conversion.
    EXPECT_EQ(fits_in_bytes("1", 9), -1);
    script.active = false;
    EXPECT_EQ(script.calls, 0);
}

class FitsInBytesConversionCases : public FitsInBytesConversion, public testing::WithParamInterface<ConversionCase> {};

TEST_P(FitsInBytesConversionCases, MapsWhatTheConversionReports) {
    const ConversionCase &c = GetParam();
    script = ScriptedConversion{};
    script.value = c.value;
    script.errno_to_leave = c.errno_left_by_conversion;
    // No row expects EINTR, so an errno left over from before the call cannot pass for a result.
    errno = EINTR;
    script.active = true;
    const int result = fits_in_bytes("ignored", c.len);
    // Copied at once, since the checks below may change errno themselves.
    const int after = errno;
    script.active = false;
    EXPECT_EQ(result, c.expected_result);
    EXPECT_EQ(after, c.expected_errno) << std::strerror(after);
    EXPECT_EQ(script.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, FitsInBytesConversionCases, testing::ValuesIn(kConversionCases),
                         test_support::CaseName());

}  // namespace
