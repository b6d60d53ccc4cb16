// The riltobcp-emulator program's command line: what it accepts, how it is
// parsed into emulator options, and the --help text. Adding an option means
// one entry in the table in command_line.cpp (and a field below).
#ifndef EMULATOR_COMMAND_LINE_H
#define EMULATOR_COMMAND_LINE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator.h"

namespace emu {

inline constexpr uint16_t kDefaultProgramPort = 4660;

struct CommandLine {
    Options emulator;             // bind_address 127.0.0.1 and port 4660 unless given
    std::vector<Fault> script;    // faults for the first requests, in order
    std::optional<uint16_t> data_port;  // also serve the TCP data port (data_port.h) here
    bool verbose = false;         // one line per datagram on stdout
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
