/*
 * Turns a riltobcp-reg command line, or the lines of an operations list, into calls on the
 * register commands and returns the exit status. The global options are parsed into one struct and
 * the command's words into another, then the text values are checked and copied into module
 * settings. Control goes one of three ways: to a detector file's modules, to an operations list,
 * or to a single command, and all three reach the same dispatch function. An operations list is
 * read, parsed and checked in full before its first operation runs. CLI11 writes into the argument
 * structs by reference, so they must stay in place until parsing is over.
 */
#include "register_tool.h"

#include <arpa/inet.h>

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "detector_commands.h"
#include "map_commands.h"
#include "messages.h"
#include "riltobcp.h"

namespace regtool {

namespace {

// The limit is inclusive and is compared as a double, before the value is narrowed to float: 3600
// passes, 3600.5 does not.
constexpr double kMaxTimeoutSeconds = 3600;

// Uses %g because it drops trailing zeros: 2.5 gives "2.5", where std::to_string would give
// "2.500000". The text serves as the option's default, so it is shown in the help and must itself
// pass parse_timeout.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The initial values double as the defaults that the help text shows, through capture_default_str.
// CLI11 stores into these fields during the parse; the checks that follow it turn the text fields
// into numbers.
struct Arguments {
    std::string ip_address = "127.0.0.1";
    int port = RILTOBCP_DEFAULT_PORT;
    // Taken as text and checked here, so that '' or 'abc' is refused, not read as 0.
    std::string timeout_text = seconds_text(SOCK_DEFAULT_TIMEOUT);
    bool trace = false;
    // Kept as text for the same reason as the timeout; parse_spin_cap decides what counts as a
    // number.
    std::string spin_cap_text = std::to_string(SOCK_DEFAULT_SPIN_CAP_US);
    std::string map_file;
    std::string detector_file;  // --detector: the command on every module of the file (detector_commands.h)
    std::string only = "*";
};

// Puts one blank between words and none at the ends: {"01", "02"} gives "01 02". Both check_write
// and write_block get their bytes through it, so the check sees the same text as the write.
std::string joined(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// inet_pton takes four decimal parts and nothing else, so host names and short forms such as
// "127.1" are refused.
bool is_dotted_ipv4(const std::string &text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Seconds above 0 and at most kMaxTimeoutSeconds, written out in full; nullopt otherwise.
std::optional<double> parse_timeout(const std::string &text) {
    // strtod skips leading blanks without complaint, so " 5" has to be refused here. Empty text
    // needs its own test too, as the end pointer check below would accept it.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    // The whole text must have been consumed: for "5s" the end pointer stops at the 's' and the
    // value is refused. errno catches numbers outside the range of a double, such as 1e999.
    if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
    // The socket layer holds a float, and takes a value that is not above 0 for its default.
    if (!(std::isfinite(seconds) && static_cast<float>(seconds) > 0 && seconds <= kMaxTimeoutSeconds))
        return std::nullopt;
    return seconds;
}

// A whole number of microseconds in 0..SOCK_MAX_SPIN_CAP_US, digits only; nullopt otherwise.
std::optional<int> parse_spin_cap(const std::string &text) {
    // Nine digits at most keeps std::stoi from throwing: 999999999 still fits a 32-bit int. As
    // only digits get through, signs, blanks and hex are refused, and the result cannot be
    // negative.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int cap = std::stoi(text);
    if (cap > SOCK_MAX_SPIN_CAP_US) return std::nullopt;
    return cap;
}

// Prints nothing for an ok outcome, so callers can pass any result straight through. The status
// becomes the process exit code.
int report(const Outcome &outcome, std::ostream &err) {
    if (outcome.status != ExitStatus::ok) err << text::error_line(outcome.error) << std::flush;
    return static_cast<int>(outcome.status);
}

int usage(const std::string &message, std::ostream &err) { return report({ExitStatus::usage, message}, err); }

// A new command needs a name in command_name, an entry in add_commands, a case in execute and, if
// it works on registers by name, a place in needs_map.
enum class Command { read, write, get, set, list, dump, run };

const char *command_name(Command command) {
    switch (command) {
    case Command::read: return "read";
    case Command::write: return "write";
    case Command::get: return "get";
    case Command::set: return "set";
    case Command::list: return "list";
    case Command::dump: return "dump";
    case Command::run: return "run";
    }
    return "?";
}

// run is left out on purpose: whether a list needs a map depends on its lines, and check_operation
// asks this question again for each of them.
bool needs_map(Command command) {
    return command == Command::get || command == Command::set || command == Command::list || command == Command::dump;
}

// What a command's own words say.
struct CommandArguments {
    // The commands share these fields, for example name for both get and set. They do not collide,
    // because a parse accepts exactly one command and each list line fills its own instance.
    bool raw = false;
    // Address and count stay text here; the read and write functions and their checks receive them
    // as typed.
    std::string address;
    std::string count;
    std::vector<std::string> hex_words;
    std::string name;
    std::string value;
    bool json = false;
    std::string list_file;
    bool keep_going = false;
};

// The pointers belong to the CLI::App that created the subcommands, so this must not be used after
// that app is gone.
struct Subcommands {
    std::vector<std::pair<Command, CLI::App *>> apps;
    // Empty until a parse has succeeded. The callers dereference the result without a test, which
    // holds because both apps require a subcommand and a failed parse returns first.
    std::optional<Command> parsed() const {
        for (const auto &[command, app] : apps)
            if (app->parsed()) return command;
        return std::nullopt;
    }
};

// The commands, on the command line and (without run and --help) on the lines of an operations list.
Subcommands add_commands(CLI::App &app, CommandArguments &arguments, bool in_list) {
    // The options below bind to `arguments` by reference, so that object must neither move nor die
    // before the parse is done.
    Subcommands commands;
    const auto add = [&](Command command, const std::string &help, const std::string &footer) {
        CLI::App *sub = app.add_subcommand(command_name(command), help);
        sub->footer(footer);
        // Called without a name, this removes the help flag, so --help in a list line is a parse
        // error instead of a request for help.
        if (in_list) sub->set_help_flag();
        commands.apps.emplace_back(command, sub);
        return sub;
    };
    CLI::App *read = add(Command::read, text::read_help(), text::read_footer());
    read->add_option("ADDRESS", arguments.address, "bus address of the first byte")->required();
    read->add_option("COUNT", arguments.count, "number of bytes")->required();
    read->add_flag("--raw", arguments.raw, "raw bytes to stdout instead of the hex dump");

    CLI::App *write = add(Command::write, text::write_help(), text::write_footer());
    write->add_option("ADDRESS", arguments.address, "bus address of the first byte")->required();
    // The vector collects all the words that follow, so "01 02 03 04" may be typed with or without
    // quotes.
    write->add_option("HEXBYTES", arguments.hex_words, "the bytes, e.g. 01020304 or 01 02 03 04")->required();

    CLI::App *get = add(Command::get, text::get_help(), text::get_footer());
    get->add_option("NAME", arguments.name, "register, NAME[I] element or REG.FIELD, or an abbreviation")->required();

    CLI::App *set = add(Command::set, text::set_help(), text::set_footer());
    set->add_option("NAME", arguments.name, "register, NAME[I] element or REG.FIELD, or an abbreviation")->required();
    set->add_option("VALUE", arguments.value, "the new value")->required();

    add(Command::list, text::list_help(), text::list_footer());

    CLI::App *dump = add(Command::dump, text::dump_help(), text::dump_footer());
    dump->add_flag("--json", arguments.json, "JSON instead of the table");

    // Leaving run out of the list grammar keeps a list from starting another list.
    if (!in_list) {
        CLI::App *run = add(Command::run, text::run_help(), text::run_footer());
        run->add_option("FILE", arguments.list_file, "the operations list, - for standard input")->required();
        run->add_flag("--keep-going", arguments.keep_going, "run every line, also after a failure");
    }
    return commands;
}

Outcome execute(Command command, const CommandArguments &arguments, const ModuleSettings &module,
                const RegisterMap *map, std::string_view map_file, std::ostream &out) {
    // The get, set, list and dump cases dereference map, so this test has to stay ahead of the
    // switch.
    if (needs_map(command) && map == nullptr) return usage_error(text::map_needed(command_name(command)));
    switch (command) {
    case Command::read: return read_block(module, arguments.address, arguments.count, arguments.raw, out);
    case Command::write: return write_block(module, arguments.address, joined(arguments.hex_words));
    case Command::get: return get_register(module, *map, map_file, arguments.name, out);
    case Command::set: return set_register(module, *map, map_file, arguments.name, arguments.value);
    case Command::list: return list_registers(*map, out);
    case Command::dump: return dump_registers(module, *map, arguments.json, out);
    // run_operations handles lists, so run arrives here only from a caller that passes commands on
    // unseen, as the --detector path does. It then ends in the usage error below.
    case Command::run: break;
    }
    return usage_error(text::no_nested_run());
}

// ---- operations lists ----

// An operations list is bounded like a map file.
constexpr std::size_t kMaxListBytes = regmap::kMaxMapFileBytes;

// Owns copies of its words, so it can be kept until the whole list has been checked. The line
// number serves the failure messages.
struct Operation {
    int line = 0;
    Command command = Command::list;
    CommandArguments arguments;
};

// Reads the list from the file, or from `in` for "-"; returns "" or the failure line.
std::string read_list(const std::string &path, std::istream &in, std::string &contents) {
    // Compares stream identity, not just the path: a caller that supplies its own stream for "-"
    // falls to the branch below and never touches the descriptor.
    if (path == "-" && &in == &std::cin) {
        // From the descriptor itself: through std::cin a closed standard input, or
        // one that cannot be read (a directory), would pass for an empty list.
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // A signal can interrupt the read before data arrives; that is no failure, so the read
            // is repeated.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return text::operations_unreadable("stdin", std::strerror(errno));
            if (got == 0) return {};
            contents.append(buffer, static_cast<std::size_t>(got));
            // Checked after each block, so an endless input is stopped once it exceeds the limit
            // by at most one buffer.
            if (contents.size() > kMaxListBytes)
                return text::operations_unreadable("stdin", "more than 16777216 bytes");
        }
    }
    if (path == "-") {
        char buffer[65536];
        // The last, short block makes read() fail but still leaves a count. With 70000 bytes the
        // first pass appends 65536 and the second 4464; the third reads nothing and ends the loop.
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
            contents.append(buffer, static_cast<std::size_t>(in.gcount()));
            if (contents.size() > kMaxListBytes)
                return text::operations_unreadable("stdin", "more than 16777216 bytes");
        }
        return {};
    }
    std::ifstream file(path, std::ios::binary);
    struct stat status {};
    if (!file || ::stat(path.c_str(), &status) != 0) return text::operations_unreadable(path, std::strerror(errno));
    // Opening a directory can succeed on Linux, so the type is tested explicitly. It also makes
    // st_size meaningful for the limit that follows.
    if (!S_ISREG(status.st_mode)) return text::operations_unreadable(path, "not a regular file");
    if (static_cast<uint64_t>(status.st_size) > kMaxListBytes)
        return text::operations_unreadable(path, "more than 16777216 bytes");
    contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) return text::operations_unreadable(path, std::strerror(errno));
    return {};
}

// Splits at blanks alone; quotes have no special meaning. "write 0x10 01 02 # init" gives four
// words, and a blank or comment line gives none. A carriage return counts as a blank, so CRLF
// files work. A '#' cuts the line even inside a word.
std::vector<std::string> words_of(std::string_view line) {
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

// Parses one line of the list; returns "" or why it is no operation.
std::string parse_operation(const std::vector<std::string> &words, Operation &operation) {
    // Caught before CLI11 sees it, to give the specific message instead of a general parse error.
    // The caller must pass at least one word, since front() is undefined on an empty vector.
    if (words.front() == "run") return text::no_nested_run();
    CLI::App app{"", "operation"};
    app.set_help_flag();
    // Makes a line without a known command a parse error, which is what allows the dereference of
    // parsed() below.
    app.require_subcommand(1);
    const Subcommands commands = add_commands(app, operation.arguments, true);
    std::vector<std::string> reversed(words.rbegin(), words.rend());  // CLI11 takes its arguments last first
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError &error) {
        return error.what();
    }
    operation.command = *commands.parsed();
    return {};
}

// Before anything runs: the line must name a command, a get or set one that the map allows, and a
// read or write one a good address, length and hex bytes.
Outcome check_operation(const Operation &operation, const ModuleSettings &module, const RegisterMap *map,
                        std::string_view map_file) {
    // The same test as in execute, made early so that a list lacking its map fails before any
    // operation has run.
    if (needs_map(operation.command) && map == nullptr)
        return usage_error(text::map_needed(command_name(operation.command)));
    if (operation.command == Command::read)
        return check_read(module, operation.arguments.address, operation.arguments.count);
    if (operation.command == Command::write)
        return check_write(module, operation.arguments.address, joined(operation.arguments.hex_words));
    if (operation.command == Command::get) return check_get(module, *map, map_file, operation.arguments.name);
    if (operation.command == Command::set)
        return check_set(module, *map, map_file, operation.arguments.name, operation.arguments.value);
    // list and dump have no words that need checking beyond the map; run cannot occur, as
    // parse_operation refuses it.
    return {};
}

int run_operations(const CommandArguments &arguments, const ModuleSettings &module, const RegisterMap *map,
                   std::string_view map_file, std::istream &in, std::ostream &out, std::ostream &err) {
    const std::string list_name = arguments.list_file == "-" ? "stdin" : arguments.list_file;
    std::string contents;
    if (std::string problem = read_list(arguments.list_file, in, contents); !problem.empty())
        return usage(problem, err);

    std::vector<Operation> operations;
    // A view into contents, which must therefore stay unchanged while the lines are taken off.
    std::string_view rest = contents;
    // Some editors start a UTF-8 file with a byte order mark; it is no part of the first command.
    if (rest.substr(0, 3) == "\xef\xbb\xbf") rest.remove_prefix(3);
    for (int line = 1; !rest.empty(); ++line) {
        const std::size_t end = rest.find('\n');
        const std::string_view text_line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const std::vector<std::string> words = words_of(text_line);
        if (words.empty()) continue;
        Operation operation;
        operation.line = line;
        if (std::string problem = parse_operation(words, operation); !problem.empty())
            return usage(text::operation_failure(list_name, line, problem), err);
        // Keeps the status the check returned instead of turning it into a usage error.
        if (Outcome problem = check_operation(operation, module, map, map_file); problem.status != ExitStatus::ok)
            return report({problem.status, text::operation_failure(list_name, line, problem.error)}, err);
        // Moving is possible only because the CLI::App bound to operation.arguments was destroyed
        // when parse_operation returned.
        operations.push_back(std::move(operation));
    }

    Outcome first_failure;
    for (const Operation &operation : operations) {
        const Outcome outcome = execute(operation.command, operation.arguments, module, map, map_file, out);
        if (outcome.status == ExitStatus::ok) continue;
        report({outcome.status, text::operation_failure(list_name, operation.line, outcome.error)}, err);
        if (first_failure.status == ExitStatus::ok) first_failure = outcome;
        if (!arguments.keep_going) break;
    }
    out.flush();
    return static_cast<int>(first_failure.status);
}

}  // namespace

