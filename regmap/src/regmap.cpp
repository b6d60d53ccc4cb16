/*
 * Turns the text of a register map into registers and fields, then answers questions about them:
 * name lookup, listings, initial bytes and the reads that fetch a set of items. Loading a file
 * gathers its contents and passes them to the parse, which feeds one line at a time to a parser
 * that remembers earlier lines, so a field must stand below its register. Checks that need all
 * registers run after the last line. The first problem found ends the load with an error naming
 * file and line. On success the map's table is built in register order, so one index serves both,
 * and items point into the map they came from.
 */
#include "regmap/regmap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "map_text.h"
#include "pm_reg.h"
#include "regmap/number_text.h"
#include "regmap/register_value.h"

namespace regmap {

namespace {

// Held in 64 bits so that a sum such as address + size - 1 can go above it and be compared, where
// 32-bit arithmetic would wrap to a small number.
constexpr uint64_t kLastBusAddress = 0xffffffffu;
// Shown when parse_keys meets a word it does not know; a key added there must be added here too.
constexpr const char *kKeyList = "signed, frac=N, unit=TEXT, desc=\"TEXT\", count=N, stride=N, overlap";
// Has no count or stride, since parse_keys treats those two as unknown on a field line.
constexpr const char *kFieldKeyList = "signed, frac=N, unit=TEXT, desc=\"TEXT\", overlap";

// '\r' counts as a blank because lines are split at '\n' alone: a line ending in CR LF would
// otherwise carry the '\r' into its last word or value.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Compares the whole word, case included: "RW" gives false and leaves access as it was.
bool parse_access(std::string_view text, Access &access) {
    if (text == "r")
        access = Access::read;
    else if (text == "w")
        access = Access::write;
    else if (text == "rw")
        access = Access::read_write;
    else
        return false;
    return true;
}

bool is_access_word(std::string_view text) {
    Access ignored;
    return parse_access(text, ignored);
}

// The words of one line and its "= value", comment removed.
struct Words {
    std::vector<std::string> words;  // desc="..." comes as desc=TEXT, quotes removed
    // Set even when nothing follows the '=', so that "rw" and "rw =" differ: the first has no
    // initial value, the second is refused for a missing one.
    bool has_value = false;
    std::string_view value;  // trimmed
};

// Words are separated by blanks; '#' ends the line except inside a
// desc="..." text. A word that starts with '=' starts the value, which is the
// rest of the line; so does '=' glued to an access word ("rw=5"), as it did
// before keys existed.
std::string split_words(std::string_view line, Words &out) {
    // An empty return means success, here and in the other functions that return a problem as
    // text.
    std::size_t i = 0;
    // The value is a view into the line and must not outlive it. It is cut at the first '#',
    // whatever stands around it.
    const auto rest_as_value = [&](std::size_t from) {
        std::string_view value = line.substr(from);
        if (const auto hash = value.find('#'); hash != std::string_view::npos) value = value.substr(0, hash);
        out.has_value = true;
        out.value = trim(value);
    };
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i == line.size() || line[i] == '#') break;
        if (line[i] == '=') {
            rest_as_value(i + 1);
            return {};
        }
        // Tested before the general word rule because the quoted text may hold blanks and '#'. The
        // first '"' after the opening one closes the text; there is no way to escape a quote.
        if (line.substr(i, 6) == "desc=\"") {
            const std::size_t close = line.find('"', i + 6);
            if (close == std::string_view::npos) return "desc=\" without its closing quote";
            // For desc="a b" at i = 0 the closing quote is at 9, so 9 - 0 - 6 = 3 characters are
            // taken from position 6.
            out.words.push_back("desc=" + std::string(line.substr(i + 6, close - i - 6)));
            i = close + 1;
            // Without this, desc="a"unit=V would pass as two words with nothing between them.
            if (i < line.size() && !is_blank(line[i]) && line[i] != '#')
                return "a blank must follow the closing quote of desc=\"...\"";
            continue;
        }
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i]) && line[i] != '#') ++i;
        std::string_view word = line.substr(start, i - start);
        const auto equals = word.find('=');
        // Only an access word before '=' starts the value here; "frac=4" stays one word for
        // parse_keys. The value is taken from the line, not the word, so "rw=1 2" gives the word
        // "rw" and the value "1 2".
        if (equals != std::string_view::npos && is_access_word(word.substr(0, equals))) {
            out.words.emplace_back(word.substr(0, equals));
            rest_as_value(start + equals + 1);
            return {};
        }
        out.words.emplace_back(word);
    }
    return {};
}

// Where the text stops being UTF-8 (0-based), or npos: names, units and
// descriptions go into JSON and onto terminals as they are.
std::size_t first_non_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the first byte tell how many bytes the character takes. A continuation
        // byte (10xxxxxx) or 0xf8 and above cannot start one and gives 0.
        std::size_t length = lead < 0x80             ? 1
                             : (lead & 0xe0) == 0xc0 ? 2
                             : (lead & 0xf0) == 0xe0 ? 3
                             : (lead & 0xf8) == 0xf0 ? 4
                                                     : 0;
        // A character cut off by the end of the text is reported at its first byte; the loop below
        // may then read length bytes without a bounds test.
        if (length == 0 || i + length > text.size()) return i;
        // The mask keeps the payload bits of the first byte: 0x1f for two bytes, 0x0f for three,
        // 0x07 for four. For c3 a9 that leaves 3, and the next byte makes it 3 << 6 | 0x29 = 0xe9.
        uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return i;
            code = code << 6 | (next & 0x3f);
        }
        // Smallest code that needs each length, indexed by length. It refuses overlong forms: c0
        // 80 decodes to 0, below the 0x80 that two bytes start at.
        const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Also refuses codes above 0x10ffff and the surrogates 0xd800..0xdfff, which UTF-8 does
        // not encode.
        if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return i;
        i += length;
    }
    return std::string_view::npos;
}

// Control bytes would be invisible in listings or garble the terminal.
std::string text_problem(std::string_view what, std::string_view value) {
    // The whole text is searched for control bytes before its encoding is looked at, so a control
    // byte is reported first even if it stands later. Positions in the messages count bytes from
    // 1.
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        // Bytes from 0x80 up pass this test; whether they form characters is decided by
        // first_non_utf8.
        if (byte < 0x20 || byte == 0x7f)
            return text::format("%.*s has a control byte (0x%02x) at character %zu", static_cast<int>(what.size()),
                                what.data(), unsigned{byte}, i + 1);
    }
    if (const std::size_t bad = first_non_utf8(value); bad != std::string_view::npos)
        return text::format("%.*s is not UTF-8 from character %zu", static_cast<int>(what.size()), what.data(),
                            bad + 1);
    return {};
}

