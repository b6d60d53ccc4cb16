// emu::ModuleSet: a whole detector's modules emulated in one process, one UDP
// port each, for tests, benchmarks and for trying a detector without hardware.
//
// Two ways to serve them:
//   - serving_threads 0 (the default): one emu::Emulator per module, each with
//     its own thread, so every module has the emulator's faults, script,
//     counters and request log (emulator(i));
//   - serving_threads K > 0: K threads share the modules (module i is served
//     by thread i mod K) and answer faithfully, without faults. This is for
//     many busy-polling modules: one busy-polling emulator per module would
//     take a core each, K threads take K cores.
//
// Ports: with options.module.port P > 0 the modules listen on P, P+1, ...,
// P+N-1; with 0 each gets an ephemeral port of its own (port(i)).
//
// Descriptors: two per module (its socket and the emulator's stop eventfd)
// with serving_threads 0; one per module and one per thread otherwise.
//
// Threads: the member functions may be called from any thread while the
// modules are served.
#ifndef EMULATOR_MODULE_SET_H
#define EMULATOR_MODULE_SET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"

namespace emu {

struct ModuleSetOptions {
    std::size_t modules = 1;
    // What every module is: bind address, first port, register size, busy
    // polling; with serving_threads 0 also faults and the on_request hook.
    Options module;
    std::size_t serving_threads = 0;
};

class ModuleSet {
public:
    // Binds every module and starts serving. Throws std::invalid_argument for
    // no modules, ports beyond 65535, or faults asked of shared threads;
    // std::system_error when a socket or thread cannot be set up.
    explicit ModuleSet(ModuleSetOptions options);
    ~ModuleSet();

    ModuleSet(const ModuleSet &) = delete;
    ModuleSet &operator=(const ModuleSet &) = delete;

    std::size_t size() const;
    const std::string &bind_address() const { return options_.module.bind_address; }
    uint16_t port(std::size_t module) const;

    // Register contents of one module, wrapping like the bus.
    void load(std::size_t module, uint32_t address, std::span<const uint8_t> bytes);
    std::vector<uint8_t> peek(std::size_t module, uint32_t address, std::size_t count) const;

    // Requests (reads and writes) the module has answered or faulted.
    uint64_t requests_served(std::size_t module) const;

    // The module's own emulator; throws std::logic_error with shared threads.
    Emulator &emulator(std::size_t module);

    // Stops serving every module; idempotent, the destructor calls it.
    void stop();

private:
    struct SharedModule;
    struct SharedThread;

    void start_shared();

    ModuleSetOptions options_;
    std::vector<std::unique_ptr<Emulator>> emulators_;   // serving_threads 0
    std::vector<std::unique_ptr<SharedModule>> shared_;  // serving_threads > 0
    std::vector<std::unique_ptr<SharedThread>> threads_;
};

}  // namespace emu

#endif
