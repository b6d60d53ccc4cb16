// riltobcp-soak: the fault soak as a program (see soak.h).
//
// Usage: riltobcp-soak [--reply-match] [TRANSACTIONS [SEED]]   (defaults 100000 and 1)
// --reply-match turns on the socket layer's check of the reply's command,
// length and address against the request's.
// Prints the counts; exits 1 when wrong data was accepted or the registers
// differ from the shadow at the end, 2 on a usage error.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "soak.h"

namespace {

bool parse_count(const char *text, uint64_t &value) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
    value = parsed;
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    soak::Options options;
    if (argc > 1 && std::string(argv[1]) == "--reply-match") {
        options.reply_match = true;
        --argc;
        ++argv;
    }
    if (argc > 3 || (argc > 1 && !parse_count(argv[1], options.transactions)) ||
        (argc > 2 && !parse_count(argv[2], options.seed))) {
        std::cerr << "usage: riltobcp-soak [--reply-match] [TRANSACTIONS [SEED]]\n";
        return 2;
    }
    try {
        const soak::Counts counts = soak::run(options);
        soak::print(std::cout, options, counts);
        return counts.failed_check() ? 1 : 0;
    } catch (const std::exception &error) {
        std::cerr << "riltobcp-soak: " << error.what() << "\n";
        return 1;
    }
}