// A name is shown and typed by people.
std::string name_problem(std::string_view name) {
    // Control bytes get a message of their own for names, so the call to text_problem at the end
    // can only find a fault in the encoding.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7f) return text::map_control_byte_in_name(name, i);
    }
    return text_problem("name " + text::quoted(text::escaped(name)), name);
}

std::string printable_problem(std::string_view what, std::string_view value) { return text_problem(what, value); }

// The optional words after the positional ones.
struct Keys {
    bool is_signed = false;
    // Optional, so that a key left out can be told from one given with its default:
    // number_keys_problem refuses even frac=0 on a register too wide for a number.
    std::optional<int> frac;
    std::optional<std::string> unit;
    std::optional<std::string> description;
    // Its presence is what makes an array: count=1 gives an array of one element, reached as
    // NAME[0], not a plain register.
    std::optional<uint64_t> count;
    std::optional<uint64_t> stride;
    bool overlap = false;
};

// Reads the words from index first on and stops at the first problem. The keys may then be partly
// filled, and both callers drop them.
std::string parse_keys(const std::vector<std::string> &words, std::size_t first, bool for_field, Keys &keys) {
    // Holds the key without its value, so "frac=1 frac=2" is caught as a repeat just like "signed
    // signed".
    std::vector<std::string> seen;
    for (std::size_t i = first; i < words.size(); ++i) {
        const std::string &word = words[i];
        const auto equals = word.find('=');
        // Without '=' the position is npos and substr takes the whole word, so a bare word becomes
        // its own key.
        const std::string key = word.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : word.substr(equals + 1);
        const bool has_value = equals != std::string::npos;
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return "key " + text::quoted(key) + " given twice";
        seen.push_back(key);
        const auto needs_value = [&]() -> std::string {
            if (!has_value || value.empty()) return "key " + key + "= needs a value";
            return {};
        };
        const auto no_value = [&]() -> std::string {
            if (has_value) return "key " + key + " takes no value";
            return {};
        };
        std::string problem;
        // Each branch first assigns the result of its check and stores the key only if that result
        // is empty; whatever is left in problem is returned at the end of the loop body.
        if (key == "signed") {
            if ((problem = no_value()).empty()) keys.is_signed = true;
        } else if (key == "overlap") {
            if ((problem = no_value()).empty()) keys.overlap = true;
        } else if (key == "frac") {
            if ((problem = needs_value()).empty()) {
                const std::optional<uint64_t> frac = parse_number(value);
                // Only the outer limit, since the width of the item is not known here;
                // number_keys_problem compares with the real width later.
                if (!frac || *frac > 64)
                    problem = "frac=" + value + " is not a number of bits in 0..64";
                else
                    keys.frac = static_cast<int>(*frac);
            }
        } else if (key == "unit") {
            if ((problem = needs_value()).empty() && (problem = printable_problem("unit", value)).empty())
                keys.unit = value;
        } else if (key == "desc") {
            // There is no needs_value here, so an empty description is accepted, unlike an empty
            // unit.
            if ((problem = printable_problem("desc", value)).empty()) keys.description = value;
        } else if (!for_field && (key == "count" || key == "stride")) {
            // Only the form of the number is checked; register_line tests the ranges of count and
            // stride, as they depend on the size and address.
            if ((problem = needs_value()).empty()) {
                const std::optional<uint64_t> number = parse_number(value);
                if (!number)
                    problem = key + "=" + value + " is not a number";
                else
                    (key == "count" ? keys.count : keys.stride) = *number;
            }
        } else if (has_value) {
            problem = "unknown key " + text::quoted(key) + " (keys: " + (for_field ? kFieldKeyList : kKeyList) + ")";
        } else {
            problem = "unknown word " + text::quoted(text::escaped(word)) +
                      " (keys: " + (for_field ? kFieldKeyList : kKeyList) + ")";
        }
        if (!problem.empty()) return problem;
    }
    return {};
}

// signed and frac= on an item of `width` bits.
std::string number_keys_problem(const Keys &keys, int width, bool numeric, std::string_view what) {
    // Asks whether frac was given, not whether it is above zero.
    if ((keys.is_signed || keys.frac) && !numeric)
        return text::format("signed and frac= need a number of at most 64 bits; %.*s is wider",
                            static_cast<int>(what.size()), what.data());
    // All bits may be fraction bits: on 8 bits frac=8 passes and frac=9 is refused.
    if (keys.frac && *keys.frac > width)
        return text::format("frac=%d above the %d bits of %.*s", *keys.frac, width, static_cast<int>(what.size()),
                            what.data());
    return {};
}

// Judges only the look of the word, as in "7..4", "3" or "mask=0xf0". Anything after "mask="
// counts, so a bad mask is reported by parse_bits as a mask and not as a faulty register line.
bool is_bit_spec(std::string_view word) {
    if (word.rfind("mask=", 0) == 0) return true;
    if (const auto dots = word.find(".."); dots != std::string_view::npos)
        return is_number_text(word.substr(0, dots)) && is_number_text(word.substr(dots + 2));
    return is_number_text(word);
}

// A dotted first word, then a bit range, single bit or mask, and no number
// as the third word: no register line looks like that.
bool is_field_line(const std::vector<std::string> &words) {
    // "ctrl.en 3 rw" is a field line, while "ctrl.en 0x10 4 rw" is a register line, because there
    // the third word is the size.
    return words.size() >= 2 && words[0].find('.') != std::string::npos && is_bit_spec(words[1]) &&
           (words.size() < 3 || !is_number_text(words[2]));
}

