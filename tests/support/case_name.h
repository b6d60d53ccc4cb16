// Names the cases of a parameterised test after their `name` field, so each
// case is a ctest entry of its own and a failure says which one it was:
//
//   INSTANTIATE_TEST_SUITE_P(Cases, Fixture, testing::ValuesIn(kCases), test_support::CaseName());
//
// and prints a case as its name too (`using test_support::PrintTo;` in the
// namespace of the case struct): GoogleTest would otherwise dump the struct's
// bytes, padding included, which valgrind rightly reports as uninitialised.
//
// GoogleTest takes only letters, digits and '_' in a name: a sign before a
// digit becomes "minus_" or "plus_" (so "-1" and "1" stay apart), every other
// character '_', and runs of them one '_'.
#ifndef TESTS_SUPPORT_CASE_NAME_H
#define TESTS_SUPPORT_CASE_NAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace test_support {

inline std::string case_name(std::string_view text) {
    const auto is_alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    const auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool sign = (c == '-' || c == '+') && (i == 0 || !is_alnum(text[i - 1])) && i + 1 < text.size() &&
                          is_digit(text[i + 1]);
        if (sign) {
            if (!name.empty() && name.back() != '_') name += '_';
            name += c == '-' ? "minus_" : "plus_";
        } else if (is_alnum(c)) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name.empty() ? "unnamed" : name;
}

struct CaseName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case> &info) const {
        return case_name(info.param.name);
    }
};

template <class Case>
requires requires(const Case &c) { std::string_view(c.name); }
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

}  // namespace test_support

#endif  // TESTS_SUPPORT_CASE_NAME_H
