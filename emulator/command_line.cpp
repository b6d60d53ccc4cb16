/*
 * Turns program arguments into a CommandLine, or into an error text. One table drives both
 * directions: parse_command_line looks each name up there and hands the value to that entry's
 * function, which checks and stores it, and usage_text prints the same entries. Options are
 * applied in the order given and parsing stops at the first bad one; checks that involve several
 * options wait until the arguments are all read.
 */
#include "command_line.h"

#include <charconv>
#include <functional>
#include <limits>

namespace emu {

namespace {

// Succeeds only when the whole text is one number: from_chars skips no blanks and stops at the
// first character it cannot use, so "12x" leaves stop short of end. An unsigned type takes no
// minus sign, and a number too large for the type is an error.
template <typename Number>
bool parse_number(std::string_view text, Number &value) {
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc{} && stop == end && !text.empty();
}

// Parses into a wide type first, so that the limit is checked before the value is narrowed: 70000
// against a limit of 65535 is refused, not wrapped to 4464. The limit must fit Unsigned, or the
// cast would lose bits. value is left alone on failure.
template <typename Unsigned>
bool parse_at_most(std::string_view text, Unsigned &value, unsigned long long limit) {
    unsigned long long wide = 0;
    if (!parse_number(text, wide) || wide > limit) return false;
    value = static_cast<Unsigned>(wide);
    return true;
}

// Both comparisons are false for a NaN, which from_chars can parse, so "nan" is refused too.
bool parse_rate(std::string_view text, double &rate) { return parse_number(text, rate) && rate >= 0 && rate <= 1; }

bool parse_milliseconds(std::string_view text, std::chrono::nanoseconds &duration) {
    unsigned long long milliseconds = 0;
    if (!parse_at_most(text, milliseconds, 24ull * 3600 * 1000)) return false;
    duration = std::chrono::milliseconds(milliseconds);
    return true;
}

// Decimal, or hexadecimal after 0x: register addresses and data words.
template <typename Unsigned>
bool parse_decimal_or_hex(std::string_view text, Unsigned &value, unsigned long long limit) {
    // from_chars does not take the 0x itself, so it starts two characters in. A bare "0x" is too
    // short for this branch and fails as a decimal number, at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        unsigned long long wide = 0;
        const char *end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data() + 2, end, wide, 16);
        if (error != std::errc{} || stop != end || wide > limit) return false;
        value = static_cast<Unsigned>(wide);
        return true;
    }
    return parse_at_most(text, value, limit);
}

// "FILE" or "FILE@ADDRESS": an '@' followed by a number names the address.
bool parse_raw_image(std::string_view text, RegisterImage &image) {
    // The last '@' counts, and only if a number up to 0xffffffff follows: "a@b@0x10" is the path
    // "a@b" at address 16, while "a@b" is a path as a whole, at address 0. "@16" leaves no path
    // and is refused.
    image = RegisterImage{};
    const auto at = text.rfind('@');
    if (at != std::string_view::npos && parse_decimal_or_hex(text.substr(at + 1), image.address, 0xffffffffull))
        text = text.substr(0, at);
    image.path = std::string(text);
    return !image.path.empty();
}

// An empty list, a doubled comma or a trailing one is refused, so success means at least one word:
// "1,0x10" gives 1 and 16. The list is cleared first, so a repeated option replaces the earlier
// words.
bool parse_word_list(std::string_view text, std::vector<uint16_t> &words) {
    words.clear();
    while (true) {
        const auto comma = text.find(',');
        uint16_t word = 0;
        if (!parse_decimal_or_hex(text.substr(0, comma), word, 0xffff)) return false;
        words.push_back(word);
        if (comma == std::string_view::npos) return true;
        text = text.substr(comma + 1);
    }
}

