/*
 * Carries out the commands that work from a register map: get, set, list and dump. For get and
 * set, the name is looked up and its access checked, and a value to set is encoded on trial,
 * before anything is sent. Transfers then go through one Session per command, which connects on
 * first use and stays connected. Output is written only once all reads have succeeded, and the
 * first failed transfer ends the command with an Outcome.
 */
#include "map_commands.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "bus_connection.h"
#include "messages.h"

namespace regtool {

namespace {

using regmap::Encoded;
using regmap::Item;
using Kind = regmap::Item::Kind;

// Holds either an item or a problem: select_item fills item only for a name that was found, and
// found() relies on reg being null otherwise.
struct Selected {
    Item item;
    Outcome problem;
    bool found() const { return item.reg != nullptr; }
};

Selected select_item(const ModuleSettings &module, const RegisterMap &map, std::string_view map_file,
                     std::string_view name) {
    Selected selected;
    Lookup lookup = look_up(map, name);
    switch (lookup.outcome) {
    case Lookup::Outcome::found: selected.item = std::move(lookup.item); break;
    case Lookup::Outcome::unknown:
        selected.problem = usage_error(module_text(module) + ": " + text::unknown_register(name, map_file));
        break;
    case Lookup::Outcome::ambiguous:
        selected.problem =
            usage_error(module_text(module) + ": " + text::ambiguous_abbreviation(name, map_file, lookup.candidates));
        break;
    case Lookup::Outcome::bad_index:
        selected.problem =
            usage_error(module_text(module) + ": " + lookup.problem + " (in " + std::string(map_file) + ")");
        break;
    }
    return selected;
}

// The register bytes a field starts from when only its value is checked.
std::vector<uint8_t> zeros_for(const Item &item) {
    return std::vector<uint8_t>(static_cast<std::size_t>(item.size), 0);
}

// Reads and writes of one command over one connection.
class Session {
public:
    explicit Session(const ModuleSettings &module) : connection_(target_of(module)) {}

    std::optional<BusFailure> read(uint32_t address, std::span<uint8_t> out) {
        if (auto failed = connect()) return failed;
        return connection_.read(address, out);
    }
    std::optional<BusFailure> write(uint32_t address, std::span<const uint8_t> bytes) {
        if (auto failed = connect()) return failed;
        return connection_.write(address, bytes);
    }

private:
    std::optional<BusFailure> connect() {
        if (connected_) return std::nullopt;
        if (auto failed = connection_.connect()) return failed;
        // Set only after success, so after a failed attempt the next transfer tries to connect
        // again instead of using an unconnected socket.
        connected_ = true;
        return std::nullopt;
    }

