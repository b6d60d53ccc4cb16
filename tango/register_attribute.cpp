/*
 * Builds the Tango attribute that stands for one AttributeModel. The model decides between the
 * scalar and the spectrum base, and one template over either base forwards reads and writes to the
 * device that owns the attribute. No register value is kept here: each request goes on to
 * DetectorModule, which is reached by an unchecked cast, so these attributes belong only on a
 * DetectorModule device.
 */
#include "register_attribute.h"

#include "detector_module.h"

namespace rtango {

namespace {

// A value that matches no case leaves the switch and gets DEV_UCHAR.
long tango_type(ValueType type) {
    switch (type) {
    case ValueType::boolean: return Tango::DEV_BOOLEAN;
    case ValueType::uchar: return Tango::DEV_UCHAR;
    case ValueType::ushort: return Tango::DEV_USHORT;
    case ValueType::ulong: return Tango::DEV_ULONG;
    case ValueType::ulong64: return Tango::DEV_ULONG64;
    case ValueType::short_: return Tango::DEV_SHORT;
    case ValueType::long_: return Tango::DEV_LONG;
    case ValueType::long64: return Tango::DEV_LONG64;
    case ValueType::double_: return Tango::DEV_DOUBLE;
    }
    return Tango::DEV_UCHAR;
}

// A model that is neither readable nor writable comes out as READ.
Tango::AttrWriteType write_type(const AttributeModel &model) {
    if (model.readable && model.writable) return Tango::READ_WRITE;
    // Tango reads back a write-only attribute's set value without asking the device.
    return model.writable ? Tango::WRITE : Tango::READ;
}

template <typename Base>
class RegisterAttribute : public Base {
public:
    using Base::Base;
    void read(Tango::DeviceImpl *device, Tango::Attribute &attribute) override {
        static_cast<DetectorModule *>(device)->read_register_attribute(attribute);
    }
    void write(Tango::DeviceImpl *device, Tango::WAttribute &attribute) override {
        static_cast<DetectorModule *>(device)->write_register_attribute(attribute);
    }
    // Allowed in every device state, so a refusal has to come from DetectorModule's read or write.
    bool is_allowed(Tango::DeviceImpl *, Tango::AttReqType) override { return true; }
};

}  // namespace

Tango::Attr *make_register_attribute(const AttributeModel &model) {
    Tango::Attr *attribute = nullptr;
    if (model.is_spectrum)
        attribute = new RegisterAttribute<Tango::SpectrumAttr>(model.name.c_str(), tango_type(model.type),
                                                               write_type(model), model.value_count);
    else
        attribute = new RegisterAttribute<Tango::Attr>(model.name.c_str(), tango_type(model.type), write_type(model));
    Tango::UserDefaultAttrProp properties;
    const std::string unit(model.item.unit);
    if (!unit.empty()) properties.set_unit(unit.c_str());
    // An item named threshold with no description gets "map item threshold".
    std::string description(model.item.description);
    if (description.empty()) description = "map item " + model.item.name;
    properties.set_description(description.c_str());
    // The label keeps the map's spelling where the Tango name had to change it.
    if (model.item.name != model.name) properties.set_label(model.item.name.c_str());
    attribute->set_default_properties(properties);
    return attribute;
}

}  // namespace rtango
