// The tool's raw commands, each run once against one module; the map's
// commands are in map_commands.h.
// They write their results to `out` and hand a failure back as an Outcome
// whose text is the whole failure line (without the program name); the
// command line (register_tool.h) prints it.
#ifndef TOOL_COMMANDS_H
#define TOOL_COMMANDS_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "messages.h"
#include "riltobcp_protocol.h"

namespace regtool {

// The tool's exit statuses, as --help and the README list them.
enum class ExitStatus : int {
    ok = 0,
    failure = 1,  // the module or the system failed (other than a time-out)
    usage = 2,    // what the person gave: command line, map file, name, value, hex, length
    timeout = 3,  // the module did not answer in time
};

struct Outcome {
    ExitStatus status = ExitStatus::ok;
    std::string error;  // the failure line when status is not ok
};

struct ModuleSettings {
    std::string ip_address = "127.0.0.1";
    uint16_t port = RILTOBCP_DEFAULT_PORT;
    float timeout_seconds = SOCK_DEFAULT_TIMEOUT;
};

// Raw blocks: 1..kMaxBlockBytes bytes, never past bus address 0xffffffff.
inline constexpr std::size_t kMaxBlockBytes = 65536;

// read ADDRESS COUNT: a hex dump (hex_bytes.h) on out, or the raw bytes.
Outcome read_block(const ModuleSettings &module, std::string_view address_text, std::string_view count_text, bool raw,
                   std::ostream &out);

// write ADDRESS HEXBYTES
Outcome write_block(const ModuleSettings &module, std::string_view address_text, std::string_view hex_text);

// The checks of read and write alone, without a transaction (for the lines of
// an operations list, all checked before the first runs).
Outcome check_read(const ModuleSettings &module, std::string_view address_text, std::string_view count_text);
Outcome check_write(const ModuleSettings &module, std::string_view address_text, std::string_view hex_text);

// ---- shared by the commands' sources (map_commands.cpp) ----
Outcome usage_error(std::string line);
// "127.0.0.1:4660"
std::string module_text(const ModuleSettings &module);
BusTarget target_of(const ModuleSettings &module);
// A failed transaction as the Outcome of `action`.
Outcome bus_error(const ModuleSettings &module, std::string_view action, const BusFailure &failure,
                  uint32_t block_address, std::size_t block_count);
// Flushes out; a failure when the output could not be written.
Outcome flushed(std::ostream &out, const ModuleSettings &module, std::string_view action);

}  // namespace regtool

#endif