// Takes a mask, H..L or a single bit and reduces each to a highest and a lowest bit. The field is
// written only after all checks have passed.
std::string parse_bits(std::string_view word, int register_bits, std::string_view register_name, Field &field) {
    uint64_t high = 0;
    uint64_t low = 0;
    if (word.rfind("mask=", 0) == 0) {
        // Zero must be refused before the bit counts below, because the result of __builtin_ctzll
        // and __builtin_clzll is undefined for it.
        const std::optional<uint64_t> mask = parse_number(word.substr(5));
        if (!mask || *mask == 0) return "mask " + text::quoted(word.substr(5)) + " is not a non-zero number";
        // For 0x70 low is 4 and high is 63 - 57 = 6. The run from 4 to 6 is 0x70 again, so the
        // mask is accepted; 0x50 has the same ends but differs from that run and is refused.
        low = static_cast<uint64_t>(__builtin_ctzll(*mask));
        high = 63 - static_cast<uint64_t>(__builtin_clzll(*mask));
        // A run of all 64 bits is written out separately, as shifting a 64-bit number by 64 is
        // undefined.
        const uint64_t run = (high - low == 63 ? ~uint64_t{0} : (uint64_t{1} << (high - low + 1)) - 1) << low;
        if (run != *mask) return "mask " + std::string(word.substr(5)) + " is not one run of set bits";
    } else if (const auto dots = word.find(".."); dots != std::string_view::npos) {
        const std::optional<uint64_t> h = parse_number(word.substr(0, dots));
        const std::optional<uint64_t> l = parse_number(word.substr(dots + 2));
        if (!h || !l) return "bits " + text::quoted(word) + " are not H..L";
        high = *h;
        low = *l;
        if (high < low) return "bits " + std::string(word) + ": write the high bit first (H..L)";
    } else {
        const std::optional<uint64_t> bit = parse_number(word);
        if (!bit) return "bit " + text::quoted(word) + " is not a number";
        high = low = *bit;
    }
    // Compared in 64 bits before the casts to int, so a huge number cannot be cut down to a valid
    // one. Testing high is enough, since low is never above it: a 16-bit register takes bits up to
    // 15.
    if (high >= static_cast<uint64_t>(register_bits))
        return text::format("bits %s outside the %d bits (%d..0) of %.*s", std::string(word).c_str(), register_bits,
                            register_bits - 1, static_cast<int>(register_name.size()), register_name.data());
    field.low_bit = static_cast<int>(low);
    // Both ends count: 7..4 is 7 - 4 + 1 = 4 bits from bit 4.
    field.width = static_cast<int>(high - low + 1);
    return {};
}

// find_register is given a start pointer and no length, so the end of the table has to be an entry
// of its own, the one with a null name.
register_info closing_entry() { return register_info{nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr}; }

Item item_of_register(const Register &reg) {
    Item item;
    item.kind = reg.is_array ? Item::Kind::array : Item::Kind::whole_register;
    item.name = reg.name;
    item.reg = &reg;
    item.address = reg.address;
    item.size = reg.size;
    item.count = reg.count;
    item.stride = reg.stride;
    // 0 stands for a register that is too wide to be handled as one number.
    item.width = reg.is_numeric() ? reg.width_bits() : 0;
    item.access = reg.access;
    item.is_signed = reg.is_signed;
    item.frac_bits = reg.frac_bits;
    item.unit = reg.unit;
    item.description = reg.description;
    return item;
}

// Starts from the item of the whole array and replaces what differs; size, access and number
// format stay those of the array. The index is not checked here, so the caller must keep it below
// reg.count.
Item item_of_element(const Register &reg, uint32_t index) {
    Item item = item_of_register(reg);
    item.kind = Item::Kind::element;
    item.index = index;
    item.count = 1;
    item.address = reg.element_address(index);
    item.name = reg.name + "[" + std::to_string(index) + "]";
    return item;
}

// Address and size stay those of the register, because a field is read and written with the whole
// of it; low_bit and width say which bits are meant. The item points at both reg and field.
Item item_of_field(const Register &reg, const Field &field) {
    Item item = item_of_register(reg);
    item.kind = Item::Kind::field;
    item.name = field.name;
    item.field = &field;
    item.low_bit = field.low_bit;
    item.width = field.width;
    item.access = field.access;
    item.is_signed = field.is_signed;
    item.frac_bits = field.frac_bits;
    item.unit = field.unit;
    item.description = field.description;
    return item;
}

// The parser's state across lines.
class Parser {
public:
    // In line order and only ever appended to, so an index taken during the parse still holds in
    // the finished map.
    std::vector<Register> registers;
    std::vector<Field> fields;
    // Registers and fields share this one set of names: a register named ctrl.en and a field en of
    // register ctrl cannot both exist.
    std::unordered_map<std::string, int> line_of_name;
    // Lets a field line find its register, and element_name_problem find an array by name.
    std::unordered_map<std::string, std::size_t> register_of_name;
    std::unordered_map<std::size_t, uint64_t> plain_field_bits;  // by register: bits of its fields without overlap
    // Sum of the counts of the registers so far, held against kMaxMapElements.
    std::size_t elements = 0;

