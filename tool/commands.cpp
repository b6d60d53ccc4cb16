/*
 * Carries out raw block reads and writes on one module, from command-line text to finished output.
 * Address, count and hex text are parsed and range-checked before a connection is opened, so bad
 * input ends as a usage failure with nothing sent. A valid request gets a connection of its own,
 * and a failure there becomes an Outcome with an exit status and a complete line. The check
 * functions run the same tests alone, while the helpers for failure lines and flushing also serve
 * the map commands.
 */
#include "commands.h"

#include <optional>
#include <vector>

#include "bus_connection.h"
#include "messages.h"

namespace regtool {

Outcome usage_error(std::string line) { return {ExitStatus::usage, std::move(line)}; }

std::string module_text(const ModuleSettings &module) { return text::module(module.ip_address, module.port); }

BusTarget target_of(const ModuleSettings &module) {
    return BusTarget{module.ip_address, module.port, module.timeout_seconds};
}

// Only a reply time-out has an exit status of its own; a failed connect, a short reply or a
// foreign reply ends as a general failure.
static ExitStatus status_of(const BusFailure &failure) {
    return failure.kind == BusFailure::Kind::timeout ? ExitStatus::timeout : ExitStatus::failure;
}

// The block arguments describe the whole request, while failure describes the transaction that
// broke. A read of 300 bytes splits into 255 and 45, so a failure in the second part has length 45
// and an address 255 above block_address.
Outcome bus_error(const ModuleSettings &module, std::string_view action, const BusFailure &failure,
                  uint32_t block_address, std::size_t block_count) {
    return {status_of(failure),
            text::failure(module_text(module), action,
                          text::bus_failure(failure, module.timeout_seconds, block_address, block_count))};
}

Outcome flushed(std::ostream &out, const ModuleSettings &module, std::string_view action) {
    // Flushing first pushes buffered bytes out, so a write error shows in the stream state tested
    // next; that state also keeps errors from earlier writes.
    out.flush();
    if (out) return {};
    return {ExitStatus::failure, text::failure(module_text(module), action, text::output_failed())};
}

namespace {

constexpr uint64_t kLastBusAddress = 0xffffffffu;

// Reads or writes one block over a connection of its own.
std::optional<BusFailure> read_from_module(const ModuleSettings &module, uint32_t address, std::span<uint8_t> out) {
    // connect() has to succeed before read(); the destructor closes the connection on either
    // return.
    BusConnection connection(target_of(module));
    if (auto failed = connection.connect()) return failed;
    return connection.read(address, out);
}

std::optional<BusFailure> write_to_module(const ModuleSettings &module, uint32_t address,
                                          std::span<const uint8_t> bytes) {
    BusConnection connection(target_of(module));
    if (auto failed = connection.connect()) return failed;
    return connection.write(address, bytes);
}

// A bus address from the command line, or the failure line.
std::optional<uint32_t> parse_address(std::string_view text) {
    const std::optional<uint64_t> address = parse_number(text);
    if (!address || *address > kLastBusAddress) return std::nullopt;
    return static_cast<uint32_t>(*address);
}

// Checks a block's extent; returns the failure line, or "".
std::string block_problem(const ModuleSettings &module, std::string_view verb, uint32_t address, std::size_t count) {
    if (count < 1 || count > kMaxBlockBytes)
        return text::failure(module_text(module), text::raw_at(verb, address),
                             text::length_out_of_range(count, kMaxBlockBytes));
    // The sum is done in 64 bits, as 32 bits would wrap to a small number and pass. It is the last
    // byte's address that is tested: 0xffffffff with count 1 fits, while count 2 gives 0x100000000
    // and is refused.
    if (address + static_cast<uint64_t>(count) - 1 > kLastBusAddress)
        return text::failure(module_text(module), text::raw_at(verb, address), text::runs_past_end(address, count));
    return {};
}

}  // namespace

Outcome check_read(const ModuleSettings &module, std::string_view address_text, std::string_view count_text) {
    const std::optional<uint32_t> address = parse_address(address_text);
    if (!address) return usage_error(text::failure(module_text(module), "read", text::bad_address(address_text)));
    const std::optional<uint64_t> count = parse_number(count_text);
    if (!count)
        return usage_error(text::failure(module_text(module), text::raw_at("read", *address),
                                         text::bad_count(count_text, kMaxBlockBytes)));
    if (std::string problem = block_problem(module, "read", *address, *count); !problem.empty())
        return usage_error(std::move(problem));
    return {};
}

Outcome check_write(const ModuleSettings &module, std::string_view address_text, std::string_view hex_text) {
    const std::optional<uint32_t> address = parse_address(address_text);
    if (!address) return usage_error(text::failure(module_text(module), "write", text::bad_address(address_text)));
    const HexBytes hex = parse_hex_bytes(hex_text);
    if (hex.error != HexError::none)
        return usage_error(
            text::failure(module_text(module), text::raw_at("write", *address), text::hex_problem(hex, hex_text)));
    // Hex text that yields no bytes is caught here, since block_problem refuses a count below 1.
    if (std::string problem = block_problem(module, "write", *address, hex.bytes.size()); !problem.empty())
        return usage_error(std::move(problem));
    return {};
}

Outcome read_block(const ModuleSettings &module, std::string_view address_text, std::string_view count_text, bool raw,
                   std::ostream &out) {
    if (Outcome problem = check_read(module, address_text, count_text); problem.status != ExitStatus::ok)
        return problem;
    // Both texts passed check_read just above, so the optionals hold values and the buffer is at
    // most 65536 bytes.
    const uint32_t address = *parse_address(address_text);
    std::vector<uint8_t> bytes(*parse_number(count_text));
    if (auto failed = read_from_module(module, address, bytes))
        return bus_error(module, text::raw_block("read", address, bytes.size()), *failed, address, bytes.size());

    // Output starts only after the whole block has arrived, so a failed read leaves out untouched.
    if (raw)
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    else
        out << hex_dump(address, bytes);
    return flushed(out, module, text::raw_block("read", address, bytes.size()));
}

Outcome write_block(const ModuleSettings &module, std::string_view address_text, std::string_view hex_text) {
    if (Outcome problem = check_write(module, address_text, hex_text); problem.status != ExitStatus::ok) return problem;
    const uint32_t address = *parse_address(address_text);
    const HexBytes hex = parse_hex_bytes(hex_text);
    if (auto failed = write_to_module(module, address, hex.bytes))
        return bus_error(module, text::raw_block("write", address, hex.bytes.size()), *failed, address,
                         hex.bytes.size());
    return {};
}

}  // namespace regtool
