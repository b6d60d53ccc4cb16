#include "register_tool.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <string>
#include <vector>

#include "commands.h"
#include "messages.h"
#include "register_map.h"
#include "riltobcp.h"

namespace regtool {

namespace {

constexpr double kMaxTimeoutSeconds = 3600;

struct Arguments {
    std::string ip_address = "127.0.0.1";
    int port = 4660;
    double timeout_seconds = SOCK_DEFAULT_TIMEOUT;
    bool trace = false;
    int spin_cap_us = SOCK_DEFAULT_SPIN_CAP_US;
    std::string map_file;
    bool raw = false;
    std::string address;
    std::string count;
    std::vector<std::string> hex_words;
    std::string name;
    std::string value;
};

std::string joined(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

bool is_dotted_ipv4(const std::string &text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

int report(const Outcome &outcome, std::ostream &err) {
    if (outcome.status != ExitStatus::ok) err << text::error_line(outcome.error) << std::flush;
    return static_cast<int>(outcome.status);
}

int usage(const std::string &message, std::ostream &err) {
    return report({ExitStatus::usage, message}, err);
}

}  // namespace

int run_register_tool(int argc, const char *const *argv, std::ostream &out, std::ostream &err) {
    Arguments arguments;
    CLI::App app{text::program_description(), text::kProgram};
    app.footer(text::program_footer());
    app.fallthrough();
    app.require_subcommand(1);
    app.set_version_flag("--version", text::version_text());
    // A later global option overrides an earlier one, so a shell alias can carry defaults.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--ip", arguments.ip_address, "module address, dotted IPv4")->capture_default_str();
    app.add_option("--port", arguments.port, "module's UDP port (read, write, get; set: see below)")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    app.add_option("--timeout", arguments.timeout_seconds, "seconds to wait for each reply")
        ->capture_default_str();
    app.add_flag("--trace", arguments.trace, "turn on the library's trace (riltobcp_debug), on stdout");
    app.add_option("--spin-cap", arguments.spin_cap_us,
                   "microseconds a receive may spin before it blocks; 0 turns spinning off")
        ->check(CLI::Range(0, SOCK_MAX_SPIN_CAP_US))
        ->capture_default_str();
    app.add_option("--map", arguments.map_file, "register map file (get, set, list)");

    CLI::App *read = app.add_subcommand("read", text::read_help());
    read->footer(text::read_footer());
    read->add_option("ADDRESS", arguments.address, "bus address of the first byte")->required();
    read->add_option("COUNT", arguments.count, "number of bytes")->required();
    read->add_flag("--raw", arguments.raw, "raw bytes to stdout instead of the hex dump");

    CLI::App *write = app.add_subcommand("write", text::write_help());
    write->footer(text::write_footer());
    write->add_option("ADDRESS", arguments.address, "bus address of the first byte")->required();
    write->add_option("HEXBYTES", arguments.hex_words, "the bytes, e.g. 01020304 or 01 02 03 04")->required();

    CLI::App *get = app.add_subcommand("get", text::get_help());
    get->footer(text::get_footer());
    get->add_option("NAME", arguments.name, "register name or abbreviation")->required();

    CLI::App *set = app.add_subcommand("set", text::set_help());
    set->footer(text::set_footer());
    set->add_option("NAME", arguments.name, "register name or abbreviation")->required();
    set->add_option("VALUE", arguments.value, "the new value")->required();

    CLI::App *list = app.add_subcommand("list", text::list_help());
    list->footer(text::list_footer());

    app.failure_message([](const CLI::App *, const CLI::Error &error) {
        return text::error_line(text::usage_problem(error.what()));
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int status = app.exit(error, out, err);
        return status == 0 ? 0 : static_cast<int>(ExitStatus::usage);
    }

    if (!is_dotted_ipv4(arguments.ip_address)) return usage(text::bad_module_address(arguments.ip_address), err);
    if (!(std::isfinite(arguments.timeout_seconds) && arguments.timeout_seconds > 0 &&
          arguments.timeout_seconds <= kMaxTimeoutSeconds))
        return usage(text::bad_timeout(arguments.timeout_seconds), err);
    ModuleSettings module;
    module.ip_address = arguments.ip_address;
    module.port = static_cast<uint16_t>(arguments.port);
    module.timeout_seconds = static_cast<float>(arguments.timeout_seconds);
    riltobcp_debug = arguments.trace ? 1 : 0;
    sock_set_spin(arguments.spin_cap_us);

    if (read->parsed()) return report(read_block(module, arguments.address, arguments.count, arguments.raw, out), err);
    if (write->parsed()) return report(write_block(module, arguments.address, joined(arguments.hex_words)), err);

    // The rest work on the register map.
    const std::string command = get->parsed() ? "get" : set->parsed() ? "set" : "list";
    if (arguments.map_file.empty()) return usage(text::map_needed(command), err);
    MapLoad loaded = RegisterMap::load(arguments.map_file);
    if (!loaded.error.empty()) return usage(loaded.error, err);
    RegisterMap &map = loaded.map;
    if (get->parsed()) return report(get_register(module, map, arguments.map_file, arguments.name, out), err);
    if (set->parsed())
        return report(set_register(module, map, arguments.map_file, arguments.name, arguments.value), err);
    return report(list_registers(map, out), err);
}

}  // namespace regtool