    // Handles one line and adds at most one register or field. After a problem the parser may hold
    // a half-accepted line, so the caller must stop using it.
    std::string line(std::string_view text, int number) {
        Words words;
        if (std::string problem = split_words(text, words); !problem.empty()) return problem;
        // A blank or comment line is fine, but one that begins with '=' has a value and nothing to
        // give it to.
        if (words.words.empty()) return words.has_value ? text::map_field_count(0) : std::string();
        // Done before the line is parsed, since the messages of register_line and field_line quote
        // the name without escaping it.
        if (std::string problem = name_problem(words.words[0]); !problem.empty()) return problem;
        std::string problem = is_field_line(words.words) ? field_line(words, number) : register_line(words, number);
        if (!problem.empty()) return problem;
        // Relies on the call above having succeeded: the new entry is then the last in its list.
        // The words have not changed, so the second is_field_line gives the same answer as the
        // first.
        const std::string &name = is_field_line(words.words) ? fields.back().name : registers.back().name;
        // emplace keeps an existing entry, so on a repeat earlier still holds the line that used
        // the name first.
        const auto [earlier, added] = line_of_name.emplace(name, number);
        if (!added) return text::map_duplicate_name(name, earlier->second);
        return {};
    }

private:
    // Expects name, address, size and access in that order, then the keys. The checks run from
    // left to right, and nothing is added to the lists until all have passed.
    std::string register_line(const Words &words, int number) {
        const std::vector<std::string> &w = words.words;
        if (w.size() < 4) return text::map_field_count(w.size());
        Register reg;
        reg.line = number;
        reg.name = w[0];

        const std::optional<uint64_t> address = parse_number(w[1]);
        // Tested before the cast, which would drop the upper 32 bits of a larger number without
        // notice.
        if (!address || *address > kLastBusAddress) return text::map_bad_address(w[1]);
        reg.address = static_cast<uint32_t>(*address);

        if (!is_number_text(w[2])) return text::map_size_not_a_number(w[2]);
        const std::optional<uint64_t> size = parse_number(w[2]);
        // A word that has the form of a number but yields no value is reported as out of range,
        // not as something other than a number.
        if (!size || *size < 1 || *size > static_cast<uint64_t>(kMaxRegisterBytes))
            return text::map_size_out_of_range(w[2]);
        reg.size = static_cast<int>(*size);
        // Looks at the last byte, not the one after it: 4 bytes at 0xfffffffc end at 0xffffffff
        // and fit, 5 bytes do not.
        if (*address + *size - 1 > kLastBusAddress) return text::map_register_past_end(reg.address, reg.size);

        if (!parse_access(w[3], reg.access)) return text::map_bad_access(w[3]);

        Keys keys;
        if (std::string problem = parse_keys(w, 4, false, keys); !problem.empty()) return problem;
        if (std::string problem =
                number_keys_problem(keys, reg.width_bits(), reg.is_numeric(), text::format("%d bytes", reg.size));
            !problem.empty())
            return problem;
        reg.is_signed = keys.is_signed;
        reg.frac_bits = keys.frac.value_or(0);
        reg.unit = keys.unit.value_or("");
        reg.description = keys.description.value_or("");
        reg.overlap = keys.overlap;
        // Elements lie side by side unless stride= says otherwise. write_only_ranges takes a
        // stride equal to the size as one block without gaps, so this must be set for plain
        // registers too.
        reg.stride = static_cast<uint32_t>(reg.size);
        if (keys.stride && !keys.count) return "stride= without count=";
        if (keys.count) {
            if (*keys.count < 1 || *keys.count > kMaxArrayCount)
                return text::format("count=%llu out of range 1..%u", static_cast<unsigned long long>(*keys.count),
                                    unsigned{kMaxArrayCount});
            if (reg.name.find_first_of("[]") != std::string::npos)
                return "an array's name may not hold '[' or ']': its elements are NAME[I]";
            reg.is_array = true;
            reg.count = static_cast<uint32_t>(*keys.count);
            if (keys.stride) {
                // Equal to the size is allowed. As the stride is never smaller, elements of one
                // array cannot share bytes, and overlap_problem need not look for that.
                if (*keys.stride < static_cast<uint64_t>(reg.size))
                    return text::format("stride=%llu below the size %d: the elements would overlap",
                                        static_cast<unsigned long long>(*keys.stride), reg.size);
                // Keeps the cast below from losing bits.
                if (*keys.stride > kLastBusAddress)
                    return text::format("stride=%llu beyond the address space",
                                        static_cast<unsigned long long>(*keys.stride));
                reg.stride = static_cast<uint32_t>(*keys.stride);
            }
            // Added in 64 bits, so an array that runs past the end gives a number above the limit
            // and does not wrap round to a low address.
            if (uint64_t{reg.address} + reg.span_bytes() - 1 > kLastBusAddress)
                return text::format("array of %u x %d bytes, stride %u, at 0x%08x runs past address 0xffffffff",
                                    unsigned{reg.count}, reg.size, unsigned{reg.stride}, unsigned{reg.address});
        }
        // Counted before the initial value is encoded. The limit also bounds the work of
        // overlap_problem, which makes an extent for each element of a register without overlap.
        elements += reg.count;
        if (elements > kMaxMapElements)
            return text::format("more than %zu registers and array elements in one map", kMaxMapElements);

        if (words.has_value) {
            if (words.value.empty()) return text::map_value_missing();
            // The item is built from reg, so size, count, sign and fraction must be final by now.
            // For an array the bytes are expected packed, element after element without stride
            // gaps, as initial_values cuts them up that way.
            const Encoded value = encode_text(item_of_register(reg), words.value);
            if (!value.ok()) return text::map_bad_initial_value(value.error);
            reg.has_initial_value = true;
            reg.initial_value = value.bytes;
        }
        // The current length is the index that push_back is about to use. The name must be stored
        // first, because the move takes it out of reg.
        register_of_name.emplace(reg.name, registers.size());
        registers.push_back(std::move(reg));
        return {};
    }

    // Needs the register on an earlier line, since its size, access and other fields decide what
    // is allowed here.
    std::string field_line(const Words &words, int number) {
        const std::vector<std::string> &w = words.words;
        Field field;
        field.line = number;
        field.name = w[0];
        // The last dot separates the two, so that register names may hold dots themselves: a.b.c
        // is field c of register a.b. is_field_line has made sure there is a dot.
        const auto dot = field.name.rfind('.');
        const std::string register_name = field.name.substr(0, dot);
        // Refuses ".en" and "ctrl.", where one of the two parts is empty.
        if (dot == 0 || dot + 1 == field.name.size())
            return "field " + text::quoted(field.name) + " is not REGISTER.FIELD";
        const auto found = register_of_name.find(register_name);
        if (found == register_of_name.end())
            return "field " + text::quoted(field.name) + ": no register " + text::quoted(register_name) +
                   " above this line";
        // An index and not a pointer, because the vector moves its registers when it grows.
        field.register_index = found->second;
        Register &reg = registers[field.register_index];
        if (!reg.is_numeric())
            return text::format("field %s: register %s holds %d bytes; fields need a number of at most 64 bits",
                                text::quoted(field.name).c_str(), text::quoted(reg.name).c_str(), reg.size);
        if (reg.is_array)
            return "field " + text::quoted(field.name) + ": register " + text::quoted(reg.name) +
                   " is an array; fields of arrays are not supported";
        if (reg.access == Access::write)
            return "field " + text::quoted(field.name) + ": register " + text::quoted(reg.name) +
                   " is write-only, but a field is written by reading its register first";
        if (std::string problem = parse_bits(w[1], reg.width_bits(), text::quoted(reg.name), field); !problem.empty())
            return problem;

        std::size_t first_key = 2;
        // The register's access is the default; an access word may follow the bits, and then the
        // keys start one word later.
        field.access = reg.access;
        if (w.size() > 2 && is_access_word(w[2])) {
            parse_access(w[2], field.access);
            first_key = 3;
            // Narrowing is allowed, widening is not: "r" on an rw register passes, "rw" on an r
            // register is refused.
            if (is_writable(field.access) && !is_writable(reg.access))
                return "field access " + w[2] + " is wider than register " + text::quoted(reg.name) + "'s " +
                       std::string(access_text(reg.access));
            // Only an rw register gets here with "w": write-only registers were refused earlier,
            // and read-only ones by the test above.
            if (field.access == Access::write)
                return "field access w: a field is always read with its register (use rw)";
        }
        Keys keys;
        if (std::string problem = parse_keys(w, first_key, true, keys); !problem.empty()) return problem;
        // Always numeric here, as the register was found to be; so only frac against the field's
        // own width can fail.
        if (std::string problem = number_keys_problem(keys, field.width, true, text::format("%d bits", field.width));
            !problem.empty())
            return problem;
        field.is_signed = keys.is_signed;
        field.frac_bits = keys.frac.value_or(0);
        field.unit = keys.unit.value_or("");
        field.description = keys.description.value_or("");
        field.overlap = keys.overlap;

        // Against the union of the fields without overlap, so that a register of
        // many overlapping fields is checked in time linear in their number.
        uint64_t &plain_bits = plain_field_bits[field.register_index];
        // With 7..4 taken, plain_bits is 0xf0; a new 4..0 has mask 0x1f and shares 0x10. The loop
        // runs only to name the other field, and it finds one because plain_bits holds nothing but
        // bits of earlier fields without overlap.
        if (!field.overlap && (plain_bits & field.mask()) != 0) {
            for (const std::size_t other_index : reg.fields) {
                const Field &other = fields[other_index];
                if ((other.mask() & field.mask()) != 0 && !other.overlap)
                    return text::format("field %s shares bits with %s (line %d); add overlap if that is intended",
                                        text::quoted(field.name).c_str(), text::quoted(other.name).c_str(), other.line);
            }
        }
        // A field marked overlap leaves no trace here, so the mark on either one of two fields is
        // enough.
        if (!field.overlap) plain_bits |= field.mask();

        if (words.has_value) {
            if (words.value.empty()) return text::map_value_missing();
            // A field is encoded into the bytes of its register, and there are none yet; zeros
            // stand in for them.
            const std::vector<uint8_t> zeros(static_cast<std::size_t>(reg.size), 0);
            const Item item = item_of_field(reg, field);
            const Encoded value = encode_text(item, words.value, zeros);
            if (!value.ok()) return text::map_bad_initial_value(value.error);
            field.has_initial_value = true;
            // Decoded again to keep the field's raw number instead of register bytes.
            // initial_values can then put it on top of the register's own value without clearing
            // the neighbouring bits.
            field.initial_raw = decode(item, value.bytes).raw;
        }
        // The index the field is about to get; this must come before the push_back.
        reg.fields.push_back(fields.size());
        fields.push_back(std::move(field));
        return {};
    }
};

