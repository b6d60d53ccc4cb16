// The device's attributes as a register map describes them, without Tango:
// one per register, field and array, with the name Tango takes and the value
// type that fits.
#ifndef TANGO_ATTRIBUTE_MODEL_H
#define TANGO_ATTRIBUTE_MODEL_H

#include <string>
#include <string_view>
#include <vector>

#include "regmap/regmap.h"

namespace rtango {

// The value types an attribute can have, named after Tango's.
enum class ValueType { boolean, uchar, ushort, ulong, ulong64, short_, long_, long64, double_ };

struct AttributeModel {
    std::string name;   // the Tango name
    regmap::Item item;  // the whole register, the array, or the field
    // What a read decodes, one value each: the array's elements, or the item itself.
    std::vector<regmap::Item> elements;
    ValueType type = ValueType::uchar;
    bool is_bytes = false;     // registers above 8 bytes: their bytes, as uchar
    bool is_spectrum = false;  // arrays and byte blocks
    int value_count = 1;       // values a read gives
    bool readable = true;
    bool writable = true;
};

// A name Tango takes: letters, digits and '_' are kept, any other character
// becomes '_'; a name that would begin with a digit or be empty gets a
// leading '_'; "State" and "Status" (in any case), which every device has
// already, get a trailing '_'.
std::string tango_attribute_name(std::string_view map_name);

// Integers by width and sign, double for fixed-point values, boolean for an
// unsigned one-bit field, uchar for byte blocks. Tango has no signed 8-bit
// type: signed bytes are short; unsigned values of up to 8 bits are ushort,
// because Tango 9.3 frees memory twice when it rolls back a refused write of
// a scalar uchar attribute (a value out of range, a silent module).
ValueType value_type_for(const regmap::Item &item);

struct AttributeModelsLoad {
    regmap::RegisterMap map;             // the models' items point into it
    std::vector<AttributeModel> models;  // map order: each register, then its fields
    std::string error;                   // empty when the map loaded and every name is free
};

// Loads the map at path and makes the attribute models. Two items whose Tango
// names are equal (Tango names ignore case) are an error that names both.
AttributeModelsLoad load_attribute_models(const std::string &path);
AttributeModelsLoad attribute_models_from_map(regmap::MapLoad loaded);

}  // namespace rtango

#endif
