// The riltobcp-emulator program's command line: what it accepts, how it is
// parsed into emulator options, and the --help text. Adding an option means
// one entry in the table in command_line.cpp (and a field below).
#ifndef EMULATOR_COMMAND_LINE_H
#define EMULATOR_COMMAND_LINE_H

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator.h"
#include "riltobcp_protocol.h"

namespace emu {

inline constexpr uint16_t kDefaultProgramPort = RILTOBCP_DEFAULT_PORT;

// An initial register image, loaded before the emulator announces itself.
struct RegisterImage {
    enum class Format {
        raw,  // the file's bytes, from `address` on
        map,  // a register map file (riltobcp-reg's format): each "= VALUE" at its register
    };
    Format format = Format::raw;
    std::string path;
    uint32_t address = 0;
};

struct CommandLine {
    Options emulator;                   // bind_address 127.0.0.1 and port 4660 unless given
    std::vector<Fault> script;          // faults for the first requests, in order
    std::vector<RegisterImage> images;  // applied in command-line order, later ones over earlier ones
    std::optional<uint16_t> data_port;  // also serve the TCP data port (data_port.h) here
    // The data port's answer (data_port.h); only with data_port.
    std::optional<uint32_t> data_words;                          // 16-bit words after the count
    std::optional<uint32_t> data_count;                          // the count word announced, if not the data words
    std::vector<uint16_t> data_pattern;                          // empty: word i is i mod 65536
    std::optional<std::chrono::milliseconds> data_idle_timeout;  // DataPortOptions::idle_timeout
    std::size_t modules = 1;  // --modules: that many, on consecutive ports (module_set_program.h)
    bool verbose = false;     // one line per datagram on stdout
    bool show_help = false;
};

struct CommandLineResult {
    CommandLine command_line;
    std::string error;  // empty when the command line was understood
};

// Parses the arguments after the program name. Options take their value as
// the next argument or after '=' ("--port 4660", "--port=4660").
CommandLineResult parse_command_line(const std::vector<std::string_view> &arguments);

// Parses one fault of the --fault list: none, drop, delay:MS, duplicate,
// truncate:N, oversize:N (asked bytes follow) or oversize:N:claimed.
// Returns false when the text is none of these.
bool parse_fault(std::string_view text, Fault &fault);

// The --help text, options and their defaults.
std::string usage_text();

}  // namespace emu

#endif