    BusConnection connection_;
    bool connected_ = false;
};

// Writes one register's bytes in one transaction through the library, its
// reply checked (not write_module_register, which cannot show the reply).
Outcome write_register(const ModuleSettings &module, Session &session, const Item &item, std::span<const uint8_t> bytes,
                       std::string_view action) {
    if (auto failed = session.write(item.address, bytes))
        return bus_error(module, action, *failed, item.address, bytes.size());
    return {};
}

}  // namespace

Outcome check_get(const ModuleSettings &module, const RegisterMap &map, std::string_view map_file,
                  std::string_view name) {
    const Selected selected = select_item(module, map, map_file, name);
    if (!selected.found()) return selected.problem;
    if (!regmap::is_readable(selected.item.access))
        return usage_error(
            text::failure(module_text(module), text::item_action("get", selected.item), text::write_only(map_file)));
    return {};
}

Outcome check_set(const ModuleSettings &module, const RegisterMap &map, std::string_view map_file,
                  std::string_view name, std::string_view value_text) {
    const Selected selected = select_item(module, map, map_file, name);
    if (!selected.found()) return selected.problem;
    const Item &item = selected.item;
    const std::string action = text::item_action("set", item);
    if (!regmap::is_writable(item.access))
        return usage_error(text::failure(module_text(module), action, text::read_only(map_file)));
    // A trial encoding whose bytes are thrown away, to find a bad value before the module is
    // contacted. The other bits of a field's register are not known yet, so zeros take their
    // place.
    const Encoded value = regmap::encode_text(item, value_text, zeros_for(item));
    if (!value.ok()) return usage_error(text::failure(module_text(module), action, value.error));
    return {};
}

Outcome get_register(const ModuleSettings &module, const RegisterMap &map, std::string_view map_file,
                     std::string_view name, std::ostream &out) {
    if (Outcome problem = check_get(module, map, map_file, name); problem.status != ExitStatus::ok) return problem;
    // Repeats the lookup check_get has just passed with the same map and name, so item.reg is set
    // and can be dereferenced below.
    const Item item = select_item(module, map, map_file, name).item;
    const std::string action = text::item_action("get", item);
    Session session(module);

    if (item.kind == Kind::array) {
        // Elements in as few reads as the span allows; write-only bytes between them are skipped.
        const std::vector<Item> wanted = {item};
        // Kept for the failure line, which names the whole array even when only one of several
        // reads failed.
        const regmap::ByteRange span = item.bytes();
        regmap::ReadBytes replies;
        for (const regmap::PlannedRead &read : regmap::plan_item_reads(map, wanted)) {
            std::vector<uint8_t> bytes(read.length);
            if (auto failed = session.read(read.address, bytes))
                return bus_error(module, action, *failed, span.address, span.length);
            replies.add(read.address, std::move(bytes));
        }
        // Formatting waits for all planned reads, so a failure prints no elements; find then picks
        // each element's bytes out of the replies by bus address.
        for (uint32_t i = 0; i < item.count; ++i) {
            const Item element = map.element(*item.reg, i);
            out << text::register_value_line(
                element.name, regmap::format_value(element, replies.find(element.address, element.size)));
        }
        return flushed(out, module, action);
    }

    std::vector<uint8_t> bytes(static_cast<std::size_t>(item.size));
    if (auto failed = session.read(item.address, bytes))
        return bus_error(module, action, *failed, item.address, bytes.size());
    out << text::register_value_line(item.name, regmap::format_value(item, bytes));
    return flushed(out, module, action);
}

Outcome set_register(const ModuleSettings &module, const RegisterMap &map, std::string_view map_file,
                     std::string_view name, std::string_view value_text) {
    if (Outcome problem = check_set(module, map, map_file, name, value_text); problem.status != ExitStatus::ok)
        return problem;
    const Selected selected = select_item(module, map, map_file, name);
    // Refers into selected, which therefore has to live until the function returns.
    const Item &item = selected.item;
    const std::string action = text::item_action("set", item);
    Session session(module);

    if (item.kind == Kind::field) {
        // One read of the register, one write with only the field's bits changed.
        std::vector<uint8_t> current(static_cast<std::size_t>(item.size));
        // Without the current bytes, the write would change the bits outside the field. A failed
        // read returns here, before the register is written.
        if (auto failed = session.read(item.address, current))
            return bus_error(module, action, *failed, item.address, current.size());
        // The text was accepted against zeros in check_set; now it is encoded over the real bytes.
        // Setting the upper four bits of a one-byte register holding 0xA5 to 3 gives 0x35.
        const Encoded value = regmap::encode_text(item, value_text, current);
        return write_register(module, session, item, value.bytes, action);
    }

    // No current bytes are needed, since a whole register, element or array is replaced.
    const Encoded value = regmap::encode_text(item, value_text);
    if (item.kind != Kind::array) return write_register(module, session, item, value.bytes, action);

    // An array: runs of whole adjacent elements, each write at most one transaction.
    const std::size_t size = static_cast<std::size_t>(item.size);
    // Only elements without gaps can share a write, as the bytes of a write are contiguous. With a
    // limit of 255 bytes, 4-byte elements go 63 at a time (252 bytes), and max keeps the step at 1
    // or more so the loop advances. Where stride and size differ, elements go singly and the bytes
    // between them are left alone.
    const uint32_t per_write = item.stride == static_cast<uint32_t>(item.size)
                                   ? std::max<uint32_t>(1, regmap::kMaxTransactionBytes / item.size)
                                   : 1;
    for (uint32_t first = 0; first < item.count; first += per_write) {
        // The last run may be shorter: 100 elements at 63 per write go out as 63 and 37.
        const uint32_t elements = std::min(per_write, item.count - first);
        const uint32_t address = item.reg->element_address(first);
        // The encoded elements are packed without gaps, so offsets here count in size, while the
        // bus address comes from element_address and follows the register's layout.
        const std::span<const uint8_t> bytes =
            std::span<const uint8_t>(value.bytes).subspan(first * size, elements * size);
        // Runs already written stay in the module when a later one fails; the failure line names
        // the whole array.
        if (auto failed = session.write(address, bytes))
            return bus_error(module, action, *failed, item.address, static_cast<std::size_t>(item.bytes().length));
    }
    return {};
}

Outcome list_registers(const RegisterMap &map, std::ostream &out) {
    out << text::register_list(map);
    out.flush();
    // No module takes part, so the failure text names neither a module nor an action.
    if (out) return {};
    return {ExitStatus::failure, text::output_failed()};
}

Outcome dump_registers(const ModuleSettings &module, const RegisterMap &map, bool json, std::ostream &out) {
    const std::vector<Item> items = map.readable_items();
    const std::vector<regmap::PlannedRead> plan = regmap::plan_item_reads(map, items);
    Session session(module);
    regmap::ReadBytes replies;
    for (const regmap::PlannedRead &read : plan) {
        std::vector<uint8_t> bytes(read.length);
        const std::string action = "dump: " + text::raw_block("read", read.address, read.length);
        // The failure names this read's own range, unlike an array's get, and ends the dump before
        // a row is printed.
        if (auto failed = session.read(read.address, bytes))
            return bus_error(module, action, *failed, read.address, read.length);
        replies.add(read.address, std::move(bytes));
    }
    std::vector<text::DumpRow> rows;
    // Each row keeps a pointer to its element of items, so that vector must stay unchanged until
    // the output has been formatted.
    for (const Item &item : items) {
        const std::span<const uint8_t> bytes = replies.find(item.address, static_cast<uint32_t>(item.size));
        rows.push_back({&item, regmap::format_raw(item, bytes), regmap::format_decoded(item, bytes)});
    }
    out << (json ? text::dump_json(module_text(module), plan.size(), rows) : text::dump_table(rows));
    return flushed(out, module, "dump");
}

}  // namespace regtool
