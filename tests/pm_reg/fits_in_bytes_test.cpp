// fits_in_bytes against the platform's real strtoull: every base, sign,
// blanks, trailing text, the widths at their edges, and errno after each call.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <tuple>

#include "pm_reg.h"
#include "support/case_name.h"

namespace {

using test_support::PrintTo;

struct WidthCase {
    const char *name;
    const char *text;  // NULL: the text must not be read at all
    unsigned int len;
    int expected_result;
    int expected_errno;
};

constexpr int kFits = 0;
constexpr int kRefused = -1;

const WidthCase kWidthCases[] = {
    // len 0: the width maximum is 0
    {"0 fits len 0", "0", 0, kFits, 0},
    {"00 fits len 0", "00", 0, kFits, 0},
    {"0x0 fits len 0", "0x0", 0, kFits, 0},
    {"-0 fits len 0", "-0", 0, kFits, 0},
    {"1 is above len 0", "1", 0, kRefused, ERANGE},
    {"empty text is 0 and fits len 0", "", 0, kFits, 0},
    {"abc holds no number: 0, fits len 0", "abc", 0, kFits, 0},

    // len 1: 255, in every base
    {"255", "255", 1, kFits, 0},
    {"0xff", "0xff", 1, kFits, 0},
    {"0XFF", "0XFF", 1, kFits, 0},
    {"0377 octal", "0377", 1, kFits, 0},
    {"256", "256", 1, kRefused, ERANGE},
    {"0x100", "0x100", 1, kRefused, ERANGE},
    {"0400 octal", "0400", 1, kRefused, ERANGE},
    {"010 is octal 8", "010", 1, kFits, 0},
    {"0400 would fit len 2 as octal 256", "0400", 2, kFits, 0},
    {"08 stops at the 8: 0", "08", 0, kFits, 0},
    {"09 stops at the 9: 0", "09", 0, kFits, 0},
    {"12abc: trailing text ignored", "12abc", 1, kFits, 0},
    {"256abc: trailing text ignored, 256 too big", "256abc", 1, kRefused, ERANGE},
    {"0x alone is 0", "0x", 0, kFits, 0},
    {"0xg: the 0 before a non-hex x is 0", "0xg", 0, kFits, 0},
    {"+255", "+255", 1, kFits, 0},
    {"leading blanks", "   255", 1, kFits, 0},
    {"leading tab and newline", "\t\n 255", 1, kFits, 0},
    {"blanks after the sign are not a number: 0", "+ 255", 0, kFits, 0},
    {"-1 wraps to the 64-bit maximum", "-1", 1, kRefused, ERANGE},
    {"-255 wraps to a huge number", "-255", 1, kRefused, ERANGE},
    {"-18446744073709551615 wraps to 1", "-18446744073709551615", 1, kFits, 0},

    // len 2
    {"65535", "65535", 2, kFits, 0},
    {"65536", "65536", 2, kRefused, ERANGE},

    // len 4
    {"4294967295", "4294967295", 4, kFits, 0},
    {"0xffffffff", "0xffffffff", 4, kFits, 0},
    {"037777777777 octal", "037777777777", 4, kFits, 0},
    {"4294967296", "4294967296", 4, kRefused, ERANGE},
    {"0x100000000", "0x100000000", 4, kRefused, ERANGE},
    {"040000000000 octal", "040000000000", 4, kRefused, ERANGE},
    {"-1 at len 4", "-1", 4, kRefused, ERANGE},

    // len 7: the last width whose maximum is built without wrapping
    {"0xffffffffffffff", "0xffffffffffffff", 7, kFits, 0},
    {"0x100000000000000", "0x100000000000000", 7, kRefused, ERANGE},
    {"-1 at len 7", "-1", 7, kRefused, ERANGE},

    // len 8: every 64-bit value fits; beyond that the conversion refuses
    {"18446744073709551615", "18446744073709551615", 8, kFits, 0},
    {"sixteen f", "0xffffffffffffffff", 8, kFits, 0},
    {"sixteen F", "0XFFFFFFFFFFFFFFFF", 8, kFits, 0},
    {"64-bit maximum in octal", "01777777777777777777777", 8, kFits, 0},
    {"-1 is the 64-bit maximum", "-1", 8, kFits, 0},
    {"0 at len 8", "0", 8, kFits, 0},
    {"18446744073709551616: ERANGE from the conversion", "18446744073709551616", 8, kRefused, ERANGE},
    {"0x10000000000000000: ERANGE from the conversion", "0x10000000000000000", 8, kRefused, ERANGE},
    {"02000000000000000000000 octal: ERANGE", "02000000000000000000000", 8, kRefused, ERANGE},
    {"-18446744073709551616: ERANGE from the conversion", "-18446744073709551616", 8, kRefused, ERANGE},
    {"a huge number with trailing text", "99999999999999999999999xyz", 8, kRefused, ERANGE},

    // above 8 bytes: refused before the text is looked at
    {"0 at len 9", "0", 9, kRefused, ERANGE},
    {"empty text at len 9", "", 9, kRefused, ERANGE},
    {"len 9 does not read the text", nullptr, 9, kRefused, ERANGE},
    {"len 64 does not read the text", nullptr, 64, kRefused, ERANGE},
    {"len UINT_MAX does not read the text", nullptr, UINT_MAX, kRefused, ERANGE},
};

// errno values the call must overwrite, whatever its outcome.
const int kErrnoBefore[] = {0, EINTR, ERANGE, EINVAL};

// Every case under every errno value it must overwrite.
class FitsInBytesCases : public testing::TestWithParam<std::tuple<WidthCase, int>> {};

TEST_P(FitsInBytesCases, AnswersAndSetsErrno) {
    const auto &[c, before] = GetParam();
    errno = before;
    const int result = fits_in_bytes(c.text, c.len);
    const int after = errno;  // before anything else can touch it
    EXPECT_EQ(result, c.expected_result);
    EXPECT_EQ(after, c.expected_errno) << std::strerror(after);
}

INSTANTIATE_TEST_SUITE_P(Cases, FitsInBytesCases,
                         testing::Combine(testing::ValuesIn(kWidthCases), testing::ValuesIn(kErrnoBefore)),
                         [](const testing::TestParamInfo<FitsInBytesCases::ParamType> &info) {
                             return test_support::case_name(std::get<0>(info.param).name) + "_errno_before_" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