// Splits "head:rest" at the first ':'; rest is empty when there is none.
std::pair<std::string_view, std::string_view> split_colon(std::string_view text) {
    // "40:claimed" gives "40" and "claimed". "drop" and "drop:" both give an empty rest, so
    // callers cannot tell them apart.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

struct OptionSpec {
    std::string_view name;
    std::string_view value_name;  // empty: a switch without value
    std::string_view help;
    // Applies the value; returns false when the value is not acceptable.
    std::function<bool(CommandLine &, std::string_view)> apply;
};

// Built on the first call and then kept, so pointers to its entries stay valid. A switch's
// function returns its assignment of true, which sets the flag and reports success at once.
const std::vector<OptionSpec> &option_table() {
    static const std::vector<OptionSpec> table = {
        {"--help", "", "show this text and exit", [](CommandLine &c, std::string_view) { return c.show_help = true; }},
        {"--bind", "ADDR", "IPv4 address to listen on (default 127.0.0.1)",
         [](CommandLine &c, std::string_view v) {
             c.emulator.bind_address = std::string(v);
             return true;
         }},
        {"--port", "N", "UDP port, 0 for any free one (default 4660)",
         [](CommandLine &c, std::string_view v) { return parse_at_most(v, c.emulator.port, 65535); }},
        {"--modules", "N",
         "serve N modules, on ports PORT to PORT+N-1 (--port 0: N free\n"
         "ports), each announced by its own \"listening udp\" line",
         [](CommandLine &c, std::string_view v) { return parse_at_most(v, c.modules, 65535) && c.modules > 0; }},
        {"--registers", "BYTES", "size of the register space (default 65536)",
         [](CommandLine &c, std::string_view v) {
             // The limit, 4294967296, is the number of bytes a 32-bit address can name.
             return parse_at_most(v, c.emulator.register_bytes, 1ull << 32) && c.emulator.register_bytes > 0;
         }},
        {"--data-port", "N",
         "also serve the TCP data port on N, same address (0: any free\n"
         "port); prints \"listening tcp ADDR:PORT\" once ready",
         [](CommandLine &c, std::string_view v) {
             // Parsed into a plain number first, because the optional must stay empty unless a
             // good value was given. Port 0 still counts as given.
             uint16_t port = 0;
             if (!parse_at_most(v, port, 65535)) return false;
             c.data_port = port;
             return true;
         }},
        {"--data-words", "N", "data words the data port sends after the count (default 500)",
         [](CommandLine &c, std::string_view v) {
             uint32_t words = 0;
             if (!parse_at_most(v, words, 0xffffffffull)) return false;
             c.data_words = words;
             return true;
         }},
        {"--data-count", "N", "count word the data port announces (default: the data words)",
         [](CommandLine &c, std::string_view v) {
             uint32_t count = 0;
             if (!parse_decimal_or_hex(v, count, 0xffffffffull)) return false;
             c.data_count = count;
             return true;
         }},
        {"--data-pattern", "W,W,...",
         "16-bit data words, decimal or 0x hex, repeated (default: word i\n"
         "is i mod 65536)",
         [](CommandLine &c, std::string_view v) { return parse_word_list(v, c.data_pattern); }},
        {"--data-idle-ms", "MS",
         "close a data-port client that keeps the port waiting this long\n"
         "for a request or for room to send (default 5000)",
         [](CommandLine &c, std::string_view v) {
             std::chrono::nanoseconds idle{};
             // Zero is refused, as its deadline would have passed before a client could send
             // anything.
             if (!parse_milliseconds(v, idle) || idle <= std::chrono::nanoseconds::zero()) return false;
             c.data_idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(idle);
             return true;
         }},
        {"--image", "FILE[@ADDR]",
         "load FILE's bytes into the registers from ADDR on (default 0),\n"
         "before serving; may be repeated",
         [](CommandLine &c, std::string_view v) {
             RegisterImage image;
             if (!parse_raw_image(v, image)) return false;
             c.images.push_back(std::move(image));
             return true;
         }},
        {"--map", "FILE",
         "load the initial values of a register map file (lines ending\n"
         "\"= VALUE\": registers, array elements, fields, as riltobcp-reg\n"
         "reads them)",
         [](CommandLine &c, std::string_view v) {
             // The whole value is the path, so unlike with --image an '@' in it has no meaning.
             if (v.empty()) return false;
             c.images.push_back(RegisterImage{RegisterImage::Format::map, std::string(v), 0});
             return true;
         }},
        {"--verbose", "",
         "print one line per datagram received; a line that stdout has no\n"
         "room for is dropped (the count goes to stderr at the end)",
         [](CommandLine &c, std::string_view) { return c.verbose = true; }},
        {"--busy-poll", "", "spin on the socket instead of sleeping (uses a whole core)",
         [](CommandLine &c, std::string_view) { return c.emulator.busy_poll = true; }},
        {"--fault", "LIST",
         "faults for the first requests, comma-separated, in order: none,\n"
         "drop, delay:MS, duplicate, truncate:N, oversize:N (the asked bytes\n"
         "follow the header), oversize:N:claimed (N bytes follow)",
         [](CommandLine &c, std::string_view v) {
             // Takes one fault per round: "drop,delay:50" adds two to the script, and a repeated
             // --fault adds after the earlier ones. An empty list adds nothing and one comma at
             // the end is ignored, but an empty entry before a comma fails in parse_fault.
             while (!v.empty()) {
                 const auto comma = v.find(',');
                 Fault fault;
                 if (!parse_fault(v.substr(0, comma), fault)) return false;
                 c.script.push_back(std::move(fault));
                 v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
             }
             return true;
         }},
        {"--max-delayed", "N", "delayed replies held at once; more are dropped (default 4096)",
         [](CommandLine &c, std::string_view v) { return parse_at_most(v, c.emulator.max_delayed_replies, 1u << 20); }},
        {"--seed", "N", "seed of the random faults (default 1)",
         [](CommandLine &c, std::string_view v) { return parse_number(v, c.emulator.random_faults.seed); }},
        {"--drop-rate", "P", "share of replies dropped, 0 to 1",
         [](CommandLine &c, std::string_view v) { return parse_rate(v, c.emulator.random_faults.drop_rate); }},
        {"--delay-rate", "P", "share of replies sent late",
         [](CommandLine &c, std::string_view v) { return parse_rate(v, c.emulator.random_faults.delay_rate); }},
        {"--delay-ms", "MS", "how late a late reply is (default 200)",
         [](CommandLine &c, std::string_view v) { return parse_milliseconds(v, c.emulator.random_faults.delay_by); }},
        {"--duplicate-rate", "P", "share of replies sent twice",
         [](CommandLine &c, std::string_view v) { return parse_rate(v, c.emulator.random_faults.duplicate_rate); }},
        {"--truncate-rate", "P", "share of replies cut to a random shorter length",
         [](CommandLine &c, std::string_view v) { return parse_rate(v, c.emulator.random_faults.truncate_rate); }},
        {"--oversize-rate", "P", "share of replies whose length field claims more",
         [](CommandLine &c, std::string_view v) { return parse_rate(v, c.emulator.random_faults.oversize_rate); }},
        {"--oversize-claim", "N", "length field of an oversized reply (default 255)",
         [](CommandLine &c, std::string_view v) {
             return parse_at_most(v, c.emulator.random_faults.claimed_length, kMaxDataBytes);
         }},
        {"--oversize-body", "asked|claimed", "bytes after an oversized header (default asked)",
         [](CommandLine &c, std::string_view v) {
             if (v == "asked")
                 c.emulator.random_faults.oversize_body = OversizeBody::asked_bytes;
             else if (v == "claimed")
                 c.emulator.random_faults.oversize_body = OversizeBody::claimed_bytes;
             else
                 return false;
             return true;
         }},
    };
    return table;
}

}  // namespace

