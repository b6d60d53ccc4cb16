// emu::LogOutput: lines to a descriptor (the program's stdout) that never
// block the caller and never kill it.
//
// A line goes out only when the descriptor has room for it now; otherwise it
// is dropped and counted, so a reader that falls behind (or a full pipe that
// nobody reads) loses lines instead of stalling the server. When the reader
// has gone (EPIPE) or the descriptor fails, logging stops for good and later
// lines count as dropped. The process must ignore SIGPIPE for writes to a
// pipe without reader to fail with EPIPE instead of killing it.
//
// Threads: write_line and the counters may be called from any thread.
#ifndef EMULATOR_LOG_OUTPUT_H
#define EMULATOR_LOG_OUTPUT_H

#include <cstdint>
#include <mutex>
#include <string_view>

namespace emu {

class LogOutput {
public:
    // Writes to fd, which stays the caller's (never closed here).
    explicit LogOutput(int fd);

    // Writes the line (which should end in '\n') whole, or not at all.
    // Returns whether it went out.
    bool write_line(std::string_view line);

    uint64_t written() const;
    uint64_t dropped() const;
    // True once the output failed (e.g. its reader went away): nothing more is written.
    bool stopped() const;

private:
    bool has_room() const;

    int fd_;
    bool is_socket_ = false;
    mutable std::mutex mutex_;
    uint64_t written_ = 0;
    uint64_t dropped_ = 0;
    bool stopped_ = false;
};

}  // namespace emu

#endif
