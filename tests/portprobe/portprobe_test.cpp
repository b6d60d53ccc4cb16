// portprobe's logic against the scripted NEBRA::Sock: one table of what the
// module (or the socket class) does, and what the program then prints and calls.
#include "portprobe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "Sock.h"
#include "scripted_sock.h"

namespace {

using scripted_sock::Operation;
using scripted_sock::Script;
using scripted_sock::Step;
using scripted_sock::Throw;
using Steps = std::vector<Step>;

// ---- script building ----

Steps operator+(Steps first, const Steps &second) {
    // `first` is a copy, so named sequences such as answers_500_words stay unchanged however a
    // case combines them.
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

Steps repeat(const Step &step, int times) { return Steps(static_cast<std::size_t>(times), step); }

// A timeout is an ordinary return value, not an exception, so the code under test has to compare
// for it and retry.
Step timeout(Operation operation) { return {.operation = operation, .result = NEBRA::Sock::Timeout}; }
Step connected() { return {.operation = Operation::connect, .result = 0}; }
Step sent(int result = 8) { return {.operation = Operation::sendAll, .result = result}; }

// The count word as the module sends it: big-endian.
Step count_of(uint32_t words, int result = 4) {
    // The shifts put the highest byte first whatever the host's byte order: 500 is 0x000001F4,
    // stored as 00 00 01 F4. `result` is separate from the bytes, so a case can deliver a whole
    // count and still report -1 or 2 for it.
    return {.operation = Operation::recvAll,
            .result = result,
            .fill = {static_cast<uint8_t>(words >> 24), static_cast<uint8_t>(words >> 16),
                     static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)}};
}

// Data stage: fills all the bytes asked for, then answers `result`.
Step data(int result) { return {.operation = Operation::recvAll, .result = result, .fill_to_len = true}; }

Step throwing(Operation operation, Throw kind, std::string message = "") {
    return {.operation = operation, .throws = kind, .message = std::move(message)};
}

// Must stay above `cases`: objects in one source file are initialised in order of definition, and
// the table copies this one while it is built.
const Steps answers_500_words = {connected(), sent(), count_of(500), data(1000)};

// ---- expected output ----

std::string line(const std::string &text) { return text + "\n"; }
std::string lines(const std::string &text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += line(text);
    return all;
}

const std::string connect_timeout = "Sock connect timeout. retry...";
const std::string send_timeout = "Sock sendAll timeout. retry...";
// Differs from data_timeout only in the capital T. That letter tells the two receive stages apart
// in the output, so it must be kept.
const std::string count_timeout = "Sock recvAll Timeout. retry...";
const std::string data_timeout = "Sock recvAll timeout. retry...";
const std::string bounded = "Count is larger than the receive buffer (504 short words). read limited to 1008 bytes";

std::string written(int result) {
    return line("Lenght of written data  = 8    Length of Actual written data = " + std::to_string(result));
}
// Takes text, so that counts above the range of int, such as 4294967295, can be written out as the
// program prints them.
std::string count_line(const std::string &count) { return line("actual length of data in short word = " + count); }
std::string read_line(int result) { return line("Actual length of read data in byte = " + std::to_string(result)); }
std::string fatal(const std::string &text) { return line("Sock Fatal Error : " + text); }

// ---- expected calls ----

using Calls = std::vector<std::string>;
// These texts must equal what the scripted Sock members build from their arguments, character for
// character. The address and port stay the same in the case with other command-line arguments.
const std::string CONNECT = "connect(192.168.0.16, 23)";
const std::string SEND = "sendAll(8: a3 00 00 00 00 00 00 28)";  // read_len: length 163 LE, cmd 0x28 at [7]
// `len` counts bytes: 4 for the count word, then two for each short word, so recv(1000) goes with
// a count of 500.
std::string recv(int len) { return "recvAll(" + std::to_string(len) + ")"; }
Calls operator+(Calls first, const Calls &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}
Calls times(const std::string &call, int count) { return Calls(static_cast<std::size_t>(count), call); }

const Calls calls_for_500_words = {CONNECT, SEND, recv(4), recv(1000)};
const std::string report_for_500_words = written(8) + count_line("500") + read_line(1000);

// One run: the script to play, the exact text on each of the two streams, and the exact sequence
// of calls. Steps left over in a script are not noted as a problem, but the missing calls then
// make expected_calls differ.
struct Case {
    const char *name;
    Script script;
    std::string expected_out;
    std::string expected_err;
    Calls expected_calls;
    std::vector<std::string> arguments = {"portprobe"};
};

// Each stage allows ten attempts, and a retry line follows each timeout. Nine count timeouts plus
// the tenth attempt that succeeds give nine retry lines and ten recv(4) calls. After ten timeouts
// the run still goes on: connect to the request, send with -2 printed, count with 0 taken. The
// count cases surround the limit: 504 asks for 1008 bytes, 505 would be 1010 and is bounded.
// 0x80000000 doubled is 2^32, which is 0 in 32 bits, so a check made on the doubled value would
// miss it.
const Case cases[] = {
    {"AnswersAtOnce500Words", {.steps = answers_500_words}, report_for_500_words, "", calls_for_500_words},
    {"ArgumentsAreIgnored",
     {.steps = answers_500_words},
     report_for_500_words,
     "",
     calls_for_500_words,
     {"portprobe", "--help", "-v", "10.0.0.1", "99"}},

    // Connect stage
    {"TenConnectTimeoutsThenRequestOnTheSameObject",
     {.steps = repeat(timeout(Operation::connect), 10) + Steps{sent(), count_of(500), data(1000)}},
     lines(connect_timeout, 10) + report_for_500_words,
     "",
     times(CONNECT, 10) + Calls{SEND, recv(4), recv(1000)}},
    {"ThreeConnectTimeoutsThenConnected",
     {.steps = repeat(timeout(Operation::connect), 3) + answers_500_words},
     lines(connect_timeout, 3) + report_for_500_words,
     "",
     times(CONNECT, 3) + calls_for_500_words},
    {"ConnectFailureResultIsNeitherRetriedNorPrinted",
     {.steps = Steps{{.operation = Operation::connect, .result = -1}, sent(), count_of(500), data(1000)}},
     report_for_500_words,
     "",
     calls_for_500_words},

    // Request stage
    {"TenSendTimeoutsReportMinus2",
     {.steps = Steps{connected()} + repeat(timeout(Operation::sendAll), 10) + Steps{count_of(500), data(1000)}},
     lines(send_timeout, 10) + written(-2) + count_line("500") + read_line(1000),
     "",
     Calls{CONNECT} + times(SEND, 10) + Calls{recv(4), recv(1000)}},
    {"NineSendTimeoutsThenTheTenthAttemptSends",
     {.steps = Steps{connected()} + repeat(timeout(Operation::sendAll), 9) + Steps{sent(), count_of(500), data(1000)}},
     lines(send_timeout, 9) + report_for_500_words,
     "",
     Calls{CONNECT} + times(SEND, 10) + Calls{recv(4), recv(1000)}},
    {"SendResultIsPrintedAsItIs",
     {.steps = {connected(), sent(-1), count_of(500), data(1000)}},
     written(-1) + count_line("500") + read_line(1000),
     "",
     calls_for_500_words},

    // Count stage
    {"TenCountTimeoutsTakeCountZero",
     {.steps = Steps{connected(), sent()} + repeat(timeout(Operation::recvAll), 10) + Steps{data(0)}},
     written(8) + lines(count_timeout, 10) + count_line("0") + read_line(0),
     "",
     Calls{CONNECT, SEND} + times(recv(4), 10) + Calls{recv(0)}},
    {"NineCountTimeoutsThenTheCount",
     {.steps = Steps{connected(), sent()} + repeat(timeout(Operation::recvAll), 9) + Steps{count_of(500), data(1000)}},
     written(8) + lines(count_timeout, 9) + count_line("500") + read_line(1000),
     "",
     Calls{CONNECT, SEND} + times(recv(4), 10) + Calls{recv(1000)}},
    {"CountFailureResultIgnoresTheBytesAndTakesZero",
     {.steps = {connected(), sent(), count_of(500, -1), data(0)}},
     written(8) + count_line("0") + read_line(0),
     "",
     {CONNECT, SEND, recv(4), recv(0)}},
    {"ShortCountTakesZero",
     {.steps = {connected(), sent(), count_of(0x01F401F4, 2), data(0)}},
     written(8) + count_line("0") + read_line(0),
     "",
     {CONNECT, SEND, recv(4), recv(0)}},

    // Data stage and the size of the count
    {"TenDataTimeoutsReportMinus2",
     {.steps = Steps{connected(), sent(), count_of(500)} + repeat(timeout(Operation::recvAll), 10)},
     written(8) + count_line("500") + lines(data_timeout, 10) + read_line(-2),
     "",
     Calls{CONNECT, SEND, recv(4)} + times(recv(1000), 10)},
    {"CountZeroAsksForZeroBytesAndPrintsWhatComesBack",
     {.steps = {connected(), sent(), count_of(0), data(-1)}},
     written(8) + count_line("0") + read_line(-1),
     "",
     {CONNECT, SEND, recv(4), recv(0)}},
    {"Count504FillsTheBufferExactly",
     {.steps = {connected(), sent(), count_of(504), data(1008)}},
     written(8) + count_line("504") + read_line(1008),
     "",
     {CONNECT, SEND, recv(4), recv(1008)}},
    {"Count505IsBoundedToTheBuffer",
     {.steps = {connected(), sent(), count_of(505), data(1008)}},
     written(8) + count_line("505") + line(bounded) + read_line(1008),
     "",
     {CONNECT, SEND, recv(4), recv(1008)}},
    {"CountAllOnesIsBoundedToTheBuffer",
     {.steps = {connected(), sent(), count_of(0xFFFFFFFF), data(1008)}},
     written(8) + count_line("4294967295") + line(bounded) + read_line(1008),
     "",
     {CONNECT, SEND, recv(4), recv(1008)}},
    {"CountWhoseDoublingWrapsTo32BitZeroIsBounded",
     {.steps = {connected(), sent(), count_of(0x80000000), data(1008)}},
     written(8) + count_line("2147483648") + line(bounded) + read_line(1008),
     "",
     {CONNECT, SEND, recv(4), recv(1008)}},

    // Exceptions: the remaining stages are left out, earlier lines stay
    {"SockExceptionInConnect",
     {.steps = {throwing(Operation::connect, Throw::sock_exception, "connect refused")}},
     "",
     fatal("connect refused"),
     {CONNECT}},
    {"SockExceptionInSend",
     {.steps = {connected(), throwing(Operation::sendAll, Throw::sock_exception, "sendAll before connect")}},
     "",
     fatal("sendAll before connect"),
     {CONNECT, SEND}},
    {"SockExceptionInCountAfterTimeouts",
     {.steps = Steps{connected(), sent()} + repeat(timeout(Operation::recvAll), 4) +
               Steps{throwing(Operation::recvAll, Throw::sock_exception, "peer closed")}},
     written(8) + lines(count_timeout, 4),
     fatal("peer closed"),
     Calls{CONNECT, SEND} + times(recv(4), 5)},
    {"SockExceptionInData",
     {.steps = {connected(), sent(), count_of(500), throwing(Operation::recvAll, Throw::sock_exception, "closed")}},
     written(8) + count_line("500"),
     fatal("closed"),
     {CONNECT, SEND, recv(4), recv(1000)}},
    {"OtherExceptionInDataIsUnknown",
     {.steps = {connected(), sent(), count_of(500), throwing(Operation::recvAll, Throw::other, "not shown")}},
     written(8) + count_line("500"),
     fatal("Unknown"),
     {CONNECT, SEND, recv(4), recv(1000)}},
    {"ConstructorSockException",
     {.constructor_throws = Throw::sock_exception, .constructor_message = "cannot create a TCP socket"},
     "",
     fatal("cannot create a TCP socket"),
     {}},
    {"AllocationFailureIsUnknown", {.constructor_throws = Throw::bad_alloc}, "", fatal("Unknown"), {}},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Notes where the stream was flushed, so a test can tell that every line
// went out on its own as soon as it was complete.
class FlushRecorder : public std::stringbuf {
public:
    // Length of the text at each flush. After three characters such as "ab" and a newline, a flush
    // stores 3, the same number that expect_each_line_flushed computes for that line end.
    std::vector<std::size_t> flushed_at;

protected:
    // std::flush and std::endl on the stream end up here. Returning 0 reports success; -1 would
    // make the stream set badbit and drop later output.
    int sync() override {
        flushed_at.push_back(str().size());
        return 0;
    }
};

// Every line end must be a flush point, and nothing may stay unflushed.
void expect_each_line_flushed(const FlushRecorder &stream) {
    const std::string text = stream.str();
    std::vector<std::size_t> line_ends;
    // The position after the newline is stored, not the newline's own index, because that is the
    // text length when the line is complete.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') line_ends.push_back(i + 1);
    // Extra flushes in the middle of a line are accepted; only a line end without one fails.
    for (std::size_t end : line_ends) {
        EXPECT_THAT(stream.flushed_at, testing::Contains(end)) << "line ending at " << end << " not flushed";
    }
    // back() on an empty string is undefined, and an empty stream is a valid result, as in runs
    // with no error.
    if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n') << "last line has no newline";
    }
}

class PortprobeRun : public testing::TestWithParam<Case> {};

TEST_P(PortprobeRun, PrintsAndCallsAsScripted) {
    const Case &c = GetParam();
    // Must come before portprobe_main: the scripted constructor already reads the script, and
    // load() also clears what the case before recorded.
    scripted_sock::load(c.script);
    FlushRecorder out_buffer, err_buffer;
    std::ostream out(&out_buffer), err(&err_buffer);
    // argv holds pointers into `arguments`, a local copy that gives the non-const characters argv
    // needs. The copy must not grow or go away before portprobe_main returns.
    std::vector<char *> argv;
    std::vector<std::string> arguments = c.arguments;
    for (std::string &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const int status = portprobe_main(static_cast<int>(arguments.size()), argv.data(), out, err);

    // 0 is expected for fatal cases too, as the failure is told by the text on the error stream.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out_buffer.str(), c.expected_out);
    EXPECT_EQ(err_buffer.str(), c.expected_err);
    const scripted_sock::Recording &recording = scripted_sock::recording();
    EXPECT_EQ(recording.calls, c.expected_calls);
    EXPECT_THAT(recording.problems, testing::IsEmpty());
    // A constructor that throws does so before it is counted, so 0 is expected then and
    // `one_object` keeps its initial true.
    const bool constructed = c.script.constructor_throws == Throw::nothing;
    EXPECT_EQ(recording.constructed, constructed ? 1 : 0);
    EXPECT_EQ(recording.destroyed, 0) << "the socket object lives until the process ends";
    EXPECT_TRUE(recording.one_object) << "every call goes to the one socket object";
    expect_each_line_flushed(out_buffer);
    expect_each_line_flushed(err_buffer);
}

// GoogleTest allows only letters, digits and underscores in these names and requires them to be
// unique, so each new case needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Cases, PortprobeRun, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
