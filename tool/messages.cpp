/*
 * Builds the wording of the tool's failures, tables, JSON and help, each returned as a fresh
 * string; nothing here prints. A failure is put together in steps: raw_block, raw_at,
 * register_action or item_action says what was being done, bus_failure says what happened, and
 * failure joins the two behind the module's address. operation_failure can put a list file and
 * line in front, and error_line comes last, since it adds the program name and the newline and
 * escapes control bytes. Value lines, tables and JSON already hold their own newlines, so they
 * must not go through error_line, which would turn those into \x0a. The tables measure their
 * columns in a first pass over the data and print in a second.
 */
#include "messages.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "riltobcp_version.h"

namespace regtool::text {

namespace {

// Formats twice: the first vsnprintf has no buffer and returns the length needed, the second
// writes into a string of that length. The gnu::format attribute lets the compiler check arguments
// against the pattern, so patterns should stay literals and outside text should go in as an
// argument or be joined with +.
[[gnu::format(printf, 1, 2)]] std::string format(const char *pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    va_list again;
    // The first vsnprintf uses up its argument list, so the second pass needs a copy taken
    // beforehand. Each list has its own va_end.
    va_copy(again, arguments);
    const int size = std::vsnprintf(nullptr, 0, pattern, arguments);
    va_end(arguments);
    // vsnprintf returns a negative number on an encoding error; the size is then taken as 0 and
    // the result is an empty string.
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    // The + 1 makes room for the terminating zero, which lands on the string's own terminator.
    // Without it the last character would be cut off.
    std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

// Adds the quotes and nothing else: quotes or control bytes inside the text stay as they are, and
// control bytes are left for error_line to show.
std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Zero takes the plural: "0 bytes", "1 byte", "2 bytes".
const char *plural(std::size_t count) { return count == 1 ? "" : "s"; }

// ": <the system's reason>", or nothing when the socket layer gave none.
std::string system_reason(int error_number) {
    // strerror may reuse its buffer on a later call, so its text is copied into the new string at
    // once.
    return error_number != 0 ? std::string(": ") + std::strerror(error_number) : std::string();
}

}  // namespace

// What a person or an operations list gave is echoed in messages: control
// bytes in it are shown as \xHH, so that a message cannot garble the terminal.
std::string error_line(std::string_view message) {
    // A newline within the message is escaped like other control bytes, which keeps a failure on
    // one line whatever name or path it quotes.
    std::string line = std::string(kProgram) + ": ";
    for (const char c : message) {
        // Where plain char is signed, UTF-8 bytes from 0x80 up are negative and would pass the <
        // 0x20 test; as unsigned they go through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            line += format("\\x%02x", unsigned{byte});
        else
            line += c;
    }
    // The one unescaped newline. Callers pass messages without a trailing one, or it would show as
    // \x0a.
    return line + "\n";
}

std::string usage_problem(std::string_view parser_message) {
    return std::string(parser_message) + " (see " + kProgram + " --help)";
}

std::string bad_module_address(std::string_view text) {
    return "module address " + quoted(text) + " is not a dotted IPv4 address";
}

// The bound 3600 is part of the wording here, while bad_spin_cap is handed its maximum; a changed
// time-out limit has to be edited in this text too.
std::string bad_timeout(std::string_view text) {
    return "--timeout " + quoted(text) + " is not a number of seconds above 0 and at most 3600";
}

std::string bad_spin_cap(std::string_view text, int max) {
    return "--spin-cap " + quoted(text) + format(" is not a whole number of microseconds in 0..%d", max);
}

std::string map_needed(std::string_view command) { return std::string(command) + " needs a register map: --map FILE"; }

std::string module(std::string_view ip_address, unsigned port) { return std::string(ip_address) + format(":%u", port); }

// unsigned{address} gives %x the type it expects, and the braces refuse a narrowing conversion at
// compile time. %08x pads to eight digits, so 0x10 shows as 0x00000010.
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

// The parameter `module` hides the function of that name inside this body. The parts are joined as
// given, so an empty one would leave two colons in a row.
std::string failure(std::string_view module, std::string_view action, std::string_view what) {
    return std::string(module) + ": " + std::string(action) + ": " + std::string(what);
}

std::string bad_address(std::string_view text) {
    return "address " + quoted(text) + " is not a number in 0..0xffffffff";
}

std::string bad_count(std::string_view text, std::size_t max) {
    // quoted() returns a temporary that lives until the end of the full expression, so its c_str()
    // is still valid while format reads it.
    return format("length %s is not a number in 1..%zu", quoted(text).c_str(), max);
}

// For a count that is already a number; bad_count is for text and quotes it as it was typed.
std::string length_out_of_range(std::size_t count, std::size_t max) {
    return format("length %zu out of range 1..%zu", count, max);
}

// The fixed plural fits: a single byte at any 32-bit address stays in range, so the smallest block
// that can run past the end is 2 bytes at 0xffffffff.
std::string runs_past_end(uint32_t address, std::size_t count) {
    return format("%zu bytes at 0x%08x run past address 0xffffffff", count, unsigned{address});
}

std::string unknown_register(std::string_view name, std::string_view map_file) {
    return "unknown register " + quoted(name) + " (not in " + std::string(map_file) + ")";
}

std::string ambiguous_abbreviation(std::string_view name, std::string_view map_file,
                                   const std::vector<std::string> &candidates) {
    std::string names;
    // The separator is chosen before the name is added, so the first candidate gets none: temp and
    // thr give "temp, thr".
    for (const std::string &candidate : candidates) names += (names.empty() ? "" : ", ") + candidate;
    return "ambiguous abbreviation " + quoted(name) + " in " + std::string(map_file) + ": " + names;
}

std::string read_only(std::string_view map_file) {
    return "register is read-only (r in " + std::string(map_file) + ")";
}

std::string write_only(std::string_view map_file) {
    return "register is write-only (w in " + std::string(map_file) + ")";
}

// f.kind decides which other members of the failure are read. After that the transaction is named
// if it differs from the block the caller asked for; a caller with an unsplit request passes that
// request's own address and length, and nothing is added.
std::string bus_failure(const BusFailure &f, float timeout_seconds, uint32_t block_address, std::size_t block_count) {
    std::string what;
    switch (f.kind) {
    case BusFailure::Kind::open: what = "cannot open a connection (no memory)"; break;
    case BusFailure::Kind::connect:
        what = format("cannot set up the UDP socket (status %d)", f.status) + system_reason(f.error_number);
        break;
    // %g keeps six significant digits and drops trailing zeros, so a float 0.2, which is about
    // 0.200000003 as a double, shows as "0.2 s".
    case BusFailure::Kind::timeout: what = format("time-out after %g s", static_cast<double>(timeout_seconds)); break;
    case BusFailure::Kind::socket:
        what = format("socket error (status %d)", f.status) + system_reason(f.error_number);
        break;
    case BusFailure::Kind::not_sent: what = "the request could not be sent"; break;
    case BusFailure::Kind::short_reply:
        // A negative reply_bytes means the received count is not known, so the text gives just the
        // length that was expected.
        what = f.reply_bytes >= 0 ? format("short reply: %d of %d bytes", f.reply_bytes, f.expected_bytes)
                                  : format("short reply: fewer than %d bytes", f.expected_bytes);
        break;
    case BusFailure::Kind::foreign_reply:
        what = format("reply names %d byte%s at 0x%08x, not the request's", f.reply_length,
                      plural(static_cast<std::size_t>(f.reply_length)), unsigned{f.reply_address});
        break;
    }
    // Either difference is enough. For a block of 1000 bytes at 0x10 read 255 at a time, the first
    // transaction has the same address but another length, and the second starts at 0x10f; both
    // get named. A length of 0 or less adds nothing, which also keeps negative values out of the
    // cast.
    const bool part_of_block =
        f.length > 0 && (f.address != block_address || static_cast<std::size_t>(f.length) != block_count);
    if (part_of_block)
        what += format(" (in the transaction of %d byte%s at 0x%08x)", f.length,
                       plural(static_cast<std::size_t>(f.length)), unsigned{f.address});
    return what;
}

std::string output_failed() { return "cannot write the output"; }

std::string register_value_line(std::string_view name, std::string_view value) {
    return std::string(name) + " = " + std::string(value) + "\n";
}

namespace {

// Picks the layout for register_list. One field, or one register with any of these properties,
// switches the whole table to the wide form.
bool uses_new_columns(const RegisterMap &map) {
    if (!map.fields().empty()) return true;
    for (const regmap::Register &reg : map.registers())
        if (reg.is_array || reg.is_signed || reg.frac_bits != 0 || !reg.unit.empty() || !reg.description.empty())
            return true;
    return false;
}

}  // namespace

std::string bits_text(const regmap::Item &item) {
    if (item.kind != regmap::Item::Kind::field) return {};
    if (item.width == 1) return format("%d", item.low_bit);
    // The high bit is inclusive, hence the - 1: low_bit 4 and width 4 give 7..4.
    return format("%d..%d", item.low_bit + item.width - 1, item.low_bit);
}

// The suffix for fraction bits is left out when there are none: a signed item of width 16 with 4
// fraction bits gives s16.f4, with 0 it gives s16. Items that are not numeric return before sign
// and width are looked at.
std::string type_text(const regmap::Item &item) {
    if (!item.is_numeric()) return "hex";
    std::string type = format("%c%d", item.is_signed ? 's' : 'u', item.width);
    if (item.frac_bits > 0) type += format(".f%d", item.frac_bits);
    return type;
}

namespace {

// Names and units are UTF-8: a column is as wide as the characters in it, and
// printf's widths count bytes, so a text is given its width plus the bytes
// beyond its first of each character.
std::size_t columns(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. The degree sign and C are
    // the bytes c2 b0 43: c2 and 43 count, b0 does not, which makes 2 columns for 3 bytes.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}
// There are at most as many columns as bytes, so the unsigned subtraction cannot wrap. For that
// 3-byte text and a width of 4, printf is given 5 and pads with two blanks, filling four columns
// on screen.
int padded(int width, std::string_view text) { return width + static_cast<int>(text.size() - columns(text)); }

}  // namespace

// The name width is measured over items() for both layouts, although the short one prints
// registers(). It starts at the heading's own length, so an empty map still gets a proper heading
// line.
std::string register_list(const RegisterMap &map) {
    std::size_t name_width = 4;  // "name"
    for (const regmap::Item &item : map.items()) name_width = std::max(name_width, columns(item.name));
    const int width = static_cast<int>(name_width);
    if (!uses_new_columns(map)) {
        // Heading and row patterns must keep the same widths: %-10s matches the ten characters of
        // 0x%08x. The last column has no padding, so no blanks trail.
        std::string list = format("%-*s  %-10s  %4s  %s\n", width, "name", "address", "size", "access");
        for (const MapEntry &entry : map.registers())
            list += format("%-*s  0x%08x  %4d  %s\n", padded(width, entry.name), entry.name.c_str(),
                           unsigned{entry.address}, entry.size, std::string(access_text(entry.access)).c_str());
        return list;
    }
    std::size_t unit_width = 4;  // "unit"
    for (const regmap::Item &item : map.items()) unit_width = std::max(unit_width, columns(item.unit));
    const int units = static_cast<int>(unit_width);
    // The rows below repeat these widths, so a column changed here must be changed there too. The
    // description comes last and unpadded because its length varies freely.
    std::string list = format("%-*s  %-10s  %4s  %-6s  %5s  %6s  %-5s  %-6s  %-*s  %s\n", width, "name", "address",
                              "size", "access", "count", "stride", "bits", "type", units, "unit", "description");
    for (const regmap::Item &item : map.items()) {
        const bool field = item.kind == regmap::Item::Kind::field;
        const bool array = item.kind == regmap::Item::Kind::array;
        // Columns that do not apply stay blank: a field has no address or size of its own here,
        // and count and stride are shown for arrays. The temporary strings behind the c_str()
        // calls last until the whole statement ends, so the call must not be split by storing
        // those pointers.
        list += format(
            "%-*s  %-10s  %4s  %-6s  %5s  %6s  %-5s  %-6s  %-*s  %s", padded(width, item.name), item.name.c_str(),
            field ? "" : format("0x%08x", unsigned{item.address}).c_str(), field ? "" : format("%d", item.size).c_str(),
            std::string(access_text(item.access)).c_str(), array ? format("%u", unsigned{item.count}).c_str() : "",
            array ? format("%u", unsigned{item.stride}).c_str() : "", bits_text(item).c_str(), type_text(item).c_str(),
            padded(units, item.unit), std::string(item.unit).c_str(), std::string(item.description).c_str());
        while (!list.empty() && list.back() == ' ') list.pop_back();
        // Added after the trailing blanks are gone; it also stops the next row's trimming from
        // reaching back into this line.
        list += '\n';
    }
    return list;
}

std::string item_action(std::string_view verb, const regmap::Item &item) {
    using Kind = regmap::Item::Kind;
    switch (item.kind) {
    case Kind::whole_register:
    // An element is described like a register, with its own address and size.
    case Kind::element: return register_action(verb, item.name, item.address, item.size);
    case Kind::field:
        // Size and address are those of the register that holds the field, because that is what
        // goes over the bus; just the bit range belongs to the field.
        return std::string(verb) + " " + item.name +
               format(" (bits %s of %d byte%s at 0x%08x)", bits_text(item).c_str(), item.size,
                      plural(static_cast<std::size_t>(item.size)), unsigned{item.address});
    case Kind::array:
        // The size is that of one element, so 64 x 2 bytes means 128 bytes of data, whatever the
        // stride between the elements.
        return std::string(verb) + " " + item.name +
               format(" (%u x %d byte%s at 0x%08x, stride %u)", unsigned{item.count}, item.size,
                      plural(static_cast<std::size_t>(item.size)), unsigned{item.address}, unsigned{item.stride});
    }
    // Reached if kind holds none of the listed values; the action then carries just the verb and
    // the name.
    return std::string(verb) + " " + item.name;
}

// Each row's item pointer is followed without a check, so it must be set and the items must
// outlive the call. The rows are walked twice, first to measure and then to print.
std::string dump_table(const std::vector<DumpRow> &rows) {
    std::size_t widths[4] = {4, 4, 3, 5};  // name, bits, raw, value
    for (const DumpRow &row : rows) {
        widths[0] = std::max(widths[0], columns(row.item->name));
        // bits_text yields digits and dots, so its byte count is its width; names can hold UTF-8
        // and need columns().
        widths[1] = std::max(widths[1], bits_text(*row.item).size());
        widths[2] = std::max(widths[2], row.raw.size());
        widths[3] = std::max(widths[3], row.decoded.size());
    }
    // printf's * takes an int, while the widths are std::size_t.
    const auto w = [&](int i) { return static_cast<int>(widths[i]); };
    std::string table = format("%-*s  %-10s  %-*s  %-*s  %-*s  %s\n", w(0), "name", "address", w(1), "bits", w(2),
                               "raw", w(3), "value", "unit");
    for (const DumpRow &row : rows) {
        const regmap::Item &item = *row.item;
        // Values are right-aligned under a left-aligned heading. A field shows an address here,
        // unlike in register_list, since each dumped row is meant to tell where its bits came
        // from.
        table += format("%-*s  0x%08x  %-*s  %-*s  %*s  %s", padded(w(0), item.name), item.name.c_str(),
                        unsigned{item.address}, w(1), bits_text(item).c_str(), w(2), row.raw.c_str(), w(3),
                        row.decoded.c_str(), std::string(item.unit).c_str());
        while (!table.empty() && table.back() == ' ') table.pop_back();
        // An item without a unit would end in padding, so blanks are trimmed before the newline
        // goes on.
        table += '\n';
    }
    return table;
}

std::string json_string(std::string_view text) {
    std::string json = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            json += std::string("\\") + c;
        else if (byte < 0x20 || byte == 0x7f)
            json += format("\\u%04x", unsigned{byte});
        else
            json += c;
    }
    return json + "\"";
}

// Writes the JSON by hand, so each piece has to supply its own quotes, commas and line breaks.
// Texts go through json_string; numbers are formatted directly.
std::string dump_json(std::string_view module, std::size_t transactions, const std::vector<DumpRow> &rows) {
    using Kind = regmap::Item::Kind;
    std::string json = "{\n  \"module\": " + json_string(module) +
                       format(",\n  \"transactions\": %zu,\n", transactions) + "  \"items\": [";
    bool first = true;
    for (const DumpRow &row : rows) {
        const regmap::Item &item = *row.item;
        // Kinds other than field and element are all reported as "register".
        const char *kind = item.kind == Kind::field ? "field" : item.kind == Kind::element ? "element" : "register";
        // The comma goes in front of every object but the first, so none is left dangling after
        // the last.
        json += first ? "\n" : ",\n";
        first = false;
        // JSON has no hex numbers, so the address is decimal: 0x00000010 appears as 16.
        json += "    {\"name\": " + json_string(item.name) + ", \"kind\": \"" + kind + "\"" +
                format(", \"address\": %u, \"size\": %d", unsigned{item.address}, item.size);
        // The keys vary by kind: low_bit and width appear for fields, index for elements. Scripts
        // have to allow for their absence.
        if (item.kind == Kind::field) json += format(", \"low_bit\": %d, \"width\": %d", item.low_bit, item.width);
        if (item.kind == Kind::element) json += format(", \"index\": %u", unsigned{item.index});
        // The decoded text goes in without quotes, so it must itself be a valid JSON number such
        // as -12.5; an empty one, as for hex bytes, becomes null. The raw value is quoted because
        // 0x0031 is not a JSON number.
        json += ", \"type\": " + json_string(type_text(item)) + ", \"raw\": " + json_string(row.raw) +
                ", \"value\": " + (row.decoded.empty() ? std::string("null") : row.decoded) +
                ", \"unit\": " + json_string(item.unit) + "}";
    }
    // With no rows the bracket closes at once, giving "items": []; otherwise it goes on a line of
    // its own.
    return json + (first ? "]\n}\n" : "\n  ]\n}\n");
}

std::string operation_failure(std::string_view list_file, int line, std::string_view failure) {
    // A string_view need not end in a zero byte, so %.*s is given the length. The failure text is
    // joined with + and so needs no terminator either.
    return format("%.*s:%d: ", static_cast<int>(list_file.size()), list_file.data(), line) + std::string(failure);
}

std::string operations_unreadable(std::string_view list_file, std::string_view reason) {
    return std::string(list_file) + ": cannot read the operations list: " + std::string(reason);
}

std::string no_nested_run() { return "run cannot be used inside an operations list"; }

std::string program_description() {
    // Neighbouring literals join into one string. This one ends without a newline, unlike the
    // footers, which begin and end with one.
    return "riltobcp-reg reads and writes the registers of a detector module over the\n"
           "bus-control protocol (UDP), by address or by name from a register map file.";
}

std::string program_footer() {
    // The limits, default port and exit codes are written out as plain text, not taken from
    // constants, so a change to any of them in the program must be repeated here.
    return "\nExamples:\n"
           "  riltobcp-reg read 0x10 32                  hex dump of 32 bytes from 0x10\n"
           "  riltobcp-reg --ip 10.1.2.3 write 0x10 01020304\n"
           "  riltobcp-reg --map regs.map get threshold\n"
           "  riltobcp-reg --map regs.map set thr 0x0123 (abbreviations are allowed)\n"
           "  riltobcp-reg --map regs.map list\n"
           "  riltobcp-reg --map regs.map dump --json\n"
           "  riltobcp-reg --map regs.map run setup.ops\n"
           "Run riltobcp-reg COMMAND --help for each command.\n"
           "\n"
           "Values are big-endian on the bus: 0x0123 in a 2-byte register at A puts\n"
           "0x01 at A and 0x23 at A+1. Numbers are decimal, 0x hex or 0-led octal.\n"
           "\n"
           "Register names may be abbreviated to any leading part. An exact name\n"
           "always wins; an abbreviation that begins more than one name is refused\n"
           "as ambiguous, with the names it begins.\n"
           "\n"
           "Map file: one register a line, \"name address size access [keys] [= value]\",\n"
           "size 1..255, access r, w or rw, '#' starts a comment, e.g.\n"
           "  threshold 0x0010 2 rw\n"
           "  temp      0x0040 2 r  signed frac=4 unit=degC desc=\"board temperature\"\n"
           "  thr       0x0100 2 rw count=64 stride=2\n"
           "  ctrl.gain 7..4          (a field: bits 7..4 of register ctrl)\n"
           "The '= value' is the emulator's initial value (riltobcp-emulator --map).\n"
           "README.md describes the whole format.\n"
           "\n"
           "Every command makes its transactions through the library on --port\n"
           "(default 4660) and checks each reply: a reply that is short, or whose\n"
           "header names another address or length, is a failure (status 1).\n"
           "--trace prints the library's trace lines on stdout (also into --raw output).\n"
           "\n"
           "Exit status:\n"
           "  0  done\n"
           "  1  the module or the system failed: socket error, short or foreign reply\n"
           "  2  usage error: command line, map file, register name, value, hex bytes,\n"
           "     length or address\n"
           "  3  time-out: the module did not answer within --timeout\n";
}

// The range is fixed text here and in write_help, while bad_count and length_out_of_range are
// handed their maximum; the two can drift apart if the limit changes.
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
std::string get_help() { return "read a register, array, element or field by name (needs --map) and show its value"; }
std::string get_footer() {
    // The temp sample follows from signed 16 bits with 4 fraction bits: 0xff38 is 65336, less
    // 65536 is -200, and -200 / 16 is -12.5.
    return "\nExample: riltobcp-reg --map regs.map get threshold\n"
           "  threshold = 0x0123 (291)\n"
           "Values show as hex of their width, then decoded (signed, fixed point) with\n"
           "the unit: temp = 0xff38 (-12.5 degC). Registers above 8 bytes show as hex\n"
           "bytes. NAME[I] is one element of an array, NAME the whole array (one line\n"
           "an element, read in transactions of up to 255 bytes), REG.FIELD a field\n"
           "(read with its register).\n";
}
std::string set_help() { return "write a register, array, element or field by name (needs --map)"; }
std::string set_footer() {
    return "\nVALUE is a number that must fit the register's size (1..8 bytes), or for\n"
           "larger registers exactly that many hex bytes. Signed and fixed-point items\n"
           "take decimals (-12.5), rounded to the nearest step; 0x hex gives their raw\n"
           "bits. A field is set by one read of its register and one write that changes\n"
           "the field's bits only. An array takes one value for every element, or one\n"
           "per element separated by commas, in writes of whole elements (up to 255\n"
           "bytes each). Each write is one transaction on --port (default 4660); its\n"
           "reply is checked like every other.\n"
           "Example: riltobcp-reg --map regs.map set threshold 0x0123\n"
           "Example: riltobcp-reg --map module.map set ctrl.gain 5\n";
}
std::string list_help() { return "list the registers of the map (needs --map); no module access"; }
std::string list_footer() {
    // The sample copies register_list's short layout, with the name column nine wide for
    // "threshold"; changed columns there need a changed sample here.
    return "\nExample: riltobcp-reg --map regs.map list\n"
           "  name       address     size  access\n"
           "  threshold  0x00000010     2  rw\n"
           "Maps with fields, arrays, number formats, units or descriptions list them too.\n";
}
std::string dump_help() { return "read every readable register of the map (needs --map) and show them all"; }
std::string dump_footer() {
    // The key names must match those dump_json writes. The dots stand for the keys that depend on
    // the kind: low_bit and width, or index.
    return "\nReads whole registers, array elements and fields (from their register) in\n"
           "as few transactions as possible: neighbouring registers share a read of up\n"
           "to 255 bytes; write-only registers are never read. --json prints the same\n"
           "for scripts: {\"module\", \"transactions\", \"items\": [{\"name\", \"kind\",\n"
           "\"address\", \"size\", \"type\", \"raw\", \"value\", \"unit\", ...}]}, value a\n"
           "number (null for hex bytes).\n"
           "Example: riltobcp-reg --map module.map dump\n";
}
std::string run_help() { return "run a list of operations, one a line, from FILE or - (standard input)"; }
std::string run_footer() {
    // In the last example the doubled backslash leaves \n in the help text, for the shell's printf
    // to turn into line breaks.
    return "\nEach line is a command as on the command line, without the global options:\n"
           "  get ctrl.gain\n"
           "  set thr[3] 120\n"
           "  read 0x100 16\n"
           "  dump --json\n"
           "'#' starts a comment; blank lines are ignored. All lines are checked first\n"
           "(command words, names, access, values): if one is wrong nothing is run, and\n"
           "the run ends with status 2 naming FILE:LINE. Then the lines run in order;\n"
           "the first that fails ends the run with its exit status, its failure line\n"
           "led by FILE:LINE. With --keep-going every line runs, each failure is\n"
           "reported, and the exit status is the first failure's.\n"
           "Example: riltobcp-reg --map module.map run setup.ops\n"
           "Example: printf 'get temp\\nget status\\n' | riltobcp-reg --map module.map run -\n";
}
// Starting from a std::string is what makes + join the pieces, since two C strings cannot be
// added. No newline is included.
std::string version_text() { return std::string(kProgram) + " " + RILTOBCP_VERSION_STRING; }

}  // namespace regtool::text
