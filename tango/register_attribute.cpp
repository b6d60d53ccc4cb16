#include "register_attribute.h"

#include "detector_module.h"

namespace rtango {

namespace {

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

Tango::AttrWriteType write_type(const AttributeSpec &spec) {
    if (spec.readable && spec.writable) return Tango::READ_WRITE;
    return spec.writable ? Tango::WRITE : Tango::READ;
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
    bool is_allowed(Tango::DeviceImpl *, Tango::AttReqType) override { return true; }
};

}  // namespace

Tango::Attr *make_register_attribute(const AttributeSpec &spec) {
    Tango::Attr *attribute = nullptr;
    if (spec.is_spectrum())
        attribute = new RegisterAttribute<Tango::SpectrumAttr>(spec.name.c_str(), tango_type(spec.type), write_type(spec),
                                                               spec.value_count());
    else
        attribute = new RegisterAttribute<Tango::Attr>(spec.name.c_str(), tango_type(spec.type), write_type(spec));
    Tango::UserDefaultAttrProp properties;
    if (!spec.unit.empty()) properties.set_unit(spec.unit.c_str());
    std::string description = spec.description;
    if (description.empty()) description = "register " + spec.map_name;
    properties.set_description(description.c_str());
    if (spec.map_name != spec.name) properties.set_label(spec.map_name.c_str());
    attribute->set_default_properties(properties);
    return attribute;
}

}  // namespace rtango
