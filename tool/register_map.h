// Register map files: a module's registers by name, in a plain text file that
// people can diff and review.
//
//   # comment to the end of the line; blank lines are ignored
//   # name      address  size  access   [= initial value]
//   threshold   0x0010   2     rw
//   status      0x0020   4     r        = 0x00000001
//   key         0x0100   16    w        = 00112233445566778899aabbccddeeff
//
//   name     any text without blanks, '#' or '='; unique in the file
//   address  register-bus address of the first byte, 0..0xffffffff
//   size     bytes, 1..255; the register must end at or below 0xffffffff
//   access   r (read only), w (write only) or rw
//   = value  optional: the value the emulator starts with (riltobcp-emulator
//            --map); riltobcp-reg checks it and otherwise ignores it. A
//            number for sizes 1..8, exactly `size` hex bytes above
//            (register_value.h)
//
// Numbers are decimal, 0x hex or 0-led octal (number_text.h). The first line
// that does not parse is reported as "FILE:LINE: reason", e.g.
// "regs.map:7: size 300 out of range 1..255".
//
// The map owns a register_info table built from the lines, in file order and
// closed by an entry with a null name, for find_register and
// write_module_register. Its names point into the map, so the map is
// move-only and the table lives as long as the map.
#ifndef TOOL_REGISTER_MAP_H
#define TOOL_REGISTER_MAP_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pm_reg.h"

namespace regtool {

enum class Access { read, write, read_write };

struct MapEntry {
    std::string name;
    uint32_t address = 0;
    int size = 0;
    Access access = Access::read_write;
    bool has_initial_value = false;
    std::vector<uint8_t> initial_value;  // `size` bytes when has_initial_value
    int line = 0;                        // 1-based line in the file
};

struct MapLoad;

class RegisterMap {
public:
    RegisterMap();  // no registers
    RegisterMap(RegisterMap &&) noexcept = default;
    RegisterMap &operator=(RegisterMap &&) noexcept = default;
    RegisterMap(const RegisterMap &) = delete;
    RegisterMap &operator=(const RegisterMap &) = delete;

    // Parses map text; file_name only labels the error.
    static MapLoad parse(std::string_view text, const std::string &file_name);
    // Reads and parses the file at path.
    static MapLoad load(const std::string &path);

    std::span<const MapEntry> entries() const { return entries_; }

    // The register_info table, entries in file order, closed by a null name.
    register_info *table() { return table_.data(); }

    // The map entry behind a non-closing entry of table().
    const MapEntry &entry_of(const register_info *info) const;

private:
    void add(MapEntry entry);

    std::vector<MapEntry> entries_;
    std::vector<register_info> table_;
};

struct MapLoad {
    RegisterMap map;
    std::string error;  // empty when the whole file parsed
};

// How a name given by a person selects a register.
struct Lookup {
    enum class Outcome { found, unknown, ambiguous };
    Outcome outcome = Outcome::unknown;
    register_info *info = nullptr;           // when found
    std::vector<std::string> candidates;     // when ambiguous: every name it begins, in map order
};

// An exact name always wins. Otherwise the name is taken as an abbreviation,
// matched with find_register (first match in table order); an abbreviation
// that begins more than one name is reported as ambiguous rather than
// resolved, so a command never acts on a register the person did not mean.
// An empty name is unknown.
Lookup look_up(RegisterMap &map, std::string_view name);

}  // namespace regtool

#endif
