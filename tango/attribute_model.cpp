/*
 * Turns the items of a register map into attribute models that a device can publish. Loading from
 * a path ends in attribute_models_from_map, which first takes over the map and then derives name,
 * type, access and elements from its items. A failed load or a clash of names comes back as text
 * in the result's error, with no models.
 */
#include "attribute_model.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace rtango {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Picks the narrowest type offered: 12 signed bits give short_, 17 unsigned bits give ulong.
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

// "0.gain" becomes "0_gain" and then "_0_gain"; "State" becomes "State_".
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

// The order decides: a one-bit field with fractional bits is a double, not a boolean.
ValueType value_type_for(const regmap::Item &item) {
    if (!item.is_numeric()) return ValueType::uchar;
    if (item.frac_bits > 0) return ValueType::double_;
    if (item.kind == regmap::Item::Kind::field && item.width == 1 && !item.is_signed) return ValueType::boolean;
    return integer_type(item.width, item.is_signed);
}

AttributeModelsLoad load_attribute_models(const std::string &path) {
    return attribute_models_from_map(regmap::RegisterMap::load(path));
}

AttributeModelsLoad attribute_models_from_map(regmap::MapLoad loaded) {
    AttributeModelsLoad result;
    result.map = std::move(loaded.map);
    if (!loaded.error.empty()) {
        result.error = loaded.error;
        return result;
    }
    std::map<std::string, std::string> taken;  // lower-case Tango name -> map name
    for (const regmap::Item &item : result.map.items()) {
        AttributeModel model;
        model.name = tango_attribute_name(item.name);
        model.item = item;
        model.type = value_type_for(item);
        model.is_bytes = !item.is_numeric();
        model.readable = regmap::is_readable(item.access);
        model.writable = regmap::is_writable(item.access);
        if (item.kind == regmap::Item::Kind::array) {
            for (uint32_t i = 0; i < item.count; ++i) model.elements.push_back(result.map.element(*item.reg, i));
        } else {
            model.elements.push_back(item);
        }
        // An array of 4 elements of 16 bytes gives 64 values; an array of 4 numbers gives 4.
        const int per_element = model.is_bytes ? item.size : 1;
        model.value_count = per_element * static_cast<int>(model.elements.size());
        model.is_spectrum = model.is_bytes || item.kind == regmap::Item::Kind::array;
        // emplace leaves an existing entry alone, so on a clash where->second is the earlier item:
        // "a.b" and "A_B" both fold to "a_b".
        const auto [where, fresh] = taken.emplace(lower(model.name), item.name);
        if (!fresh) {
            result.error =
                "\"" + item.name + "\" and \"" + where->second + "\" both become the attribute name " + model.name;
            result.models.clear();
            return result;
        }
        result.models.push_back(std::move(model));
    }
    return result;
}

}  // namespace rtango
