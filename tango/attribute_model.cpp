#include "attribute_model.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace rtango {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

ValueType integer_type(int bits, bool is_signed) {
    if (is_signed) {
        if (bits <= 16) return ValueType::short_;
        if (bits <= 32) return ValueType::long_;
        return ValueType::long64;
    }
    // Not uchar: Tango 9.3 corrupts its heap when a write of a scalar uchar attribute is refused.
    if (bits <= 16) return ValueType::ushort;
    if (bits <= 32) return ValueType::ulong;
    return ValueType::ulong64;
}

}  // namespace

std::string tango_attribute_name(std::string_view map_name) {
    std::string name;
    for (char c : map_name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        name += kept ? c : '_';
    }
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name = '_' + name;
    const std::string folded = lower(name);
    if (folded == "state" || folded == "status") name += "_";
    return name;
}

ValueType value_type_for(const regmap::Item &item) {
    if (!item.is_numeric()) return ValueType::uchar;
    if (item.frac_bits > 0) return ValueType::double_;
    if (item.kind == regmap::Item::Kind::field && item.width == 1 && !item.is_signed) return ValueType::boolean;
    return integer_type(item.width, item.is_signed);
}

SpecsLoad load_specs(const std::string &path) { return specs_from_map(regmap::RegisterMap::load(path)); }

SpecsLoad specs_from_map(regmap::MapLoad loaded) {
    SpecsLoad result;
    result.map = std::move(loaded.map);
    if (!loaded.error.empty()) {
        result.error = loaded.error;
        return result;
    }
    std::map<std::string, std::string> taken;  // lower-case Tango name -> map name
    for (const regmap::Item &item : result.map.items()) {
        AttributeSpec spec;
        spec.name = tango_attribute_name(item.name);
        spec.item = item;
        spec.type = value_type_for(item);
        spec.is_bytes = !item.is_numeric();
        spec.readable = regmap::is_readable(item.access);
        spec.writable = regmap::is_writable(item.access);
        if (item.kind == regmap::Item::Kind::array) {
            for (uint32_t i = 0; i < item.count; ++i) spec.elements.push_back(result.map.element(*item.reg, i));
        } else {
            spec.elements.push_back(item);
        }
        const int per_element = spec.is_bytes ? item.size : 1;
        spec.value_count = per_element * static_cast<int>(spec.elements.size());
        spec.is_spectrum = spec.is_bytes || item.kind == regmap::Item::Kind::array;
        const auto [where, fresh] = taken.emplace(lower(spec.name), item.name);
        if (!fresh) {
            result.error =
                "\"" + item.name + "\" and \"" + where->second + "\" both become the attribute name " + spec.name;
            result.specs.clear();
            return result;
        }
        result.specs.push_back(std::move(spec));
    }
    return result;
}

}  // namespace rtango