// Passing std::cin itself matters: read_list recognises it by address and then reads the
// descriptor directly.
int run_register_tool(int argc, const char *const *argv, std::ostream &out, std::ostream &err) {
    return run_register_tool(argc, argv, std::cin, out, err);
}

int run_register_tool(int argc, const char *const *argv, std::istream &in, std::ostream &out, std::ostream &err) {
    Arguments arguments;
    CommandArguments command_arguments;
    CLI::App app{text::program_description(), text::kProgram};
    app.footer(text::program_footer());
    // Subcommands copy this setting from their parent when they are created, so it must come
    // before add_commands. It lets a subcommand hand options it does not know, such as a trailing
    // --ip, to the main app.
    app.fallthrough();
    app.require_subcommand(1);
    app.set_version_flag("--version", text::version_text());
    // A later global option overrides an earlier one, so a shell alias can carry defaults.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // CLI11 applies option defaults to options added afterwards, so the override policy set above
    // has to stay ahead of these calls.
    app.add_option("--ip", arguments.ip_address, "module address, dotted IPv4")->capture_default_str();
    // The range check is what makes the later conversion to uint16_t lossless.
    app.add_option("--port", arguments.port, "module's UDP port (read, write, get; set: see below)")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    app.add_option("--timeout", arguments.timeout_text, "seconds to wait for each reply (above 0, at most 3600)")
        ->type_name("SECONDS")
        ->capture_default_str();
    app.add_flag("--trace", arguments.trace, "turn on the library's trace (riltobcp_debug), on stdout");
    app.add_option("--spin-cap", arguments.spin_cap_text,
                   "microseconds a receive may spin before it blocks (0.." + std::to_string(SOCK_MAX_SPIN_CAP_US) +
                       "); 0 turns spinning off")
        ->type_name("US")
        ->capture_default_str();
    app.add_option("--map", arguments.map_file, "register map file (get, set, list, dump, run)");
    app.add_option("--detector", arguments.detector_file,
                   "detector file (name address port map a line): the command on each module, one row each");
    app.add_option("--only", arguments.only, "with --detector: the modules whose names match, e.g. 'top*'");
    const Subcommands commands = add_commands(app, command_arguments, false);

    app.failure_message(
        [](const CLI::App *, const CLI::Error &error) { return text::error_line(text::usage_problem(error.what())); });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // For --help and --version, exit() prints to out and returns 0. Otherwise it writes the
        // failure message to err and returns CLI11's own code, which is replaced by the usage
        // status.
        const int status = app.exit(error, out, err);
        return status == 0 ? 0 : static_cast<int>(ExitStatus::usage);
    }

    if (!is_dotted_ipv4(arguments.ip_address)) return usage(text::bad_module_address(arguments.ip_address), err);
    const std::optional<double> timeout_seconds = parse_timeout(arguments.timeout_text);
    if (!timeout_seconds) return usage(text::bad_timeout(arguments.timeout_text), err);
    const std::optional<int> spin_cap_us = parse_spin_cap(arguments.spin_cap_text);
    if (!spin_cap_us) return usage(text::bad_spin_cap(arguments.spin_cap_text, SOCK_MAX_SPIN_CAP_US), err);
    ModuleSettings module;
    module.ip_address = arguments.ip_address;
    module.port = static_cast<uint16_t>(arguments.port);
    module.timeout_seconds = static_cast<float>(*timeout_seconds);
    // The trace and the spin cap are not part of ModuleSettings, so they are set here, ahead of
    // the branches, and hold for whichever path follows.
    riltobcp_debug = arguments.trace ? 1 : 0;
    sock_set_spin(*spin_cap_us);

    const Command command = *commands.parsed();
    // Of the module settings, only the timeout is passed on; the callback receives settings and a
    // map for each module instead. This returns before --map is looked at, so that file is not
    // loaded here.
    if (!arguments.detector_file.empty())
        return run_on_detector(
            {arguments.detector_file, arguments.only, module.timeout_seconds, needs_map(command),
             command == Command::get, command_arguments.name},
            [&](const ModuleSettings &each, const RegisterMap *map, std::string_view map_file, std::ostream &rows) {
                return execute(command, command_arguments, each, map, map_file, rows);
            },
            out, err);
    // run is not stopped here: a list made up of reads and writes needs no map.
    if (needs_map(command) && arguments.map_file.empty()) return usage(text::map_needed(command_name(command)), err);
    std::optional<MapLoad> loaded;
    // read and write work on bus addresses, so a map given along with them, perhaps by an alias,
    // is not opened and cannot make them fail.
    if (!arguments.map_file.empty() && command != Command::read && command != Command::write) {
        loaded.emplace(RegisterMap::load(arguments.map_file));
        if (!loaded->error.empty()) return usage(loaded->error, err);
    }
    // Points into `loaded`, which must outlive the calls below. Null means no map was given, the
    // case that execute and check_operation test for.
    const RegisterMap *map = loaded ? &loaded->map : nullptr;
    if (command == Command::run)
        return run_operations(command_arguments, module, map, arguments.map_file, in, out, err);
    return report(execute(command, command_arguments, module, map, arguments.map_file, out), err);
}

}  // namespace regtool
