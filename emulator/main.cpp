// riltobcp-emulator: serves an emulated module's register bus until SIGINT or
// SIGTERM. All of the program's own text (the listening line, request lines,
// errors) is made in this file; the --help text comes from command_line.cpp.
//
// The request lines of --verbose go out through a LogOutput: a reader that
// falls behind loses lines (counted, and reported on stderr at the end)
// rather than stalling the server, and one that goes away ends the logging,
// not the program.
#include <arpa/inet.h>
#include <signal.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "data_port.h"
#include "emulator.h"
#include "input_file.h"
#include "log_output.h"
#include "module_set_program.h"
#include "regmap/regmap.h"

namespace {

constexpr const char *kProgram = "riltobcp-emulator";

std::string endpoint_text(const sockaddr_in &peer) {
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

void print_listening(const emu::Emulator &emulator) {
    std::printf("listening udp %s:%u\n", emulator.bind_address().c_str(), unsigned{emulator.port()});
    std::fflush(stdout);
}

// One line per datagram, e.g.
//   "read id 1 address 0x00000010 length 4 from 127.0.0.1:40522"
//   "write id 1 address 0x00000123 length 4 from 127.0.0.1:40522 fault drop"
//   "ignored 5 bytes from 127.0.0.1:40522"
std::string request_line(const emu::RequestEvent &event) {
    const std::string from = endpoint_text(event.peer);
    char line[256];
    if (!event.is_request) {
        std::snprintf(line, sizeof line, "ignored %zu bytes from %s\n", event.datagram_bytes, from.c_str());
    } else {
        std::snprintf(line, sizeof line, "%s id %u address 0x%08x length %u from %s%s%s\n",
                      event.kind == emu::RequestKind::read ? "read" : "write", unsigned{event.id},
                      unsigned{event.address}, unsigned{event.length}, from.c_str(),
                      event.fault != emu::Fault::Kind::none ? " fault " : "",
                      event.fault != emu::Fault::Kind::none ? emu::fault_kind_name(event.fault) : "");
    }
    return line;
}

// Control bytes of what was given (a file name, an option's value) are shown
// as \xHH, so that an error line cannot garble the terminal.
void print_error(const std::string &what) {
    std::string shown;
    for (const char c : what) {
        const auto byte = static_cast<unsigned char>(c);
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", unsigned{byte});
        shown += byte < 0x20 || byte == 0x7f ? std::string(escape) : std::string(1, c);
    }
    std::fprintf(stderr, "%s: %s\n", kProgram, shown.c_str());
    std::fflush(stderr);
}

// "image regs.bin: " / "map regs.map: " and why the file cannot be used.
std::string input_problem(const char *kind, const std::string &path, const emu::InputFile &file,
                          std::size_t register_bytes, uint32_t address) {
    const std::string start = std::string(kind) + " " + path + ": ";
    switch (file.problem) {
    case emu::InputFile::Problem::none: break;
    case emu::InputFile::Problem::cannot_open: return start + "cannot open: " + std::strerror(file.error_number);
    case emu::InputFile::Problem::read_failed: return start + "cannot read: " + std::strerror(file.error_number);
    case emu::InputFile::Problem::not_regular:
        return start + "not a regular file (" + emu::file_type_name(file.mode) + ")";
    case emu::InputFile::Problem::too_large: {
        char what[200];
        std::snprintf(what, sizeof what,
                      "%s%llu bytes at 0x%x do not fit the register space of %zu bytes (see --registers)",
                      file.size_is_lower_bound ? "more than " : "", static_cast<unsigned long long>(file.size),
                      unsigned{address}, register_bytes);
        return start + what;
    }
    }
    return start + "cannot be used";
}

// Loads the initial register images in order; returns "" or what went wrong.
// Raw images must fit the register space; map values sit at their bus
// addresses, which wrap like every request's.
std::string load_images(emu::Emulator &emulator, const std::vector<emu::RegisterImage> &images, bool verbose) {
    for (const emu::RegisterImage &image : images) {
        if (image.format == emu::RegisterImage::Format::map) {
            // The map loader reads what it is given: refuse devices, FIFOs and directories first.
            if (const emu::InputFile file = emu::check_input_file(image.path);
                file.problem != emu::InputFile::Problem::none)
                return input_problem("map", image.path, file, 0, 0);
            regmap::MapLoad loaded = regmap::RegisterMap::load(image.path);
            if (!loaded.error.empty()) return loaded.error;
            // Registers, array elements and fields with "= VALUE", each at its bus address.
            const std::vector<regmap::RegisterMap::InitialBytes> values = loaded.map.initial_values();
            for (const regmap::RegisterMap::InitialBytes &value : values) emulator.load(value.address, value.bytes);
            if (verbose) std::printf("loaded %s: %zu initial values\n", image.path.c_str(), values.size());
            continue;
        }
        const std::size_t room =
            image.address < emulator.register_bytes() ? emulator.register_bytes() - image.address : 0;
        const emu::InputFile file = emu::read_input_file(image.path, room);
        if (file.problem != emu::InputFile::Problem::none)
            return input_problem("image", image.path, file, emulator.register_bytes(), image.address);
        emulator.load(image.address, file.bytes);
        if (verbose)
            std::printf("loaded %s: %zu bytes at 0x%08x\n", image.path.c_str(), file.bytes.size(),
                        unsigned{image.address});
    }
    std::fflush(stdout);
    return {};
}

// Blocks the stop signals in this thread, and so in every thread started
// later, so that wait_for_stop_signal receives them synchronously. The
// default action is restored first: a shell that starts us in the background
// hands SIGINT down ignored.
sigset_t block_stop_signals() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

void wait_for_stop_signal(const sigset_t &signals) {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    emu::CommandLineResult parsed = emu::parse_command_line(arguments);
    if (!parsed.error.empty()) {
        print_error(parsed.error + " (see --help)");
        return 2;
    }
    emu::CommandLine &command_line = parsed.command_line;
    if (command_line.show_help) {
        std::fputs(emu::usage_text().c_str(), stdout);
        return 0;
    }
    // A write to a pipe whose reader has gone fails with EPIPE instead of killing us.
    std::signal(SIGPIPE, SIG_IGN);
    emu::LogOutput log(STDOUT_FILENO);
    if (command_line.verbose)
        command_line.emulator.on_request = [&log](const emu::RequestEvent &event) {
            log.write_line(request_line(event));
        };

    const sigset_t stop_signals = block_stop_signals();
    if (command_line.modules > 1)
        return emu::serve_modules(
            command_line, {[&](emu::Emulator &e) { return load_images(e, command_line.images, command_line.verbose); },
                           print_listening, print_error, [&] { wait_for_stop_signal(stop_signals); }});
    try {
        emu::Emulator emulator(command_line.emulator);
        for (emu::Fault &fault : command_line.script) emulator.script(std::move(fault));
        if (const std::string problem = load_images(emulator, command_line.images, command_line.verbose);
            !problem.empty()) {
            print_error(problem);
            return 2;
        }
        print_listening(emulator);
        std::optional<emu::DataPort> data_port;
        if (command_line.data_port) {
            emu::DataPortOptions options{.bind_address = emulator.bind_address(), .port = *command_line.data_port};
            if (command_line.data_idle_timeout) options.idle_timeout = *command_line.data_idle_timeout;
            data_port.emplace(options);
            if (command_line.data_words) data_port->set_data_words(*command_line.data_words);
            if (command_line.data_count) data_port->set_announced_count(*command_line.data_count);
            if (!command_line.data_pattern.empty()) data_port->set_pattern(command_line.data_pattern);
            std::printf("listening tcp %s:%u\n", data_port->bind_address().c_str(), unsigned{data_port->port()});
            std::fflush(stdout);
        }

        wait_for_stop_signal(stop_signals);
    } catch (const std::exception &error) {
        print_error(error.what());
        return 1;
    }
    // The serving threads have stopped: the counts are final.
    if (const uint64_t dropped = log.dropped(); dropped > 0) {
        const std::string line = std::string(kProgram) + ": " + std::to_string(dropped) + " of " +
                                 std::to_string(dropped + log.written()) +
                                 " request lines not printed (stdout was full or closed)\n";
        emu::LogOutput(STDERR_FILENO).write_line(line);
    }
    return 0;
}
