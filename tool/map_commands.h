// The tool's commands on a register map: get, set, list and dump, each run
// once against one module (list against none). Like the raw commands
// (commands.h) they write results to `out` and hand a failure back as an
// Outcome whose text is the whole failure line.
#ifndef TOOL_MAP_COMMANDS_H
#define TOOL_MAP_COMMANDS_H

#include <ostream>
#include <string_view>

#include "commands.h"
#include "regmap/regmap.h"

namespace regtool {

// get NAME: "name = value" on out (regmap::format_value shows the value); a
// whole array one line per element, read in as few transactions as its span
// allows. A field is read with its register.
Outcome get_register(const ModuleSettings &module, const RegisterMap &map, std::string_view map_file,
                     std::string_view name, std::ostream &out);

// set NAME VALUE. A register or an element: one write transaction through
// the library with these settings, its reply checked like every other. A
// field: one read of its register, then that write with the field's bits
// changed. An array: one write per run of adjacent elements (at most 255
// bytes, whole elements).
Outcome set_register(const ModuleSettings &module, const RegisterMap &map, std::string_view map_file,
                     std::string_view name, std::string_view value_text);

// Whether get or set of NAME would be refused before touching the module:
// unknown or ambiguous names, access, values that do not encode. ok otherwise.
Outcome check_get(const ModuleSettings &module, const RegisterMap &map, std::string_view map_file,
                  std::string_view name);
Outcome check_set(const ModuleSettings &module, const RegisterMap &map, std::string_view map_file,
                  std::string_view name, std::string_view value_text);

// list: the map as a table on out.
Outcome list_registers(const RegisterMap &map, std::ostream &out);

// dump [--json]: every readable register, element and field of the map, read
// in as few transactions as regmap::plan_item_reads allows, as a table (or
// JSON) of names, addresses, raw and decoded values and units.
Outcome dump_registers(const ModuleSettings &module, const RegisterMap &map, bool json, std::ostream &out);

}  // namespace regtool

#endif
