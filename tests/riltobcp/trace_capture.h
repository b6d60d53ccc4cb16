// Runs a piece of code with the trace switch at a given value and returns
// what it wrote to stdout.
#ifndef TESTS_RILTOBCP_TRACE_CAPTURE_H
#define TESTS_RILTOBCP_TRACE_CAPTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "riltobcp.h"

template <typename Body>
std::string traced(int debug, Body body) {
    const int saved = riltobcp_debug;
    riltobcp_debug = debug;
    testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    riltobcp_debug = saved;
    return testing::internal::GetCapturedStdout();
}

#endif