// A register named NAME[I] where NAME is an array with an element I: look_up
// would give the register for that name and the element could not be reached.
// The later line's reason.
std::string element_name_problem(const std::vector<Register> &registers,
                                 const std::unordered_map<std::string, std::size_t> &register_of_name, int &line) {
    // Runs after the last line because the array and the register may come in either order.
    for (const Register &reg : registers) {
        const std::string &name = reg.name;
        const auto open = name.find('[');
        // Leaves only plain registers with text before a '[' and a ']' at the end.
        if (reg.is_array || name.empty() || name.back() != ']' || open == std::string::npos || open == 0) continue;
        const auto base = register_of_name.find(name.substr(0, open));
        if (base == register_of_name.end()) continue;
        const Register &array = registers[base->second];
        // For buf[2] open is 3 and the length 6, so 6 - 3 - 2 = 1 character is parsed: "2".
        const std::optional<uint64_t> index =
            parse_number(std::string_view(name).substr(open + 1, name.size() - open - 2));
        // An index past the end is no clash: with count=4 the array has no element 4, so a
        // register may be called buf[4].
        if (!array.is_array || !index || *index >= array.count) continue;
        line = std::max(reg.line, array.line);
        return text::format("name %s is both a register (line %d) and element %llu of array %s (line %d)",
                            text::quoted(name).c_str(), reg.line, static_cast<unsigned long long>(*index),
                            text::quoted(array.name).c_str(), array.line);
    }
    return {};
}

// Registers whose bytes meet, neither marked overlap: the later line's reason.
std::string overlap_problem(const std::vector<Register> &registers, int &line) {
    struct Extent {
        uint64_t address;
        // One past the last byte, in 64 bits, since a register that ends at 0xffffffff has
        // 0x100000000 here.
        uint64_t end;
        std::size_t reg;
    };
    std::vector<Extent> extents;
    for (std::size_t r = 0; r < registers.size(); ++r) {
        const Register &reg = registers[r];
        // A register marked overlap is left out altogether, so the mark on one of two is enough.
        if (reg.overlap) continue;
        // One extent for each element, so a register that lies in the gap between two elements is
        // no clash.
        for (uint32_t i = 0; i < reg.count; ++i) {
            const uint64_t address = reg.element_address(i);
            extents.push_back({address, address + static_cast<uint64_t>(reg.size), r});
        }
    }
    // Equal addresses are ordered by register, which makes the reported pair the same on each run.
    std::sort(extents.begin(), extents.end(), [](const Extent &a, const Extent &b) {
        return a.address != b.address ? a.address < b.address : a.reg < b.reg;
    });
    const Extent *furthest = nullptr;  // of those seen, the one that ends last
    // As the starts are sorted, an extent meets an earlier one just when it begins before the
    // furthest end. After 8 bytes at 0x10 that end is 0x18: an extent at 0x14 clashes, one at 0x18
    // does not. The vector no longer changes, so furthest may point into it.
    for (const Extent &extent : extents) {
        if (furthest != nullptr && extent.address < furthest->end && extent.reg != furthest->reg) {
            // A lower index means an earlier line, so b is the later of the two and its line is
            // the one reported.
            const Register &a = registers[std::min(extent.reg, furthest->reg)];
            const Register &b = registers[std::max(extent.reg, furthest->reg)];
            line = b.line;
            // The first shared byte, since the other extent began at or before this address.
            const uint64_t at = extent.address;
            return text::format(
                "register %s shares bytes with %s (line %d) at 0x%08llx; add overlap if that is intended",
                text::quoted(b.name).c_str(), text::quoted(a.name).c_str(), a.line,
                static_cast<unsigned long long>(at));
        }
        if (furthest == nullptr || extent.end > furthest->end) furthest = &extent;
    }
    return {};
}

}  // namespace

// Even an empty map has its closing entry, so a search of the table ends at once.
RegisterMap::RegisterMap() : table_{closing_entry()} {}
RegisterMap::~RegisterMap() = default;
// Moving a vector hands over its buffer, so the registers keep their addresses and the name
// pointers in the table stay right, even for short names stored inside the string object. A
// member-wise copy would leave those pointers aimed at the other map.
RegisterMap::RegisterMap(RegisterMap &&) noexcept = default;
RegisterMap &RegisterMap::operator=(RegisterMap &&) noexcept = default;

