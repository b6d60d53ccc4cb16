// Register reads through the Tango device server beside direct library reads,
// against one emulator (in this process) with the example map's registers.
//
//   library_read_one            riltobcp_read_registers of one register (ctrl, 2 bytes)
//   tango_read_one              DeviceProxy::read_attribute("ctrl") through riltobcp-tango
//   tango_all_in_one_request    read_attributes() of every readable attribute of the map
//   tango_all_one_per_request   read_attribute() of each of them, one request each
//
// Counters: attributes/s (attributes delivered per second of real time) and
// bus_reads/request (read transactions the emulator served per client
// request). Time is real time; the server is a separate process
// (riltobcp-tango, started here with a property file on a loopback endpoint).
//
// Own flags (after the benchmark library's):
//   --server=PATH   the riltobcp-tango program (default: beside this program, ../tango/riltobcp-tango)
//   --map=PATH      the register map (default: examples/module.map of the source tree)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <tango.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "attribute_model.h"
#include "emulator.h"
#include "riltobcp.h"

#ifndef RILTOBCP_SOURCE_DIR
// Without a definition from the build, the default map path is relative to the working directory.
#define RILTOBCP_SOURCE_DIR "."
#endif

namespace {

std::string server_path;
std::string map_path = RILTOBCP_SOURCE_DIR "/examples/module.map";

// The device server as a child process, stopped with SIGTERM at the end.
class ServerProcess {
public:
    // Starts the server and returns only once its log holds the ready line, so the caller can
    // connect straight away. It throws when the child ends first or the wait runs out.
    ServerProcess(const std::string &properties, int port) {
        log_ = "/tmp/riltobcp-tango-bench-" + std::to_string(getpid()) + ".log";
        pid_ = fork();
        if (pid_ == 0) {
            // Both output streams go to the log, which is the parent's only source for the ready
            // line and for the text of a failure.
            const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            const std::string file = "-file=" + properties;
            const std::string endpoint = "giop:tcp:127.0.0.1:" + std::to_string(port);
            execl(server_path.c_str(), server_path.c_str(), "bench", file.c_str(), "-ORBendPoint", endpoint.c_str(),
                  static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that
            // the child copied from the parent, which would otherwise run or be flushed twice.
            _exit(127);
        }
        // 600 rounds with a pause of 50 ms allow about 30 seconds for the start.
        for (int i = 0; i < 600; ++i) {
            std::ifstream log(log_);
            // The whole log is read again in each round, so a ready line that was half written
            // last time is found complete in a later one.
            const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
            if (text.find("Ready to accept request") != std::string::npos) return;
            // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has
            // ended.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) throw std::runtime_error("riltobcp-tango ended: " + text);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("riltobcp-tango did not start");
    }
    // Waiting after the signal reaps the child, and the log is removed only when the server no
    // longer writes to it.
    ~ServerProcess() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        unlink(log_.c_str());
    }

private:
    pid_t pid_ = -1;
    std::string log_;
};

// Binding with port 0 makes the kernel choose a port, and getsockname reads it back. The socket is
// closed before returning so that the server can bind the number itself.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// One emulator, one server, one proxy for the whole run.
struct Setup {
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<Tango::DeviceProxy> device;
    std::vector<std::string> readable;  // every readable attribute of the map
    std::string properties;

