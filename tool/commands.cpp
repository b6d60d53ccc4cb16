#include "commands.h"

#include <optional>
#include <vector>

#include "bus_connection.h"
#include "hex_bytes.h"
#include "messages.h"
#include "number_text.h"
#include "pm_reg.h"
#include "register_value.h"

namespace regtool {

namespace {

constexpr uint64_t kLastBusAddress = 0xffffffffu;

Outcome usage_error(std::string line) { return {ExitStatus::usage, std::move(line)}; }

std::string module_text(const ModuleSettings &module) { return text::module(module.ip_address, module.port); }

BusTarget target_of(const ModuleSettings &module) {
    return BusTarget{module.ip_address, module.port, module.timeout_seconds};
}

ExitStatus status_of(const BusFailure &failure) {
    return failure.kind == BusFailure::Kind::timeout ? ExitStatus::timeout : ExitStatus::failure;
}

Outcome bus_error(const ModuleSettings &module, std::string_view action, const BusFailure &failure,
                  uint32_t block_address, std::size_t block_count) {
    return {status_of(failure),
            text::failure(module_text(module), action,
                          text::bus_failure(failure, module.timeout_seconds, block_address, block_count))};
}

// Reads or writes one block over a connection of its own.
std::optional<BusFailure> read_from_module(const ModuleSettings &module, uint32_t address, std::span<uint8_t> out) {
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
    if (address + static_cast<uint64_t>(count) - 1 > kLastBusAddress)
        return text::failure(module_text(module), text::raw_at(verb, address), text::runs_past_end(address, count));
    return {};
}

Outcome flushed(std::ostream &out, const ModuleSettings &module, std::string_view action) {
    out.flush();
    if (out) return {};
    return {ExitStatus::failure, text::failure(module_text(module), action, text::output_failed())};
}

struct Selected {
    const MapEntry *entry = nullptr;
    register_info *info = nullptr;
    Outcome problem;
};

Selected select_register(const ModuleSettings &module, RegisterMap &map, std::string_view map_file,
                         std::string_view name) {
    Selected selected;
    const Lookup lookup = look_up(map, name);
    switch (lookup.outcome) {
    case Lookup::Outcome::found:
        selected.info = lookup.info;
        selected.entry = &map.entry_of(lookup.info);
        break;
    case Lookup::Outcome::unknown:
        selected.problem = usage_error(module_text(module) + ": " + text::unknown_register(name, map_file));
        break;
    case Lookup::Outcome::ambiguous:
        selected.problem =
            usage_error(module_text(module) + ": " + text::ambiguous_abbreviation(name, map_file, lookup.candidates));
        break;
    }
    return selected;
}

}  // namespace

bool set_uses_write_module_register(const ModuleSettings &module) {
    return module.port == 4660 && module.timeout_seconds == SOCK_DEFAULT_TIMEOUT;
}

Outcome read_block(const ModuleSettings &module, std::string_view address_text, std::string_view count_text,
                   bool raw, std::ostream &out) {
    const std::optional<uint32_t> address = parse_address(address_text);
    if (!address) return usage_error(text::failure(module_text(module), "read", text::bad_address(address_text)));
    const std::optional<uint64_t> count = parse_number(count_text);
    if (!count)
        return usage_error(
            text::failure(module_text(module), text::raw_at("read", *address), text::bad_count(count_text, kMaxBlockBytes)));
    if (std::string problem = block_problem(module, "read", *address, *count); !problem.empty())
        return usage_error(std::move(problem));

    std::vector<uint8_t> bytes(*count);
    if (auto failed = read_from_module(module, *address, bytes))
        return bus_error(module, text::raw_block("read", *address, bytes.size()), *failed, *address, bytes.size());

    if (raw) out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    else out << hex_dump(*address, bytes);
    return flushed(out, module, text::raw_block("read", *address, bytes.size()));
}

Outcome write_block(const ModuleSettings &module, std::string_view address_text, std::string_view hex_text) {
    const std::optional<uint32_t> address = parse_address(address_text);
    if (!address) return usage_error(text::failure(module_text(module), "write", text::bad_address(address_text)));
    const HexBytes hex = parse_hex_bytes(hex_text);
    if (hex.error != HexError::none)
        return usage_error(text::failure(module_text(module), text::raw_at("write", *address), text::hex_problem(hex, hex_text)));
    if (std::string problem = block_problem(module, "write", *address, hex.bytes.size()); !problem.empty())
        return usage_error(std::move(problem));

    if (auto failed = write_to_module(module, *address, hex.bytes))
        return bus_error(module, text::raw_block("write", *address, hex.bytes.size()), *failed, *address,
                         hex.bytes.size());
    return {};
}

Outcome get_register(const ModuleSettings &module, RegisterMap &map, std::string_view map_file,
                     std::string_view name, std::ostream &out) {
    const Selected selected = select_register(module, map, map_file, name);
    if (selected.entry == nullptr) return selected.problem;
    const MapEntry &entry = *selected.entry;
    const std::string action = text::register_action("get", entry.name, entry.address, entry.size);
    if (entry.access == Access::write)
        return usage_error(text::failure(module_text(module), action, text::write_only(map_file)));

    std::vector<uint8_t> bytes(static_cast<std::size_t>(entry.size));
    if (auto failed = read_from_module(module, entry.address, bytes))
        return bus_error(module, action, *failed, entry.address, bytes.size());
    out << text::register_value_line(entry.name, format_register_value(bytes));
    return flushed(out, module, action);
}

Outcome set_register(const ModuleSettings &module, RegisterMap &map, std::string_view map_file,
                     std::string_view name, std::string_view value_text) {
    const Selected selected = select_register(module, map, map_file, name);
    if (selected.entry == nullptr) return selected.problem;
    const MapEntry &entry = *selected.entry;
    const std::string action = text::register_action("set", entry.name, entry.address, entry.size);
    if (entry.access == Access::read)
        return usage_error(text::failure(module_text(module), action, text::read_only(map_file)));
    EncodedValue value = encode_register_value(value_text, entry.size);
    if (value.error != ValueError::none)
        return usage_error(
            text::failure(module_text(module), action, text::value_problem(value, value_text, entry.size)));

    if (set_uses_write_module_register(module)) {
        std::string ip_address = module.ip_address;
        const int status = write_module_register(ip_address.data(), selected.info, value.bytes.data());
        if (status == 0) return {};
        return {status == SOCK_TIMEOUT ? ExitStatus::timeout : ExitStatus::failure,
                text::failure(module_text(module), action, text::register_write_failed(status, SOCK_DEFAULT_TIMEOUT))};
    }
    if (auto failed = write_to_module(module, entry.address, value.bytes))
        return bus_error(module, action, *failed, entry.address, value.bytes.size());
    return {};
}

Outcome list_registers(const RegisterMap &map, std::ostream &out) {
    out << text::register_list(map.entries());
    out.flush();
    if (out) return {};
    return {ExitStatus::failure, text::output_failed()};
}

}  // namespace regtool