// Stops at the first problem and then returns the error with an empty map, as the map is filled
// only after all checks.
MapLoad RegisterMap::parse(std::string_view text, const std::string &file_name) {
    MapLoad result;
    Parser parser;
    int line_number = 0;
    // Some editors start a UTF-8 file with a byte order mark; it is no part of the first name.
    if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
    while (!text.empty()) {
        ++line_number;
        const std::size_t end = text.find('\n');
        // On a last line without '\n' end is npos and substr takes the rest. A '\n' at the very
        // end leaves no text, so no extra line is counted.
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (std::string reason = parser.line(line, line_number); !reason.empty()) {
            result.error = text::map_line_problem(file_name, line_number, reason);
            return result;
        }
    }
    // Set by the two checks below, which pick the line to report themselves.
    int line = 0;
    if (std::string reason = element_name_problem(parser.registers, parser.register_of_name, line); !reason.empty()) {
        result.error = text::map_line_problem(file_name, line, reason);
        return result;
    }
    if (std::string reason = overlap_problem(parser.registers, line); !reason.empty()) {
        result.error = text::map_line_problem(file_name, line, reason);
        return result;
    }

    // The table points at the names, so it is built once the registers stay put.
    RegisterMap &map = result.map;
    // The move keeps the order, so the indexes that registers and fields hold for each other stay
    // valid.
    map.registers_ = std::move(parser.registers);
    map.fields_ = std::move(parser.fields);
    // Drops the closing entry made by the constructor; left in front, it would end each search at
    // once and shift the table against the registers.
    map.table_.clear();
    for (Register &reg : map.registers_) {
        // The table holds the address as an int, so one from 0x80000000 up appears negative there
        // with the same 32 bits. Items carry it unsigned.
        map.table_.push_back(register_info{reg.name.data(), static_cast<int>(reg.address), reg.size,
                                           is_writable(reg.access) ? 1 : 0, static_cast<int>(reg.count), nullptr,
                                           nullptr, nullptr});
    }
    map.table_.push_back(closing_entry());
    return result;
}

MapLoad RegisterMap::load(const std::string &path) {
    MapLoad result;
    // Only a regular file has an end that is known in advance: a directory
    // would read as an empty map, and a device or a pipe (/dev/zero) may
    // never end. The size is checked again while reading, as a file may grow.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // O_NONBLOCK lets the opening of a pipe without a writer return at once, so that the type test
    // below can refuse it; without it the call would wait.
    if (fd < 0) {
        result.error = text::map_unreadable(path, std::strerror(errno));
        return result;
    }
    struct stat status {};
    std::string contents;
    std::string problem;
    // Asks about the open descriptor and not the path, so the file that is tested is the one that
    // is read. From here each failure only fills problem, and the descriptor is closed in one
    // place.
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
            // A signal interrupted the call before it read anything, so it is simply tried again.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) problem = text::map_unreadable(path, std::strerror(errno));
            // Leaves at the end of the file (0) and on an error, whose reason was stored just
            // above.
            if (got <= 0) break;
            // Tested before appending, so contents never grows past the limit; a file of exactly
            // that size is accepted.
            if (contents.size() + static_cast<std::size_t>(got) > kMaxMapFileBytes)
                problem = text::map_file_problem(
                    path, text::format("larger than %zu bytes, too large for a register map", kMaxMapFileBytes));
            else
                contents.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    if (!problem.empty()) {
        result.error = std::move(problem);
        return result;
    }
    // The path doubles as the file name in messages about single lines.
    return parse(contents, path);
}

// The reverse of parse_access, giving the words as they are written in a map.
std::string_view access_text(Access access) {
    switch (access) {
    case Access::read: return "r";
    case Access::write: return "w";
    case Access::read_write: return "rw";
    }
    return "?";
}

// The pointer must come from this map's table and must not be its closing entry, which has no
// register. The distance from the start of the table is the register's index.
const Register &RegisterMap::entry_of(const register_info *info) const {
    return registers_[static_cast<std::size_t>(info - table_.data())];
}

Item RegisterMap::whole(const Register &reg) const { return item_of_register(reg); }

Item RegisterMap::element(const Register &reg, uint32_t index) const { return item_of_element(reg, index); }

Item RegisterMap::field_item(const Field &field) const {
    return item_of_field(registers_[field.register_index], field);
}

// Each register is followed by its fields, even if other lines stood between them in the file. An
// array is one item here, where readable_items gives one for each element.
std::vector<Item> RegisterMap::items() const {
    std::vector<Item> all;
    for (const Register &reg : registers_) {
        all.push_back(whole(reg));
        for (const std::size_t f : reg.fields) all.push_back(field_item(fields_[f]));
    }
    return all;
}

std::vector<Item> RegisterMap::readable_items() const {
    std::vector<Item> all;
    for (const Register &reg : registers_) {
        if (!is_readable(reg.access)) continue;
        if (reg.is_array) {
            for (uint32_t i = 0; i < reg.count; ++i) all.push_back(element(reg, i));
        } else {
            all.push_back(whole(reg));
        }
        // Needs no access test of its own: field_line refuses write-only fields as well as fields
        // of write-only registers.
        for (const std::size_t f : reg.fields) all.push_back(field_item(fields_[f]));
    }
    return all;
}

// plan_item_reads passes these on as the bytes that a planned read must stay away from.
std::vector<ByteRange> RegisterMap::write_only_ranges() const {
    std::vector<ByteRange> ranges;
    for (const Register &reg : registers_) {
        if (is_readable(reg.access)) continue;
        if (reg.stride == static_cast<uint32_t>(reg.size)) {
            // Elements side by side: one range (spans fit the address space, checked when parsed).
            const uint64_t span = reg.span_bytes();
            // The length of a range is cast to 32 bits, so a long span is cut into pieces of at
            // most 0x80000000 bytes: 0x90000000 gives one of 0x80000000 and one of 0x10000000.
            for (uint64_t at = 0; at < span; at += 0x80000000u)
                ranges.push_back({static_cast<uint32_t>(reg.address + at),
                                  static_cast<uint32_t>(std::min<uint64_t>(span - at, 0x80000000u))});
        } else {
            // Gaps between elements stay out of the ranges, since only the elements themselves are
            // write-only.
            for (uint32_t i = 0; i < reg.count; ++i)
                ranges.push_back({reg.element_address(i), static_cast<uint32_t>(reg.size)});
        }
    }
    return ranges;
}