    // The order follows the dependencies: the map gives the emulator its contents, the emulator's
    // port goes into the property file, the server reads that file at its start, and the proxy
    // needs the running server.
    Setup() {
        rtango::AttributeModelsLoad loaded = rtango::load_attribute_models(map_path);
        if (!loaded.error.empty()) throw std::runtime_error(loaded.error);
        emulator = std::make_unique<emu::Emulator>();
        for (const auto &initial : loaded.map.initial_values()) emulator->load(initial.address, initial.bytes);
        for (const rtango::AttributeModel &model : loaded.models)
            if (model.readable) readable.push_back(model.name);

        const int port = free_port();
        properties = "/tmp/riltobcp-tango-bench-" + std::to_string(getpid()) + ".properties";
        std::ofstream file(properties);
        file << "riltobcp-tango/bench/DEVICE/DetectorModule: \"bench/detector/module\"\n"
             << "bench/detector/module->Port: " << emulator->port() << "\n"
             << "bench/detector/module->MapFile: \"" << map_path << "\"\n";
        // Closed before the server starts, so that the buffered text is on file when the child
        // reads it.
        file.close();
        server = std::make_unique<ServerProcess>(properties, port);
        // The suffix #dbase=no makes the proxy go straight to this host and port instead of asking
        // a Tango database for the device.
        std::string name = "tango://127.0.0.1:" + std::to_string(port) + "/bench/detector/module#dbase=no";
        device = std::make_unique<Tango::DeviceProxy>(name);
    }
    // Takes things down in reverse: the proxy while its server still runs, then the server while
    // the emulator still exists. The emulator goes last, as a member destroyed after this body.
    ~Setup() {
        device.reset();
        server.reset();
        unlink(properties.c_str());
    }
};

std::unique_ptr<Setup> the_setup;  // made in main, gone before Tango's own clean-up at exit

Setup &setup() { return *the_setup; }

// The emulator's count of served reads runs on across benchmarks, so each one passes the value
// from before its loop and only the difference is used. For 20 attributes and 1000 iterations, one
// request each makes 20000 requests, while a single combined request makes 1000; both deliver
// 20000 attributes.
void count(benchmark::State &state, uint64_t reads_before, std::size_t attributes_per_iteration,
           std::size_t requests_per_iteration) {
    const uint64_t reads = setup().emulator->counters().reads_served - reads_before;
    state.counters["attributes/s"] =
        benchmark::Counter(double(state.iterations() * attributes_per_iteration), benchmark::Counter::kIsRate);
    state.counters["bus_reads/request"] = double(reads) / double(state.iterations() * requests_per_iteration);
}

void library_read_one(benchmark::State &state) {
    Setup &s = setup();
    std::string address = "127.0.0.1";
    riltobcp_header connection{};
    riltobcp_open(&connection, address.data(), s.emulator->port(), 255);
    riltobcp_connect(&connection);
    uint8_t bytes[2];
    int retlen = 0;
    // Taken after connecting, so that only reads from the timed loop enter the count.
    const uint64_t before = s.emulator->counters().reads_served;
    for (auto _ : state) {
        if (riltobcp_read_registers(&connection, 0x0004, bytes, 2, &retlen) < 0) state.SkipWithError("read failed");
    }
    count(state, before, 1, 1);
    riltobcp_disconnect(&connection);
    riltobcp_close(&connection);
}

void tango_read_one(benchmark::State &state) {
    Setup &s = setup();
    const uint64_t before = s.emulator->counters().reads_served;
    Tango::DevUShort value = 0;
    for (auto _ : state) {
        Tango::DeviceAttribute attribute = s.device->read_attribute("ctrl");
        // Extraction is inside the loop, so the time includes unpacking the value on the client,
        // as a real reader would need.
        attribute >> value;
        benchmark::DoNotOptimize(value);
    }
    count(state, before, 1, 1);
}

void tango_all_in_one_request(benchmark::State &state) {
    Setup &s = setup();
    // A copy of its own, because read_attributes takes a non-const reference to the names.
    std::vector<std::string> names = s.readable;
    const uint64_t before = s.emulator->counters().reads_served;
    for (auto _ : state) {
        // The call returns a vector on the heap that the caller must free, hence the unique_ptr.
        std::unique_ptr<std::vector<Tango::DeviceAttribute>> values(s.device->read_attributes(names));
        benchmark::DoNotOptimize(values->size());
    }
    count(state, before, names.size(), 1);
    state.SetLabel(std::to_string(names.size()) + " attributes");
}

void tango_all_one_per_request(benchmark::State &state) {
    Setup &s = setup();
    std::vector<std::string> names = s.readable;
    const uint64_t before = s.emulator->counters().reads_served;
    for (auto _ : state) {
        for (std::string &name : names) {
            Tango::DeviceAttribute attribute = s.device->read_attribute(name);
            // Asking for the element count uses the reply without extracting a value, which would
            // need the type of each attribute.
            benchmark::DoNotOptimize(attribute.get_nb_read());
        }
    }
    count(state, before, names.size(), names.size());
    state.SetLabel(std::to_string(names.size()) + " attributes");
}

}  // namespace

// Real time is needed because the server works in another process, whose CPU time this process's
// clock does not include.
BENCHMARK(library_read_one)->UseRealTime();
BENCHMARK(tango_read_one)->UseRealTime();
BENCHMARK(tango_all_in_one_request)->UseRealTime();
BENCHMARK(tango_all_one_per_request)->UseRealTime();

int main(int argc, char **argv) {
    // Removes the flags that the benchmark library recognises from argv, so the loop below meets
    // only this program's own.
    benchmark::Initialize(&argc, argv);
    std::string self = argv[0];
    // Keeps argv[0] up to its last slash: build/bench/x gives build/bench/../tango/riltobcp-tango.
    // Without a slash, npos + 1 wraps to 0 and the path becomes relative to the working directory.
    server_path = self.substr(0, self.find_last_of('/') + 1) + "../tango/riltobcp-tango";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // rfind with position 0 tests only the start of the argument. The 9 and the 6 below are
        // the lengths of the two prefixes.
        if (argument.rfind("--server=", 0) == 0)
            server_path = argument.substr(9);
        else if (argument.rfind("--map=", 0) == 0)
            map_path = argument.substr(6);
        else {
            std::fprintf(stderr, "riltobcp-tango-bench: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    try {
        the_setup = std::make_unique<Setup>();
        benchmark::RunSpecifiedBenchmarks();
        the_setup.reset();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "riltobcp-tango-bench: %s\n", error.what());
        return 1;
    } catch (const Tango::DevFailed &error) {
        // DevFailed is a CORBA exception and not a std::exception, so it needs a handler of its
        // own.
        Tango::Except::print_exception(error);
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
