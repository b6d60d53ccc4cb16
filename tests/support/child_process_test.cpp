// run_program, on /bin/sh: both streams apart, the exit status, a signal, a
// program that cannot start, and more output than a pipe holds.
#include "support/child_process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <system_error>

namespace {

TEST(RunProgram, KeepsTheStreamsApartAndReportsTheExitStatus) {
    const auto run = test_support::run_program("/bin/sh", {"-c", "echo out; echo err >&2; echo more; exit 3", "x"});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(run.out, "out\nmore\n");
    EXPECT_EQ(run.err, "err\n");
}

TEST(RunProgram, ReportsTheSignalThatEndedIt) {
    const auto run = test_support::run_program("/bin/sh", {"-c", "kill -TERM $$"});
    EXPECT_FALSE(run.exited);
    EXPECT_EQ(run.signal, SIGTERM);
}

TEST(RunProgram, ReadsMoreThanAPipeHoldsOnBothStreams) {
    // 200 KB on each stream, written alternately: a runner that drained one
    // stream at a time would dead-lock here.
    const auto run = test_support::run_program(
        "/bin/sh", {"-c",
                    "i=0; while [ $i -lt 200 ]; do head -c 1000 /dev/zero; head -c 1000 /dev/zero >&2; "
                    "i=$((i+1)); done"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out.size(), 200000u);
    EXPECT_EQ(run.err.size(), 200000u);
}

TEST(RunProgram, ThrowsWhenTheProgramCannotStart) {
    EXPECT_THROW(test_support::run_program("/nonexistent/program"), std::system_error);
}

}  // namespace