std::vector<RegisterMap::InitialBytes> RegisterMap::initial_values() const {
    std::vector<InitialBytes> values;
    for (const Register &reg : registers_) {
        bool field_values = false;
        // A register is reported if it or one of its fields has a value; the others are left out,
        // not given as zeros.
        for (const std::size_t f : reg.fields) field_values = field_values || fields_[f].has_initial_value;
        if (!reg.has_initial_value && !field_values) continue;
        const std::size_t size = static_cast<std::size_t>(reg.size);
        for (uint32_t i = 0; i < reg.count; ++i) {
            // Starts from zeros, so bits that neither the register nor a field sets come out as 0.
            InitialBytes value{reg.element_address(i), std::vector<uint8_t>(size, 0)};
            // The stored bytes are packed without stride gaps: with 4 bytes each, element 2 takes
            // bytes 8 to 11, whatever its address.
            if (reg.has_initial_value)
                std::copy_n(reg.initial_value.begin() + static_cast<std::ptrdiff_t>(i * size), size,
                            value.bytes.begin());
            // Fields go on top of the register's own value, each one into the bytes left by the
            // one before. A one-byte register with 0x81 and a field 7..4 with 3 gives 0x31. Where
            // fields overlap, the later line wins.
            for (const std::size_t f : reg.fields) {
                const Field &field = fields_[f];
                if (!field.has_initial_value) continue;
                value.bytes = encode_raw(field_item(field), field.initial_raw, value.bytes).bytes;
            }
            values.push_back(std::move(value));
        }
    }
    return values;
}

namespace {

// Abbreviation rules over a list of names: an exact name wins, else the one
// name it begins; several are ambiguous.
template <typename Names>
Lookup::Outcome choose(std::string_view wanted, const Names &names, std::size_t &chosen,
                       std::vector<std::string> &candidates) {
    // The scan goes on after a name that only begins with the wanted text, because the exact one
    // may come later: "gain" must win even after "gainx". An empty text begins each name, so it
    // selects the field of a register that has just one.
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = names[i];
        if (name == wanted) {
            chosen = i;
            return Lookup::Outcome::found;
        }
        if (name.substr(0, wanted.size()) == wanted) matches.push_back(i);
    }
    if (matches.empty()) return Lookup::Outcome::unknown;
    if (matches.size() == 1) {
        chosen = matches[0];
        return Lookup::Outcome::found;
    }
    for (const std::size_t i : matches) candidates.emplace_back(names[i]);
    return Lookup::Outcome::ambiguous;
}

// The register a name or abbreviation selects through find_register, as before fields and arrays.
Lookup::Outcome choose_register(const RegisterMap &map, std::string_view name, std::size_t &chosen,
                                std::vector<std::string> &candidates) {
    if (name.empty()) return Lookup::Outcome::unknown;
    // A copy of its own, because name is a view and need not end in a NUL, which the search for
    // the exact name reads.
    std::string wanted(name);
    const int length = static_cast<int>(wanted.size());
    register_info *table = map.table();
    // Comparing the terminating NUL as well asks for the exact name.
    if (register_info *exact = find_register(wanted.data(), length + 1, table)) {
        chosen = static_cast<std::size_t>(exact - table);
        return Lookup::Outcome::found;
    }
    // Without the NUL in the length, the search finds the first name that begins with the text.
    register_info *first = find_register(wanted.data(), length, table);
    if (first == nullptr) return Lookup::Outcome::unknown;
    // A second search from the entry after the hit tells whether the abbreviation is unique. That
    // entry exists even for the last register: it is the closing one.
    if (find_register(wanted.data(), length, first + 1) == nullptr) {
        chosen = static_cast<std::size_t>(first - table);
        return Lookup::Outcome::found;
    }
    for (register_info *match = first; match != nullptr; match = find_register(wanted.data(), length, match + 1))
        candidates.emplace_back(match->name);
    return Lookup::Outcome::ambiguous;
}

}  // namespace

