// Every text riltobcp-reg shows a person, made in one place so the wording
// stays consistent. (CLI11 words its own parse errors; error_line frames them
// like the rest.) Map-file reasons come from regmap, as for riltobcp-emulator --map.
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
#include "regmap/hex_bytes.h"
#include "regmap/number_text.h"
#include "regmap/register_value.h"
#include "regmap/regmap.h"

namespace regtool {

// The map, its values and hex bytes come from regmap.
using regmap::Access;
using regmap::access_text;
using regmap::encode_register_value;
using regmap::EncodedValue;
using regmap::format_register_value;
using regmap::hex_byte_list;
using regmap::hex_dump;
using regmap::HexBytes;
using regmap::HexError;
using regmap::is_number_text;
using regmap::kMaxRegisterBytes;
using regmap::look_up;
using regmap::Lookup;
using regmap::MapEntry;
using regmap::MapLoad;
using regmap::parse_hex_bytes;
using regmap::parse_number;
using regmap::RegisterMap;
using regmap::ValueError;

}  // namespace regtool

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

// Values and hex bytes: regmap::value_problem, regmap::hex_problem.
using regmap::hex_problem;
using regmap::value_problem;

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
// The map as a table: a heading, then name, address, size and access per
// register; maps with fields, arrays, number formats, units or descriptions
// get columns for them too (and only then, so older maps list as before).
std::string register_list(const RegisterMap &map);

// "get ctrl.gain (bits 7..4 of 2 bytes at 0x00000004)", "set thr (64 x 2 bytes
// at 0x00000100, stride 2)", and as register_action for registers and elements.
std::string item_action(std::string_view verb, const regmap::Item &item);
// "7..4", "0" for a field; "" otherwise.
std::string bits_text(const regmap::Item &item);
// "u16", "s16", "s16.f4", "hex" (registers above 8 bytes).
std::string type_text(const regmap::Item &item);

// One line of dump's output.
struct DumpRow {
    const regmap::Item *item = nullptr;
    std::string raw;      // "0x0031", or hex bytes
    std::string decoded;  // "49", "-12.5"; "" for hex bytes
};
std::string dump_table(const std::vector<DumpRow> &rows);
std::string dump_json(std::string_view module, std::size_t transactions, const std::vector<DumpRow> &rows);
// A string as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

// A run's failure on a line of its operations list: "ops.txt:3: <line>".
std::string operation_failure(std::string_view list_file, int line, std::string_view failure);
std::string operations_unreadable(std::string_view list_file, std::string_view reason);
std::string no_nested_run();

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
std::string dump_help();
std::string dump_footer();
std::string run_help();
std::string run_footer();
std::string version_text();

}  // namespace regtool::text

#endif
