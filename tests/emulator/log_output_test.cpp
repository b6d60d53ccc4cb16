// emu::LogOutput on a pipe: a line goes out whole or is dropped and counted,
// and a reader that has gone ends the logging without a signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "log_output.h"
#include "unique_fd.h"

namespace {

const std::string kLine = "read id 1 address 0x00000010 length 4 from 127.0.0.1:40522\n";

class LogOutputOnAPipe : public testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        reader_.reset(ends[0]);
        writer_.reset(ends[1]);
        ASSERT_GT(::fcntl(reader_.get(), F_SETFL, O_NONBLOCK), -1);
    }

    // Everything waiting in the pipe.
    std::string drain() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(reader_.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        return text;
    }

    emu::UniqueFd reader_;
    emu::UniqueFd writer_;
};

TEST_F(LogOutputOnAPipe, AFullPipeDropsWholeLinesAndCountsThemWithoutBlocking) {
    emu::LogOutput log(writer_.get());
    // Far more than a pipe holds; a blocking write would hang this test.
    constexpr int kLines = 20000;
    for (int i = 0; i < kLines; ++i) log.write_line(kLine);
    EXPECT_GT(log.written(), 0u);
    EXPECT_GT(log.dropped(), 0u);
    EXPECT_EQ(log.written() + log.dropped(), static_cast<uint64_t>(kLines));
    EXPECT_FALSE(log.stopped());

    const std::string text = drain();
    EXPECT_EQ(text.size(), log.written() * kLine.size());  // only whole lines went out
    EXPECT_TRUE(log.write_line(kLine));                    // room again: logging goes on
}

TEST_F(LogOutputOnAPipe, AReaderThatHasGoneStopsTheLoggingNotTheProcess) {
    // SIGPIPE ignored, as the program does; without that the write would kill the test.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);

    emu::LogOutput log(writer_.get());
    EXPECT_TRUE(log.write_line(kLine));
    reader_.reset();
    EXPECT_FALSE(log.write_line(kLine));
    EXPECT_TRUE(log.stopped());
    EXPECT_FALSE(log.write_line(kLine));
    EXPECT_EQ(log.written(), 1u);
    EXPECT_EQ(log.dropped(), 2u);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