Lookup look_up(const RegisterMap &map, std::string_view name) {
    Lookup lookup;
    if (name.empty()) return lookup;
    const std::span<const Register> registers = map.registers();
    const std::span<const Field> fields = map.fields();
    // Uses one index for both the register list and the table, which are in the same order.
    const auto found_register = [&](std::size_t r) {
        lookup.outcome = Lookup::Outcome::found;
        lookup.item = map.whole(registers[r]);
        lookup.info = map.table() + r;
    };
    const auto found_field = [&](const Field &field) {
        lookup.outcome = Lookup::Outcome::found;
        lookup.item = map.field_item(field);
        // A field has no table entry of its own, so info is that of its register.
        lookup.info = map.table() + field.register_index;
    };

    // 1. An exact name: a register or a field.
    for (const Field &field : fields)
        if (field.name == name) {
            found_field(field);
            return lookup;
        }
    std::size_t chosen = 0;
    std::vector<std::string> candidates;
    // The result is kept for step 3: an exact name ends the search here, while a mere abbreviation
    // must wait until an element or a field has been tried.
    const Lookup::Outcome whole = choose_register(map, name, chosen, candidates);
    // found also covers a unique abbreviation, so the names are compared to tell the two apart.
    if (whole == Lookup::Outcome::found && registers[chosen].name == name) {
        found_register(chosen);
        return lookup;
    }

    // 2. NAME[I]: an element.
    if (name.back() == ']') {
        if (const auto open = name.find('['); open != std::string_view::npos && open > 0) {
            // Kept apart from candidates, which step 3 still needs if the text before '[' selects
            // nothing. chosen is also untouched in that case, as choose_register writes it only
            // when it finds a register.
            std::vector<std::string> base_candidates;
            const Lookup::Outcome base = choose_register(map, name.substr(0, open), chosen, base_candidates);
            if (base == Lookup::Outcome::ambiguous) {
                lookup.outcome = base;
                lookup.candidates = std::move(base_candidates);
                return lookup;
            }
            if (base == Lookup::Outcome::found) {
                const Register &reg = registers[chosen];
                // The text between the brackets: the length less the part up to '[' and the final
                // ']'.
                const std::string_view index_text = name.substr(open + 1, name.size() - open - 2);
                const std::optional<uint64_t> index = parse_number(index_text);
                // Assumed first and replaced only in the last branch, so the branches above need
                // to give just the reason.
                lookup.outcome = Lookup::Outcome::bad_index;
                if (!reg.is_array)
                    lookup.problem = text::quoted(reg.name) + " is no array";
                else if (!index)
                    lookup.problem = "index " + text::quoted(index_text) + " is not a number";
                else if (*index >= reg.count)
                    lookup.problem =
                        text::format("index %llu out of range 0..%u of %s", static_cast<unsigned long long>(*index),
                                     unsigned{reg.count - 1}, text::quoted(reg.name).c_str());
                else {
                    lookup.outcome = Lookup::Outcome::found;
                    lookup.item = map.element(reg, static_cast<uint32_t>(*index));
                    lookup.info = map.table() + chosen;
                }
                // Once the text before '[' selects a register the answer is final, even if the
                // index is bad; the name is not tried as a field.
                return lookup;
            }
        }
    }

    // 4. REGISTER.FIELD, each part abbreviated on its own.
    const auto by_parts = [&]() {
        Lookup parts;
        // Register names may hold dots, so each dot is tried from the left: a.b.c is split as a
        // and b.c, then as a.b and c. Only an unknown register part leads on to the next dot.
        for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
            std::size_t base_chosen = 0;
            std::vector<std::string> register_candidates;
            const Lookup::Outcome base = choose_register(map, name.substr(0, dot), base_chosen, register_candidates);
            if (base == Lookup::Outcome::unknown) continue;
            if (base == Lookup::Outcome::ambiguous) {
                parts.outcome = base;
                parts.candidates = std::move(register_candidates);
                return parts;
            }
            const Register &reg = registers[base_chosen];
            std::vector<std::string> short_names;
            // Drops the register name and the dot, which field_line ensures each field name starts
            // with: for ctrl.gain that is substr(5), "gain".
            for (const std::size_t f : reg.fields) short_names.push_back(fields[f].name.substr(reg.name.size() + 1));
            std::size_t field = 0;
            std::vector<std::string> field_candidates;
            const Lookup::Outcome part = choose(name.substr(dot + 1), short_names, field, field_candidates);
            if (part == Lookup::Outcome::found) {
                // field counts within reg.fields, so it takes two steps to reach the entry in the
                // map's list.
                parts.outcome = part;
                parts.item = map.field_item(fields[reg.fields[field]]);
                parts.info = map.table() + fields[reg.fields[field]].register_index;
            } else if (part == Lookup::Outcome::ambiguous) {
                parts.outcome = part;
                // Candidates are given by full name, so that each can be typed as it is shown and
                // found in the map.
                for (const std::string &candidate : field_candidates)
                    parts.candidates.push_back(reg.name + "." + candidate);
            }
            return parts;  // found, ambiguous, or the register has no such field
        }
        return parts;
    };

    // 3. An abbreviation of a register's whole name. A dotted register name can
    // be begun by the same text as a field is part by part (ctrl.g: register
    // ctrl.gainx, field ctrl.gain); then both are candidates, never one of them.
    Lookup parts = by_parts();
    // No register begins with the text, so whatever the parts gave is the answer, including
    // unknown.
    if (whole == Lookup::Outcome::unknown) return parts;
    if (whole == Lookup::Outcome::found && parts.outcome == Lookup::Outcome::unknown) {
        found_register(chosen);
        return lookup;
    }
    // Left are an ambiguous register name, and a single register that competes with what the parts
    // found.
    lookup.outcome = Lookup::Outcome::ambiguous;
    lookup.candidates =
        whole == Lookup::Outcome::found ? std::vector<std::string>{registers[chosen].name} : std::move(candidates);
    // A field that was found outright is in parts.item, while an ambiguous result fills
    // parts.candidates; at most one of the two adds anything.
    if (parts.outcome == Lookup::Outcome::found) lookup.candidates.push_back(parts.item.name);
    for (std::string &candidate : parts.candidates) lookup.candidates.push_back(std::move(candidate));
    // Names are unique across registers and fields, so each candidate has one line. Sorting by it
    // puts the two joined lists into the order of the file.
    const auto line_of = [&](const std::string &candidate) {
        for (const Register &reg : registers)
            if (reg.name == candidate) return reg.line;
        for (const Field &field : fields)
            if (field.name == candidate) return field.line;
        return 0;
    };
    std::stable_sort(lookup.candidates.begin(), lookup.candidates.end(),
                     [&](const std::string &a, const std::string &b) { return line_of(a) < line_of(b); });
    // The same register can come from both lists: with a.bx and a.by, the text a.b matches them as
    // whole names and again through the part "a". Sorting has put such repeats side by side, which
    // unique needs.
    lookup.candidates.erase(std::unique(lookup.candidates.begin(), lookup.candidates.end()), lookup.candidates.end());
    return lookup;
}

// Returns the reads that cover the items, each with the indexes of the items it serves, counted in
// the list passed in.
std::vector<PlannedRead> plan_item_reads(const RegisterMap &map, std::span<const Item> items, uint32_t max_gap) {
    std::vector<ByteRange> wanted;
    // Runs parallel to wanted: owner[k] is the item that asked for range k. The two must be filled
    // together.
    std::vector<std::size_t> owner;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item &item = items[i];
        // An item without a register has no bytes to read; it is skipped and appears in no read.
        if (item.reg == nullptr) continue;
        if (item.kind == Item::Kind::array) {
            // Element by element, so that each comes whole in one reply.
            for (uint32_t e = 0; e < item.count; ++e) {
                wanted.push_back({item.reg->element_address(e), static_cast<uint32_t>(item.size)});
                owner.push_back(i);
            }
        } else {
            // A field asks for the address and size of its whole register.
            wanted.push_back({item.address, static_cast<uint32_t>(item.size)});
            owner.push_back(i);
        }
    }
    PlanOptions options;
    options.max_gap = max_gap;
    // Keeps a read that bridges a gap between two items from touching write-only registers on its
    // way.
    options.forbidden = map.write_only_ranges();
    std::vector<PlannedRead> plan = plan_reads(wanted, options);
    for (PlannedRead &read : plan) {
        // Turns range numbers back into item numbers. With an array of 3 elements as item 0 and a
        // register as item 1, owner is 0, 0, 0, 1; a read that serves ranges 0 to 3 becomes 0, 0,
        // 0, 1 and then 0, 1. An array spread over several reads is still named in each of them.
        for (std::size_t &index : read.wanted) index = owner[index];
        read.wanted.erase(std::unique(read.wanted.begin(), read.wanted.end()), read.wanted.end());
    }
    return plan;
}

}  // namespace regmap
