// riltobcp-reg's command line: parses it, runs the one command it names
// (commands.h) and reports, so that main() and the tests call the same thing.
//
//   riltobcp-reg [--ip A] [--port N] [--timeout S] [--trace] [--map FILE] COMMAND ...
//   riltobcp-reg --detector FILE [--only PATTERN] [--timeout S] COMMAND ...  (detector_commands.h)
//   COMMAND: read ADDRESS COUNT [--raw] | write ADDRESS HEXBYTES... |
//            get NAME | set NAME VALUE | list | dump [--json] |
//            run FILE|- [--keep-going]
//
// The global options may also follow the command. Results go to `out`;
// --help goes to `out` with status 0; every failure is one line on `err`.
// The return value is the exit status (commands.h: ExitStatus); CLI11's parse
// errors all become 2, like every other usage error.
#ifndef TOOL_REGISTER_TOOL_H
#define TOOL_REGISTER_TOOL_H

#include <istream>
#include <ostream>

namespace regtool {

int run_register_tool(int argc, const char *const *argv, std::ostream &out, std::ostream &err);
// The same; `run -` reads its operations from `in` (the other form: std::cin).
int run_register_tool(int argc, const char *const *argv, std::istream &in, std::ostream &out, std::ostream &err);

}  // namespace regtool

#endif
