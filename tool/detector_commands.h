// riltobcp-reg --detector FILE [--only PATTERN] COMMAND ...: a command on every
// module of a detector file (riltobcp_detector.h), or on those whose names
// match the pattern, each module with its own address, port and map.
//
// `get` of a register, an element or a field reads all modules in one sweep
// of a group (riltobcp_group.h), so it takes about one round trip and a
// silent module one time-out in all. Every other command (set, an array's
// get, read, write, dump) runs module after module. Each line a module's
// command writes goes to `out` behind the module's name, one row per module
// for get and set; a module's failure goes to `err` the same way, and the
// others still run.
#ifndef TOOL_DETECTOR_COMMANDS_H
#define TOOL_DETECTOR_COMMANDS_H

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "commands.h"
#include "regmap/regmap.h"

namespace regtool {

// The command on one module, as the tool runs it for a single module.
using ModuleCommand =
    std::function<Outcome(const ModuleSettings &, const RegisterMap *, std::string_view map_file, std::ostream &)>;

struct DetectorRun {
    std::string detector_file;
    std::string only = "*";  // shell pattern over module names
    float timeout_seconds = SOCK_DEFAULT_TIMEOUT;
    bool needs_map = false;  // the command reads names from a map
    bool sweep_get = false;  // get NAME: one sweep
    std::string name;        // for sweep_get
};

// Runs the command on the detector's modules in file order. Returns the exit
// status: ok, or that of the first module that failed; usage for a detector
// file, or a map, that cannot be read, and for a pattern that picks nobody.
int run_on_detector(const DetectorRun &run, const ModuleCommand &command, std::ostream &out, std::ostream &err);

}  // namespace regtool

#endif
