// riltobcp-emulator --modules N: the program serving N modules at once, one
// emu::Emulator each, on ports PORT..PORT+N-1 (port 0: N ephemeral ports).
// Every module gets the same options, fault script and register images, and
// announces itself with its own "listening udp ADDR:PORT" line, in order.
// The program's text is made by main.cpp, through the hooks.
#ifndef EMULATOR_MODULE_SET_PROGRAM_H
#define EMULATOR_MODULE_SET_PROGRAM_H

#include <functional>
#include <string>

#include "command_line.h"

namespace emu {

struct ModuleProgramHooks {
    // Loads the command line's register images into one module; "" or the reason it could not.
    std::function<std::string(Emulator &)> load_images;
    std::function<void(const Emulator &)> print_listening;
    std::function<void(const std::string &)> print_error;
    std::function<void()> wait_for_stop;
};

// Serves until wait_for_stop returns. Returns the program's exit status:
// 0, 1 when a module could not be set up, 2 for a usage error.
int serve_modules(const CommandLine &command_line, const ModuleProgramHooks &hooks);

}  // namespace emu

#endif
