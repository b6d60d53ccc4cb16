/*
 * Builds one emulator per module, gives each the same script and images, then blocks in the stop
 * hook while the emulators' own threads serve.
 */
#include "module_set_program.h"

#include <exception>

#include "module_set.h"

namespace emu {

int serve_modules(const CommandLine &command_line, const ModuleProgramHooks &hooks) {
    if (command_line.data_port) {
        hooks.print_error("--data-port serves one module and cannot go with --modules (see --help)");
        return 2;
    }
    try {
        ModuleSetOptions options;
        options.modules = command_line.modules;
        options.module = command_line.emulator;
        // serving_threads stays 0, since emulator(i) below throws with shared threads. The set
        // lives inside the try block, so any way out of it stops serving.
        ModuleSet modules(options);
        for (std::size_t i = 0; i < modules.size(); ++i) {
            Emulator &emulator = modules.emulator(i);
            for (const Fault &fault : command_line.script) emulator.script(fault);
            if (const std::string problem = hooks.load_images(emulator); !problem.empty()) {
                hooks.print_error(problem);
                return 2;
            }
        }
        // Announced after the last image is loaded, so a failed load prints no listening line at
        // all.
        for (std::size_t i = 0; i < modules.size(); ++i) hooks.print_listening(modules.emulator(i));
        hooks.wait_for_stop();
    } catch (const std::exception &error) {
        hooks.print_error(error.what());
        return 1;
    }
    return 0;
}

}  // namespace emu
