// Stand-ins for a register table entry's dec, enc and verify: the utilities
// read an entry's name, address and length only, so any call fails the test.
#ifndef TESTS_PM_REG_TOOL_FUNCTIONS_MUST_NOT_RUN_H
#define TESTS_PM_REG_TOOL_FUNCTIONS_MUST_NOT_RUN_H

#include <gtest/gtest.h>

#include "pm_reg.h"

inline int dec_must_not_run(unsigned char *, int) {
    ADD_FAILURE() << "dec called";
    return 0;
}
inline int enc_must_not_run(unsigned char *, int, char **, int) {
    ADD_FAILURE() << "enc called";
    return 0;
}
inline int verify_must_not_run(unsigned char *, unsigned char *, register_info *) {
    ADD_FAILURE() << "verify called";
    return 0;
}

#endif
