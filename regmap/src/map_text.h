// The reasons the map parser gives, made in one place so the wording stays
// consistent. Each is the part after "FILE:LINE: " (or "FILE: " for the file
// as a whole).
#ifndef REGMAP_SRC_MAP_TEXT_H
#define REGMAP_SRC_MAP_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace regmap::text {

// printf into a std::string.
[[gnu::format(printf, 1, 2)]] std::string format(const char *pattern, ...);
std::string quoted(std::string_view text);
const char *plural(std::size_t count);
// The text with every byte outside printable ASCII shown as \xHH.
std::string escaped(std::string_view text);
// The text with control characters (C0, DEL, C1) and bytes that are not UTF-8
// shown as \xHH; printable UTF-8 stays as it is.
std::string printable(std::string_view text);

std::string map_unreadable(std::string_view path, std::string_view reason);
std::string map_file_problem(std::string_view path, std::string_view reason);
std::string map_line_problem(std::string_view file, int line, std::string_view reason);
std::string map_field_count(std::size_t found);
std::string map_bad_address(std::string_view text);
std::string map_size_not_a_number(std::string_view text);
std::string map_size_out_of_range(std::string_view text);
std::string map_bad_access(std::string_view text);
std::string map_register_past_end(uint32_t address, int size);
std::string map_duplicate_name(std::string_view name, int first_line);
std::string map_value_missing();
std::string map_bad_initial_value(std::string_view reason);
std::string map_control_byte_in_name(std::string_view name, std::size_t position);

}  // namespace regmap::text

#endif
