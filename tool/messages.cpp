#include "messages.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "riltobcp_version.h"

namespace regtool::text {

namespace {

[[gnu::format(printf, 1, 2)]] std::string format(const char *pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    va_list again;
    va_copy(again, arguments);
    const int size = std::vsnprintf(nullptr, 0, pattern, arguments);
    va_end(arguments);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

const char *plural(std::size_t count) { return count == 1 ? "" : "s"; }

}  // namespace

std::string error_line(std::string_view message) { return std::string(kProgram) + ": " + std::string(message) + "\n"; }

std::string usage_problem(std::string_view parser_message) {
    return std::string(parser_message) + " (see " + kProgram + " --help)";
}

std::string bad_module_address(std::string_view text) {
    return "module address " + quoted(text) + " is not a dotted IPv4 address";
}

std::string bad_timeout(double seconds) {
    return format("--timeout %g is not a number of seconds above 0 and at most 3600", seconds);
}

std::string map_needed(std::string_view command) {
    return std::string(command) + " needs a register map: --map FILE";
}

std::string map_unreadable(std::string_view path, std::string_view reason) {
    return std::string(path) + ": cannot read the register map: " + std::string(reason);
}

std::string map_line_problem(std::string_view file, int line, std::string_view reason) {
    return format("%.*s:%d: ", static_cast<int>(file.size()), file.data(), line) + std::string(reason);
}

std::string map_field_count(std::size_t found) {
    return format("expected \"name address size access [= value]\", found %zu field%s", found, plural(found));
}

std::string map_bad_address(std::string_view text) {
    return "address " + quoted(text) + " is not a number in 0..0xffffffff";
}

std::string map_size_not_a_number(std::string_view text) { return "size " + quoted(text) + " is not a number"; }

std::string map_size_out_of_range(std::string_view text) {
    return "size " + std::string(text) + format(" out of range 1..%d", kMaxRegisterBytes);
}

std::string map_bad_access(std::string_view text) { return "access " + quoted(text) + " is not r, w or rw"; }

std::string map_register_past_end(uint32_t address, int size) {
    return format("%d bytes at 0x%08x run past address 0xffffffff", size, unsigned{address});
}

std::string map_duplicate_name(std::string_view name, int first_line) {
    return format("register %s already defined on line %d", quoted(name).c_str(), first_line);
}

std::string map_value_missing() { return "'=' without an initial value"; }

std::string map_bad_initial_value(std::string_view reason) { return "initial value: " + std::string(reason); }

std::string hex_problem(const HexBytes &hex, std::string_view text) {
    const std::string where = format(" at character %zu", hex.position + 1);
    switch (hex.error) {
    case HexError::none: break;
    case HexError::empty: return "bad hex " + quoted(text) + ": no bytes";
    case HexError::not_hex_digit:
        return "bad hex " + quoted(text) + ": " + quoted(text.substr(hex.position, 1)) + where + " is not a hex digit";
    case HexError::half_byte: return "bad hex " + quoted(text) + ": half a byte" + where + " (two digits a byte)";
    }
    return "bad hex " + quoted(text);
}

std::string value_problem(const EncodedValue &value, std::string_view text, int size) {
    switch (value.error) {
    case ValueError::none: break;
    case ValueError::not_a_number:
        return "value " + quoted(text) + " is not a number (decimal, 0x hex or 0-led octal, no sign)";
    case ValueError::too_wide: return format("value %s too wide for %d byte%s", std::string(text).c_str(), size,
                                             plural(static_cast<std::size_t>(size)));
    case ValueError::bad_hex: return hex_problem(value.hex, text);
    case ValueError::wrong_byte_count:
        return format("value has %zu hex byte%s, the register holds %d", value.hex.bytes.size(),
                      plural(value.hex.bytes.size()), size);
    }
    return "bad value " + quoted(text);
}

std::string module(std::string_view ip_address, unsigned port) {
    return std::string(ip_address) + format(":%u", port);
}

std::string raw_block(std::string_view verb, uint32_t address, std::size_t count) {
    return std::string(verb) + format(" of %zu byte%s at 0x%08x", count, plural(count), unsigned{address});
}

std::string raw_at(std::string_view verb, uint32_t address) {
    return std::string(verb) + format(" at 0x%08x", unsigned{address});
}

std::string register_action(std::string_view verb, std::string_view name, uint32_t address, int size) {
    return std::string(verb) + " " + std::string(name) +
           format(" (%d byte%s at 0x%08x)", size, plural(static_cast<std::size_t>(size)), unsigned{address});
}

std::string failure(std::string_view module, std::string_view action, std::string_view what) {
    return std::string(module) + ": " + std::string(action) + ": " + std::string(what);
}

std::string bad_address(std::string_view text) {
    return "address " + quoted(text) + " is not a number in 0..0xffffffff";
}

std::string bad_count(std::string_view text, std::size_t max) {
    return format("length %s is not a number in 1..%zu", quoted(text).c_str(), max);
}

std::string length_out_of_range(std::size_t count, std::size_t max) {
    return format("length %zu out of range 1..%zu", count, max);
}

std::string runs_past_end(uint32_t address, std::size_t count) {
    return format("%zu bytes at 0x%08x run past address 0xffffffff", count, unsigned{address});
}

std::string unknown_register(std::string_view name, std::string_view map_file) {
    return "unknown register " + quoted(name) + " (not in " + std::string(map_file) + ")";
}

std::string ambiguous_abbreviation(std::string_view name, std::string_view map_file,
                                   const std::vector<std::string> &candidates) {
    std::string names;
    for (const std::string &candidate : candidates) names += (names.empty() ? "" : ", ") + candidate;
    return "ambiguous abbreviation " + quoted(name) + " in " + std::string(map_file) + ": " + names;
}

std::string read_only(std::string_view map_file) {
    return "register is read-only (r in " + std::string(map_file) + ")";
}

std::string write_only(std::string_view map_file) {
    return "register is write-only (w in " + std::string(map_file) + ")";
}

std::string bus_failure(const BusFailure &f, float timeout_seconds, uint32_t block_address, std::size_t block_count) {
    std::string what;
    switch (f.kind) {
    case BusFailure::Kind::open: what = "cannot open a connection (no memory)"; break;
    case BusFailure::Kind::connect: what = format("cannot set up the UDP socket (status %d)", f.status); break;
    case BusFailure::Kind::timeout: what = format("time-out after %g s", static_cast<double>(timeout_seconds)); break;
    case BusFailure::Kind::socket:
        what = format("socket error (status %d): nothing listens there, or no route", f.status);
        break;
    case BusFailure::Kind::not_sent: what = "the request could not be sent"; break;
    case BusFailure::Kind::short_reply:
        what = format("short reply: %d of %d bytes", f.reply_bytes, f.length + 8);
        break;
    case BusFailure::Kind::foreign_reply:
        what = format("reply names %d byte%s at 0x%08x, not the request's", f.reply_length,
                      plural(static_cast<std::size_t>(f.reply_length)), unsigned{f.reply_address});
        break;
    }
    const bool part_of_block = f.length > 0 && (f.address != block_address || static_cast<std::size_t>(f.length) != block_count);
    if (part_of_block)
        what += format(" (in the transaction of %d byte%s at 0x%08x)", f.length,
                       plural(static_cast<std::size_t>(f.length)), unsigned{f.address});
    return what;
}

std::string register_write_failed(int status, float timeout_seconds) {
    if (status == SOCK_TIMEOUT) return format("time-out after %g s", static_cast<double>(timeout_seconds));
    return format("write failed (status %d): nothing listens there, or no route", status);
}

std::string output_failed() { return "cannot write the output"; }

std::string register_value_line(std::string_view name, std::string_view value) {
    return std::string(name) + " = " + std::string(value) + "\n";
}

std::string_view access_text(Access access) {
    switch (access) {
    case Access::read: return "r";
    case Access::write: return "w";
    case Access::read_write: return "rw";
    }
    return "?";
}

std::string register_list(std::span<const MapEntry> entries) {
    std::size_t name_width = 4;  // "name"
    for (const MapEntry &entry : entries) name_width = std::max(name_width, entry.name.size());
    const int width = static_cast<int>(name_width);
    std::string list = format("%-*s  %-10s  %4s  %s\n", width, "name", "address", "size", "access");
    for (const MapEntry &entry : entries)
        list += format("%-*s  0x%08x  %4d  %s\n", width, entry.name.c_str(), unsigned{entry.address}, entry.size,
                       std::string(access_text(entry.access)).c_str());
    return list;
}

std::string program_description() {
    return "riltobcp-reg reads and writes the registers of a detector module over the\n"
           "bus-control protocol (UDP), by address or by name from a register map file.";
}

std::string program_footer() {
    return "\nExamples:\n"
           "  riltobcp-reg read 0x10 32                  hex dump of 32 bytes from 0x10\n"
           "  riltobcp-reg --ip 10.1.2.3 write 0x10 01020304\n"
           "  riltobcp-reg --map regs.map get threshold\n"
           "  riltobcp-reg --map regs.map set thr 0x0123 (abbreviations are allowed)\n"
           "  riltobcp-reg --map regs.map list\n"
           "Run riltobcp-reg COMMAND --help for each command.\n"
           "\n"
           "Values are big-endian on the bus: 0x0123 in a 2-byte register at A puts\n"
           "0x01 at A and 0x23 at A+1. Numbers are decimal, 0x hex or 0-led octal.\n"
           "\n"
           "Register names may be abbreviated to any leading part. An exact name\n"
           "always wins; an abbreviation that begins more than one name is refused\n"
           "as ambiguous, with the names it begins.\n"
           "\n"
           "Map file: one register a line, \"name address size access [= value]\",\n"
           "size 1..255, access r, w or rw, '#' starts a comment, e.g.\n"
           "  threshold 0x0010 2 rw\n"
           "The '= value' is the emulator's initial value (riltobcp-emulator --map).\n"
           "\n"
           "--port and --timeout apply to read, write and get. set writes through\n"
           "write_module_register, which always uses UDP port 4660 and the socket\n"
           "layer's 1 s time-out; given another --port or --timeout, set makes the\n"
           "same single write transaction through the library on that port instead.\n"
           "--trace prints the library's trace lines on stdout (also into --raw output).\n"
           "\n"
           "Exit status:\n"
           "  0  done\n"
           "  1  the module or the system failed: socket error, short or foreign reply\n"
           "  2  usage error: command line, map file, register name, value, hex bytes,\n"
           "     length or address\n"
           "  3  time-out: the module did not answer within --timeout\n";
}

std::string read_help() { return "read COUNT bytes (1..65536) from ADDRESS; a hex dump, or raw bytes with --raw"; }
std::string read_footer() {
    return "\nBlocks above 255 bytes are read in several transactions of at most 255.\n"
           "Example: riltobcp-reg read 0x10 32\n"
           "  00000010  01 02 03 04 05 06 07 08  09 0a 0b 0c 0d 0e 0f 10  |................|\n"
           "  00000020  ...\n"
           "Example: riltobcp-reg read --raw 0 1024 > image.bin\n";
}
std::string write_help() { return "write hex bytes (1..65536) from ADDRESS on"; }
std::string write_footer() {
    return "\nTwo hex digits a byte; blanks between bytes are allowed. Blocks above 255\n"
           "bytes are written in several transactions of at most 255.\n"
           "Example: riltobcp-reg write 0x10 01020304\n"
           "Example: riltobcp-reg write 0x10 01 02 03 04\n";
}
std::string get_help() { return "read a register by name (needs --map) and show its value"; }
std::string get_footer() {
    return "\nExample: riltobcp-reg --map regs.map get threshold\n"
           "  threshold = 0x0123 (291)\n"
           "Registers above 8 bytes show as hex bytes.\n";
}
std::string set_help() { return "write a register by name (needs --map)"; }
std::string set_footer() {
    return "\nVALUE is a number that must fit the register's size (1..8 bytes), or for\n"
           "larger registers exactly that many hex bytes. Goes to UDP port 4660 through\n"
           "write_module_register unless --port or --timeout say otherwise (see --help).\n"
           "Example: riltobcp-reg --map regs.map set threshold 0x0123\n";
}
std::string list_help() { return "list the registers of the map (needs --map); no module access"; }
std::string list_footer() {
    return "\nExample: riltobcp-reg --map regs.map list\n"
           "  name       address     size  access\n"
           "  threshold  0x00000010     2  rw\n";
}

std::string version_text() { return std::string(kProgram) + " " + RILTOBCP_VERSION_STRING; }

}  // namespace regtool::text