// Splits off the kind, then reads the argument as that kind needs: "delay:50" becomes a delay of
// 50 ms. Kinds without an argument refuse one, since "drop:5" matches no branch and ends in the
// last else. fault is assigned only once its text was accepted.
bool parse_fault(std::string_view text, Fault &fault) {
    const auto [kind, argument] = split_colon(text);
    if (kind == "none" && argument.empty())
        fault = Fault::faithful();
    else if (kind == "drop" && argument.empty())
        fault = Fault::drop();
    else if (kind == "duplicate" && argument.empty())
        fault = Fault::duplicate();
    else if (kind == "delay") {
        std::chrono::nanoseconds delay{};
        if (!parse_milliseconds(argument, delay)) return false;
        fault = Fault::delay_by(delay);
    } else if (kind == "truncate") {
        std::size_t bytes = 0;
        if (!parse_at_most(argument, bytes, kMaxPacketBytes)) return false;
        fault = Fault::truncate(bytes);
    } else if (kind == "oversize") {
        // "oversize:40:claimed" arrives here as "40:claimed" and is split once more.
        const auto [claim_text, body_text] = split_colon(argument);
        uint8_t claim = 0;
        if (!parse_at_most(claim_text, claim, kMaxDataBytes)) return false;
        if (body_text.empty())
            fault = Fault::oversize_length(claim, OversizeBody::asked_bytes);
        else if (body_text == "claimed")
            fault = Fault::oversize_length(claim, OversizeBody::claimed_bytes);
        else
            return false;
    } else {
        return false;
    }
    return true;
}

