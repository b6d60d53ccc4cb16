// Every text riltobcp-reg shows a person, made in one place so the wording
// stays consistent. (CLI11 words its own parse errors; error_line frames them
// like the rest.) Map-file reasons are shared with riltobcp-emulator --map.
//
// A failure is one line on stderr: "riltobcp-reg: " and then what failed,
// where, and what happened, e.g.
//   riltobcp-reg: regs.map:7: size 300 out of range 1..255
//   riltobcp-reg: 127.0.0.1:4660: get threshold (2 bytes at 0x00000010): time-out after 0.2 s
//   riltobcp-reg: 127.0.0.1:4661: read of 4 bytes at 0x00000010: socket error (status -1): Connection refused
#ifndef TOOL_MESSAGES_H
#define TOOL_MESSAGES_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus_connection.h"
#include "hex_bytes.h"
#include "register_map.h"
#include "register_value.h"

namespace regtool::text {

inline constexpr const char *kProgram = "riltobcp-reg";

// "riltobcp-reg: <message>\n"
std::string error_line(std::string_view message);
// A command-line parse error from CLI11, with a pointer to --help.
std::string usage_problem(std::string_view parser_message);

// ---- the command line ----
std::string bad_module_address(std::string_view text);
std::string bad_timeout(std::string_view text);
std::string bad_spin_cap(std::string_view text, int max);
std::string map_needed(std::string_view command);

// ---- register map files ----
std::string map_unreadable(std::string_view path, std::string_view reason);
std::string map_line_problem(std::string_view file, int line, std::string_view reason);
std::string map_field_count(std::size_t found);
std::string map_bad_address(std::string_view text);
std::string map_size_not_a_number(std::string_view text);
std::string map_size_out_of_range(std::string_view text);
std::string map_bad_access(std::string_view text);
std::string map_register_past_end(uint32_t address, int size);
std::string map_duplicate_name(std::string_view name, int first_line);
std::string map_value_missing();
std::string map_bad_initial_value(std::string_view reason);

// ---- values and hex bytes ----
std::string value_problem(const EncodedValue &value, std::string_view text, int size);
std::string hex_problem(const HexBytes &hex, std::string_view text);

// ---- what the tool was doing, as the start of a failure line ----
// "127.0.0.1:4660"
std::string module(std::string_view ip_address, unsigned port);
// "read of 1000 bytes at 0x00000010" / "write of 4 bytes at 0x00000010"
std::string raw_block(std::string_view verb, uint32_t address, std::size_t count);
// "read at 0x00000010", before the count is known to be good
std::string raw_at(std::string_view verb, uint32_t address);
// "get threshold (2 bytes at 0x00000010)"
std::string register_action(std::string_view verb, std::string_view name, uint32_t address, int size);
// "<module>: <action>: <what happened>"
std::string failure(std::string_view module, std::string_view action, std::string_view what);

// ---- what happened ----
std::string bad_address(std::string_view text);
std::string bad_count(std::string_view text, std::size_t max);
std::string length_out_of_range(std::size_t count, std::size_t max);
std::string runs_past_end(uint32_t address, std::size_t count);
std::string unknown_register(std::string_view name, std::string_view map_file);
std::string ambiguous_abbreviation(std::string_view name, std::string_view map_file,
                                   const std::vector<std::string> &candidates);
std::string read_only(std::string_view map_file);
std::string write_only(std::string_view map_file);
// A failed transaction; `block_address`/`block_count` name the whole block
// when it was split, so the failing part is named too.
std::string bus_failure(const BusFailure &failure, float timeout_seconds, uint32_t block_address,
                        std::size_t block_count);
std::string output_failed();

// ---- normal output ----
// "threshold = 0x0123 (291)\n"
std::string register_value_line(std::string_view name, std::string_view value);
// The map as a table: a heading, then name, address, size and access per register.
std::string register_list(std::span<const MapEntry> entries);
std::string_view access_text(Access access);  // "r", "w", "rw"

// ---- --help ----
std::string program_description();
std::string program_footer();
std::string read_help();
std::string read_footer();
std::string write_help();
std::string write_footer();
std::string get_help();
std::string get_footer();
std::string set_help();
std::string set_footer();
std::string list_help();
std::string list_footer();
std::string version_text();

}  // namespace regtool::text

#endif
