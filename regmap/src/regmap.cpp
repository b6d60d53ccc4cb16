#include "regmap/regmap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "map_text.h"
#include "pm_reg/pm_reg.h"
#include "regmap/number_text.h"
#include "regmap/register_value.h"

namespace regmap {

namespace {

constexpr uint64_t kLastBusAddress = 0xffffffffu;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) fields.push_back(text.substr(start, i - start));
    }
    return fields;
}

bool parse_access(std::string_view text, Access &access) {
    if (text == "r") access = Access::read;
    else if (text == "w") access = Access::write;
    else if (text == "rw") access = Access::read_write;
    else return false;
    return true;
}

// Parses one line that holds more than a comment; returns the reason it does not parse, or "".
std::string parse_line(std::string_view line, MapEntry &entry) {
    std::string_view value_text;
    bool has_value = false;
    if (const auto equals = line.find('='); equals != std::string_view::npos) {
        value_text = trim(line.substr(equals + 1));
        line = line.substr(0, equals);
        has_value = true;
    }
    const std::vector<std::string_view> fields = split_fields(line);
    if (fields.size() != 4) return text::map_field_count(fields.size());

    entry.name = std::string(fields[0]);
    // A name is shown and typed by people: a control byte in it would be
    // invisible in listings or garble the terminal.
    for (std::size_t i = 0; i < entry.name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(entry.name[i]);
        if (byte < 0x20 || byte == 0x7f) return text::map_control_byte_in_name(entry.name, i);
    }

    const std::optional<uint64_t> address = parse_number(fields[1]);
    if (!address || *address > kLastBusAddress) return text::map_bad_address(fields[1]);
    entry.address = static_cast<uint32_t>(*address);

    if (!is_number_text(fields[2])) return text::map_size_not_a_number(fields[2]);
    const std::optional<uint64_t> size = parse_number(fields[2]);
    if (!size || *size < 1 || *size > static_cast<uint64_t>(kMaxRegisterBytes))
        return text::map_size_out_of_range(fields[2]);
    entry.size = static_cast<int>(*size);
    if (*address + *size - 1 > kLastBusAddress) return text::map_register_past_end(entry.address, entry.size);

    if (!parse_access(fields[3], entry.access)) return text::map_bad_access(fields[3]);

    if (has_value) {
        if (value_text.empty()) return text::map_value_missing();
        EncodedValue value = encode_register_value(value_text, entry.size);
        if (value.error != ValueError::none)
            return text::map_bad_initial_value(value_problem(value, value_text, entry.size));
        entry.has_initial_value = true;
        entry.initial_value = std::move(value.bytes);
    }
    return {};
}

register_info closing_entry() { return register_info{nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr}; }

}  // namespace

RegisterMap::RegisterMap() : table_{closing_entry()} {}
RegisterMap::~RegisterMap() = default;
RegisterMap::RegisterMap(RegisterMap &&) noexcept = default;
RegisterMap &RegisterMap::operator=(RegisterMap &&) noexcept = default;

MapLoad RegisterMap::parse(std::string_view text, const std::string &file_name) {
    MapLoad result;
    std::vector<MapEntry> entries;
    std::unordered_map<std::string, int> line_of_name;
    int line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        if (trim(line).empty()) continue;

        MapEntry entry;
        entry.line = line_number;
        std::string reason = parse_line(line, entry);
        if (reason.empty()) {
            const auto [earlier, added] = line_of_name.emplace(entry.name, line_number);
            if (!added) reason = text::map_duplicate_name(entry.name, earlier->second);
        }
        if (!reason.empty()) {
            result.error = text::map_line_problem(file_name, line_number, reason);
            return result;
        }
        entries.push_back(std::move(entry));
    }

    // The table points at the names, so it is built once the entries stay put.
    result.map.registers_ = std::move(entries);
    result.map.table_.clear();
    for (MapEntry &entry : result.map.registers_) {
        result.map.table_.push_back(register_info{entry.name.data(), static_cast<int>(entry.address), entry.size,
                                                  entry.access == Access::read ? 0 : 1, 1, nullptr, nullptr,
                                                  nullptr});
    }
    result.map.table_.push_back(closing_entry());
    return result;
}

MapLoad RegisterMap::load(const std::string &path) {
    MapLoad result;
    // Only a regular file has an end that is known in advance: a directory
    // would read as an empty map, and a device or a pipe (/dev/zero) may
    // never end. The size is checked again while reading, as a file may grow.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        result.error = text::map_unreadable(path, std::strerror(errno));
        return result;
    }
    struct stat status {};
    std::string contents;
    std::string problem;
    if (::fstat(fd, &status) != 0) {
        problem = text::map_unreadable(path, std::strerror(errno));
    } else if (S_ISDIR(status.st_mode)) {
        problem = text::map_file_problem(path, "is a directory, not a register map file");
    } else if (!S_ISREG(status.st_mode)) {
        problem = text::map_file_problem(path, "is not a regular file (a device, pipe or socket), not a register map");
    } else {
        char buffer[65536];
        while (problem.empty()) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) problem = text::map_unreadable(path, std::strerror(errno));
            if (got <= 0) break;
            if (contents.size() + static_cast<std::size_t>(got) > kMaxMapFileBytes)
                problem = text::map_file_problem(
                    path, text::format("larger than %zu bytes, too large for a register map", kMaxMapFileBytes));
            else contents.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    if (!problem.empty()) {
        result.error = std::move(problem);
        return result;
    }
    return parse(contents, path);
}

std::string_view access_text(Access access) {
    switch (access) {
    case Access::read: return "r";
    case Access::write: return "w";
    case Access::read_write: return "rw";
    }
    return "?";
}

const MapEntry &RegisterMap::entry_of(const register_info *info) const {
    return registers_[static_cast<std::size_t>(info - table_.data())];
}

Lookup look_up(const RegisterMap &map, std::string_view name) {
    Lookup lookup;
    if (name.empty()) return lookup;
    std::string wanted(name);
    const int length = static_cast<int>(wanted.size());
    // Comparing the terminating NUL as well asks for the exact name.
    if (register_info *exact = find_register(wanted.data(), length + 1, map.table())) {
        lookup.outcome = Lookup::Outcome::found;
        lookup.info = exact;
        return lookup;
    }
    register_info *first = find_register(wanted.data(), length, map.table());
    if (first == nullptr) return lookup;
    register_info *next = find_register(wanted.data(), length, first + 1);
    if (next == nullptr) {
        lookup.outcome = Lookup::Outcome::found;
        lookup.info = first;
        return lookup;
    }
    lookup.outcome = Lookup::Outcome::ambiguous;
    for (register_info *match = first; match != nullptr; match = find_register(wanted.data(), length, match + 1))
        lookup.candidates.emplace_back(match->name);
    return lookup;
}

}  // namespace regmap
