// riltobcp-emulator: serves an emulated module's register bus until SIGINT or
// SIGTERM. All of the program's own text (the listening line, request lines,
// errors) is made in this file; the --help text comes from command_line.cpp.
#include <arpa/inet.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "data_port.h"
#include "emulator.h"
#include "module_set_program.h"
#include "register_map.h"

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
void print_request(const emu::RequestEvent &event) {
    const std::string from = endpoint_text(event.peer);
    if (!event.is_request) {
        std::printf("ignored %zu bytes from %s\n", event.datagram_bytes, from.c_str());
    } else {
        std::printf("%s id %u address 0x%08x length %u from %s", event.kind == emu::RequestKind::read ? "read" : "write",
                    unsigned{event.id}, unsigned{event.address}, unsigned{event.length}, from.c_str());
        if (event.fault != emu::Fault::Kind::none) std::printf(" fault %s", emu::fault_kind_name(event.fault));
        std::printf("\n");
    }
    std::fflush(stdout);
}

void print_error(const std::string &what) {
    std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
    std::fflush(stderr);
}

// Loads the initial register images in order; returns "" or what went wrong.
// Raw images must fit the register space; map values sit at their bus
// addresses, which wrap like every request's.
std::string load_images(emu::Emulator &emulator, const std::vector<emu::RegisterImage> &images, bool verbose) {
    for (const emu::RegisterImage &image : images) {
        if (image.format == emu::RegisterImage::Format::map) {
            regtool::MapLoad loaded = regtool::RegisterMap::load(image.path);
            if (!loaded.error.empty()) return loaded.error;
            std::size_t values = 0;
            for (const regtool::MapEntry &entry : loaded.map.entries()) {
                if (!entry.has_initial_value) continue;
                emulator.load(entry.address, entry.initial_value);
                ++values;
            }
            if (verbose) std::printf("loaded %s: %zu initial values\n", image.path.c_str(), values);
            continue;
        }
        std::ifstream file(image.path, std::ios::binary);
        if (!file.is_open()) return "image " + image.path + ": cannot be read";
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (file.bad()) return "image " + image.path + ": cannot be read";
        if (image.address > emulator.register_bytes() || bytes.size() > emulator.register_bytes() - image.address) {
            char where[128];
            std::snprintf(where, sizeof where, ": %zu bytes at 0x%x do not fit the register space of %zu bytes",
                          bytes.size(), unsigned{image.address}, emulator.register_bytes());
            return "image " + image.path + where + " (see --registers)";
        }
        emulator.load(image.address, bytes);
        if (verbose) std::printf("loaded %s: %zu bytes at 0x%08x\n", image.path.c_str(), bytes.size(), unsigned{image.address});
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
    if (command_line.verbose) command_line.emulator.on_request = print_request;

    const sigset_t stop_signals = block_stop_signals();
    if (command_line.modules > 1)
        return emu::serve_modules(command_line, {[&](emu::Emulator &e) { return load_images(e, command_line.images, command_line.verbose); },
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
            data_port.emplace(emu::DataPortOptions{emulator.bind_address(), *command_line.data_port});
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
    return 0;
}