// On an error the options before the bad one are already applied, so callers must look at error
// before using command_line. --help does not end the parsing, and a bad option after it is still
// an error.
CommandLineResult parse_command_line(const std::vector<std::string_view> &arguments) {
    CommandLineResult result;
    result.command_line.emulator.port = kDefaultProgramPort;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        auto [name, value] = std::pair{arguments[i], std::string_view{}};
        // Only the first '=' splits, so a value may hold more of them: "--image=a=b" names the
        // file "a=b".
        const auto equals = name.find('=');
        const bool inline_value = equals != std::string_view::npos;
        if (inline_value) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const OptionSpec *option = nullptr;
        for (const OptionSpec &candidate : option_table())
            if (candidate.name == name) option = &candidate;
        if (option == nullptr) {
            result.error = "unknown option " + std::string(arguments[i]);
            return result;
        }
        if (option->value_name.empty() && inline_value) {
            result.error = "option " + std::string(name) + " takes no value";
            return result;
        }
        // The next argument is taken as the value even if it begins with "--", and ++i keeps it
        // from being read as an option. "--port=" has an inline value, though an empty one, and is
        // left for apply to refuse.
        if (!option->value_name.empty() && !inline_value) {
            if (i + 1 == arguments.size()) {
                result.error = "option " + std::string(name) + " needs a value " + std::string(option->value_name);
                return result;
            }
            value = arguments[++i];
        }
        if (!option->apply(result.command_line, value)) {
            result.error = "bad value for " + std::string(name) + ": " + std::string(value);
            return result;
        }
    }
    // These checks come after the loop because the options may come in any order, such as
    // --data-words before --data-port.
    if (const char *reason = invalid_rates_reason(result.command_line.emulator.random_faults)) result.error = reason;
    const CommandLine &c = result.command_line;
    // Tests whether the options were given, not their values, so "--data-port 0" satisfies it and
    // "--data-words 0" alone does not. When both checks fail, this message replaces the one about
    // the rates.
    if (!c.data_port && (c.data_words || c.data_count || !c.data_pattern.empty() || c.data_idle_timeout))
        result.error = "--data-words, --data-count, --data-pattern and --data-idle-ms need --data-port";
    return result;
}

std::string usage_text() {
    constexpr std::size_t kHelpColumn = 26;
    std::string text =
        "usage: riltobcp-emulator [options]\n"
        "Emulates a detector module's register bus (bus-control protocol over UDP).\n"
        "Prints \"listening udp ADDR:PORT\" once ready; stops on SIGINT or SIGTERM.\n\n";
    for (const OptionSpec &entry : option_table()) {
        std::string left = "  " + std::string(entry.name);
        if (!entry.value_name.empty()) left += " " + std::string(entry.value_name);
        // A left part of 26 characters or more would touch the help text, so the help then starts
        // on a line of its own. "  --port N" has 10 characters and gets 16 blanks, while "
        // --oversize-body asked|claimed" has 31.
        if (left.size() < kHelpColumn)
            left.resize(kHelpColumn, ' ');
        else
            left += "\n" + std::string(kHelpColumn, ' ');
        // Each line break in the help is followed by the same indent, which keeps later lines in
        // the column.
        for (const char c : entry.help) {
            left += c;
            if (c == '\n') left += std::string(kHelpColumn, ' ');
        }
        text += left + "\n";
    }
    return text;
}

}  // namespace emu
