#include "detector_module.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "map_specs.h"
#include "messages.h"
#include "register_attribute.h"
#include "riltobcp/riltobcp_protocol.h"

namespace rtango {

namespace {

// A raw block read or written by a command at most this long, in bytes.
constexpr uint32_t kMaxBlockBytes = 65536;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string hex_text(uint64_t value, int bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llx", bytes * 2, static_cast<unsigned long long>(value));
    return text;
}

template <typename T>
T *storage_as(std::vector<uint64_t> &storage) {
    static_assert(sizeof(T) <= sizeof(uint64_t));
    return reinterpret_cast<T *>(storage.data());
}

// Copies the decoded elements into storage as T and hands them to Tango.
template <typename T>
void set_values(Tango::Attribute &attribute, const AttributeSpec &spec, std::vector<uint64_t> &storage,
                const std::vector<Decoded> &decoded) {
    T *values = storage_as<T>(storage);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        if constexpr (std::is_same_v<T, Tango::DevDouble>) {
            values[i] = decoded[i].physical;
        } else if constexpr (std::is_same_v<T, Tango::DevBoolean>) {
            values[i] = decoded[i].raw != 0;
        } else if constexpr (std::is_signed_v<T>) {
            values[i] = static_cast<T>(decoded[i].as_signed);
        } else {
            values[i] = static_cast<T>(decoded[i].raw);
        }
    }
    if (spec.is_spectrum())
        attribute.set_value(values, static_cast<long>(decoded.size()));
    else
        attribute.set_value(values);
}

// The values a client wrote, as raw field or register bits; refuses values that do not fit.
template <typename T>
std::vector<uint64_t> written_raw(Tango::WAttribute &attribute, const AttributeSpec &spec) {
    std::vector<T> values;
    if (spec.is_spectrum()) {
        const T *pointer = nullptr;
        attribute.get_write_value(pointer);
        const long length = attribute.get_write_value_length();
        values.assign(pointer, pointer + length);
        if (length != spec.value_count())
            refuse(reason::bad_argument,
                   spec.name + " takes " + std::to_string(spec.value_count()) + " values, not " + std::to_string(length),
                   "DetectorModule::write_attribute");
    } else {
        T value{};
        attribute.get_write_value(value);
        values.push_back(value);
    }
    std::vector<uint64_t> raw;
    for (std::size_t i = 0; i < values.size(); ++i) {
        Encoded encoded;
        if constexpr (std::is_same_v<T, Tango::DevDouble>) {
            encoded = encode_physical(spec, values[i]);
        } else if constexpr (std::is_same_v<T, Tango::DevBoolean>) {
            encoded = encode_unsigned(spec, values[i] ? 1 : 0);
        } else if constexpr (std::is_signed_v<T>) {
            encoded = encode_signed(spec, static_cast<int64_t>(values[i]));
        } else {
            encoded = encode_unsigned(spec, static_cast<uint64_t>(values[i]));
        }
        if (!encoded.raw) {
            std::string where = spec.name;
            if (spec.is_spectrum()) where += "[" + std::to_string(i) + "]";
            refuse(reason::out_of_range, where + ": " + encoded.problem, "DetectorModule::write_attribute");
        }
        raw.push_back(*encoded.raw);
    }
    return raw;
}

}  // namespace

const uint8_t *Snapshot::find(uint32_t address, uint32_t length) const {
    for (const Block &block : blocks_) {
        if (address >= block.address && uint64_t{address} + length <= uint64_t{block.address} + block.bytes.size())
            return block.bytes.data() + (address - block.address);
    }
    return nullptr;
}

DetectorModule::DetectorModule(Tango::DeviceClass *device_class, std::string &name)
    : Tango::Device_5Impl(device_class, name) {
    init_device();
}

DetectorModule::~DetectorModule() { delete_device(); }

void DetectorModule::init_device() {
    setup_problem_.clear();
    read_properties();
    load_map();
    if (setup_problem_.empty()) {
        LinkSettings settings;
        settings.address = address_;
        settings.port = static_cast<int>(port_);
        settings.timeout_seconds = timeout_seconds_;
        // The watch asks the first readable register, so it reads nothing the map does not name.
        for (const AttributeSpec &spec : specs_) {
            if (spec.readable) {
                settings.probe_address = spec.address;
                settings.probe_length = spec.element_bytes;
                break;
            }
        }
        try {
            link_ = std::make_unique<ModuleLink>(settings);
        } catch (const BusError &error) {
            setup_problem_ = error.what();
        }
    }
    add_attributes();
}

void DetectorModule::delete_device() {
    link_.reset();
    for (std::string &name : added_) {
        try {
            remove_attribute(name, false, false);
        } catch (const Tango::DevFailed &) {
            // Already gone: nothing to undo.
        }
    }
    added_.clear();
    specs_.clear();
    values_.clear();
    index_of_.clear();
}

void DetectorModule::read_properties() {
    address_ = "127.0.0.1";
    port_ = RILTOBCP_DEFAULT_PORT;
    map_file_.clear();
    timeout_seconds_ = 1.0;
    if (!Tango::Util::_UseDb) return;
    Tango::DbData data;
    data.push_back(Tango::DbDatum("Address"));
    data.push_back(Tango::DbDatum("Port"));
    data.push_back(Tango::DbDatum("MapFile"));
    data.push_back(Tango::DbDatum("Timeout"));
    get_db_device()->get_property(data);
    if (!data[0].is_empty()) data[0] >> address_;
    if (!data[1].is_empty() && !(data[1] >> port_)) setup_problem_ = "property Port is not an integer";
    if (!data[2].is_empty()) data[2] >> map_file_;
    if (!data[3].is_empty() && !(data[3] >> timeout_seconds_)) setup_problem_ = "property Timeout is not a number";
}

void DetectorModule::load_map() {
    if (map_file_.empty() || !setup_problem_.empty()) return;
    SpecsLoad loaded = specs_from_map(map_file_);
    if (!loaded.error.empty()) {
        setup_problem_ = "MapFile " + loaded.error;
        return;
    }
    std::map<std::string, std::string> taken{{"state", "State"}, {"status", "Status"}};
    for (AttributeSpec &spec : loaded.specs) {
        // Every device has State and Status already; a register of that name gets a trailing '_'.
        if (taken.contains(lower(spec.name)) && (lower(spec.name) == "state" || lower(spec.name) == "status")) spec.name += "_";
        const auto [where, fresh] = taken.emplace(lower(spec.name), spec.map_name);
        if (!fresh) {
            setup_problem_ = "MapFile " + map_file_ + ": \"" + spec.map_name + "\" and \"" + where->second +
                             "\" both become the attribute name " + spec.name;
            return;
        }
    }
    specs_ = std::move(loaded.specs);
}

void DetectorModule::add_attributes() {
    values_.clear();
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        values_.emplace_back(static_cast<std::size_t>(std::max(1, specs_[i].value_count())));
        index_of_[lower(specs_[i].name)] = i;
        add_attribute(make_register_attribute(specs_[i]));
        added_.push_back(specs_[i].name);
    }
}

ModuleLink &DetectorModule::link() {
    if (!link_) refuse(reason::setup, setup_problem_.empty() ? "no connection" : setup_problem_, "DetectorModule");
    return *link_;
}

Tango::DevState DetectorModule::dev_state() {
    Tango::DevState state = Tango::ON;
    if (!setup_problem_.empty() || !link_ || !link_->health().answering) state = Tango::FAULT;
    set_state(state);
    return state;
}

Tango::ConstDevString DetectorModule::dev_status() {
    const std::string module = "module " + address_ + ":" + std::to_string(port_);
    if (!setup_problem_.empty()) {
        status_ = "The device cannot work: " + setup_problem_;
    } else if (link_) {
        const Health health = link_->health();
        if (health.answering) {
            status_ = "The " + module + " answers.";
            if (health.ever_failed)
                status_ += " Last failure at " + utc_text(health.last_failure_time) + ": " + health.last_failure + ".";
        } else {
            status_ = "The " + module + " does not answer since " + utc_text(health.last_failure_time) + ": " +
                      health.last_failure + ".";
        }
        status_ += map_file_.empty() ? " No MapFile: raw commands only."
                                     : " " + std::to_string(specs_.size()) + " attributes from " + map_file_ + ".";
    }
    set_status(status_);
    return status_.c_str();
}

uint64_t DetectorModule::transactions() const { return link_ ? link_->health().transactions : 0; }

void DetectorModule::read_attr_hardware(std::vector<long> &attr_list) {
    snapshot_.clear();
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (long index : attr_list) {
        const std::string name = lower(dev_attr->get_attr_by_ind(index).get_name());
        const auto found = index_of_.find(name);
        if (found == index_of_.end()) continue;
        const AttributeSpec &spec = specs_[found->second];
        if (!spec.readable) continue;
        const int elements = spec.is_array ? spec.count : 1;
        for (int e = 0; e < elements; ++e)
            ranges.emplace_back(spec.address + spec.stride * uint32_t(e), uint32_t(spec.element_bytes));
    }
    if (!ranges.empty()) read_ranges(ranges);
}

void DetectorModule::read_ranges(const std::vector<std::pair<uint32_t, uint32_t>> &ranges) {
    for (const PlannedRead &read : plan_reads(ranges)) {
        std::vector<uint8_t> bytes(read.length);
        try {
            link().read(read.address, bytes);
        } catch (const BusError &error) {
            refuse(reason::not_answering, "module " + address_ + ":" + std::to_string(port_) + ": " + error.what(),
                   "DetectorModule::read_attr_hardware");
        }
        snapshot_.add(read.address, std::move(bytes));
    }
}

std::size_t DetectorModule::index_for(const std::string &name) const {
    const auto found = index_of_.find(lower(name));
    // Tango may share one attribute object among the devices of a class.
    if (found == index_of_.end())
        refuse(reason::not_allowed, name + " is not a register of this device's map (" + map_file_ + ")", "DetectorModule");
    return found->second;
}

void DetectorModule::read_register_attribute(Tango::Attribute &attribute) {
    const std::size_t index = index_for(attribute.get_name());
    const AttributeSpec &spec = specs_.at(index);
    if (!spec.readable)
        refuse(reason::not_allowed, spec.name + " is write-only in the map", "DetectorModule::read_attribute");
    const int elements = spec.is_array ? spec.count : 1;
    std::vector<Decoded> decoded;
    std::vector<uint8_t> bytes_value;
    for (int e = 0; e < elements; ++e) {
        const uint32_t address = spec.address + spec.stride * uint32_t(e);
        const uint8_t *bytes = snapshot_.find(address, uint32_t(spec.element_bytes));
        if (bytes == nullptr) {
            // Not planned by read_attr_hardware (an attribute read on its own path): read it now.
            read_ranges({{address, uint32_t(spec.element_bytes)}});
            bytes = snapshot_.find(address, uint32_t(spec.element_bytes));
        }
        if (spec.encoding == Encoding::bytes) {
            for (int b = 0; b < spec.element_bytes; ++b) decoded.push_back(Decoded{bytes[b], bytes[b], 0.0});
        } else {
            decoded.push_back(decode(spec, {bytes, std::size_t(spec.element_bytes)}));
        }
    }
    std::vector<uint64_t> &storage = values_.at(index);
    if (storage.size() < decoded.size()) storage.resize(decoded.size());
    switch (spec.type) {
    case ValueType::boolean: set_values<Tango::DevBoolean>(attribute, spec, storage, decoded); break;
    case ValueType::uchar: set_values<Tango::DevUChar>(attribute, spec, storage, decoded); break;
    case ValueType::ushort: set_values<Tango::DevUShort>(attribute, spec, storage, decoded); break;
    case ValueType::ulong: set_values<Tango::DevULong>(attribute, spec, storage, decoded); break;
    case ValueType::ulong64: set_values<Tango::DevULong64>(attribute, spec, storage, decoded); break;
    case ValueType::short_: set_values<Tango::DevShort>(attribute, spec, storage, decoded); break;
    case ValueType::long_: set_values<Tango::DevLong>(attribute, spec, storage, decoded); break;
    case ValueType::long64: set_values<Tango::DevLong64>(attribute, spec, storage, decoded); break;
    case ValueType::double_: set_values<Tango::DevDouble>(attribute, spec, storage, decoded); break;
    }
}

void DetectorModule::write_register_attribute(Tango::WAttribute &attribute) {
    const std::size_t index = index_for(attribute.get_name());
    const AttributeSpec &spec = specs_.at(index);
    if (!spec.writable)
        refuse(reason::not_allowed, spec.name + " is read-only in the map", "DetectorModule::write_attribute");
    std::vector<uint64_t> raw;
    switch (spec.type) {
    case ValueType::boolean: raw = written_raw<Tango::DevBoolean>(attribute, spec); break;
    case ValueType::uchar: raw = written_raw<Tango::DevUChar>(attribute, spec); break;
    case ValueType::ushort: raw = written_raw<Tango::DevUShort>(attribute, spec); break;
    case ValueType::ulong: raw = written_raw<Tango::DevULong>(attribute, spec); break;
    case ValueType::ulong64: raw = written_raw<Tango::DevULong64>(attribute, spec); break;
    case ValueType::short_: raw = written_raw<Tango::DevShort>(attribute, spec); break;
    case ValueType::long_: raw = written_raw<Tango::DevLong>(attribute, spec); break;
    case ValueType::long64: raw = written_raw<Tango::DevLong64>(attribute, spec); break;
    case ValueType::double_: raw = written_raw<Tango::DevDouble>(attribute, spec); break;
    }

    if (spec.encoding == Encoding::bytes) {
        std::vector<uint8_t> bytes(raw.begin(), raw.end());
        write_bytes(spec.address, bytes);
        return;
    }
    const int elements = spec.is_array ? spec.count : 1;
    const std::size_t element_bytes = std::size_t(spec.element_bytes);
    // One image of the whole span, read first when a field must keep its neighbours' bits.
    std::vector<uint8_t> image(spec.span_bytes());
    if (spec.is_field()) {
        if (!spec.readable)
            refuse(reason::not_allowed, spec.name + " is a field of a write-only register, which cannot keep its other bits",
                   "DetectorModule::write_attribute");
        image = read_bytes(spec.address, spec.span_bytes());
    }
    for (int e = 0; e < elements; ++e)
        store(spec, raw[std::size_t(e)], {image.data() + spec.stride * std::size_t(e), element_bytes});
    if (!spec.is_array || spec.stride == element_bytes) {
        write_bytes(spec.address, image);
        return;
    }
    for (int e = 0; e < elements; ++e) {
        const auto first = image.begin() + std::ptrdiff_t(spec.stride * std::size_t(e));
        write_bytes(spec.address + spec.stride * uint32_t(e), std::vector<uint8_t>(first, first + std::ptrdiff_t(element_bytes)));
    }
}

std::vector<uint8_t> DetectorModule::read_bytes(uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    for (uint32_t done = 0; done < length;) {
        const uint32_t piece = std::min<uint32_t>(length - done, RILTOBCP_MAX_DATA_BYTES);
        try {
            link().read(address + done, {bytes.data() + done, piece});
        } catch (const BusError &error) {
            refuse(reason::not_answering, "module " + address_ + ":" + std::to_string(port_) + ": " + error.what(),
                   "DetectorModule::read");
        }
        done += piece;
    }
    return bytes;
}

void DetectorModule::write_bytes(uint32_t address, const std::vector<uint8_t> &bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - done, RILTOBCP_MAX_DATA_BYTES);
        try {
            link().write(address + uint32_t(done), {bytes.data() + done, piece});
        } catch (const BusError &error) {
            refuse(reason::not_answering, "module " + address_ + ":" + std::to_string(port_) + ": " + error.what(),
                   "DetectorModule::write");
        }
        done += piece;
    }
}

Tango::DevVarCharArray *DetectorModule::read_block(const Tango::DevVarULongArray *argin) {
    if (argin->length() != 2)
        refuse(reason::bad_argument, "ReadBlock takes [address, length], not " + std::to_string(argin->length()) + " numbers",
               "DetectorModule::ReadBlock");
    const uint32_t address = (*argin)[0];
    const uint32_t length = (*argin)[1];
    if (length < 1 || length > kMaxBlockBytes)
        refuse(reason::bad_argument, "ReadBlock length " + std::to_string(length) + " is not in 1.." + std::to_string(kMaxBlockBytes),
               "DetectorModule::ReadBlock");
    if (uint64_t{address} + length > uint64_t{1} << 32)
        refuse(reason::bad_argument, "ReadBlock of " + std::to_string(length) + " bytes at " + hex_text(address, 4) +
                                         " runs past the end of the bus (0xffffffff)",
               "DetectorModule::ReadBlock");
    const std::vector<uint8_t> bytes = read_bytes(address, length);
    auto *result = new Tango::DevVarCharArray();
    result->length(static_cast<CORBA::ULong>(bytes.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) (*result)[CORBA::ULong(i)] = bytes[i];
    return result;
}

void DetectorModule::write_block(const Tango::DevVarULongArray *argin) {
    if (argin->length() < 2)
        refuse(reason::bad_argument, "WriteBlock takes [address, byte, byte, ...] with at least one byte",
               "DetectorModule::WriteBlock");
    const uint32_t address = (*argin)[0];
    const uint32_t length = argin->length() - 1;
    if (length > kMaxBlockBytes)
        refuse(reason::bad_argument, "WriteBlock of " + std::to_string(length) + " bytes is longer than " + std::to_string(kMaxBlockBytes),
               "DetectorModule::WriteBlock");
    if (uint64_t{address} + length > uint64_t{1} << 32)
        refuse(reason::bad_argument, "WriteBlock of " + std::to_string(length) + " bytes at " + hex_text(address, 4) +
                                         " runs past the end of the bus (0xffffffff)",
               "DetectorModule::WriteBlock");
    std::vector<uint8_t> bytes;
    for (CORBA::ULong i = 1; i < argin->length(); ++i) {
        if ((*argin)[i] > 0xff)
            refuse(reason::out_of_range, "WriteBlock byte " + std::to_string(i - 1) + " is " + std::to_string((*argin)[i]) +
                                             ", not a byte (0..255)",
                   "DetectorModule::WriteBlock");
        bytes.push_back(static_cast<uint8_t>((*argin)[i]));
    }
    write_bytes(address, bytes);
}

Tango::DevString DetectorModule::dump() {
    snapshot_.clear();
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const AttributeSpec &spec : specs_) {
        if (!spec.readable || spec.is_field()) continue;
        const int elements = spec.is_array ? spec.count : 1;
        for (int e = 0; e < elements; ++e) ranges.emplace_back(spec.address + spec.stride * uint32_t(e), uint32_t(spec.element_bytes));
    }
    if (!ranges.empty()) read_ranges(ranges);
    std::string text;
    for (const AttributeSpec &spec : specs_) {
        if (!spec.readable || spec.is_field()) continue;
        const int elements = spec.is_array ? spec.count : 1;
        for (int e = 0; e < elements; ++e) {
            const uint32_t address = spec.address + spec.stride * uint32_t(e);
            const uint8_t *bytes = snapshot_.find(address, uint32_t(spec.element_bytes));
            std::string name = spec.map_name;
            if (spec.is_array) name += "[" + std::to_string(e) + "]";
            text += name + " " + hex_text(address, 4) + " =";
            if (spec.element_bytes <= 8) {
                uint64_t value = 0;
                for (int b = 0; b < spec.element_bytes; ++b) value = (value << 8) | bytes[b];
                text += " " + hex_text(value, spec.element_bytes);
            } else {
                for (int b = 0; b < spec.element_bytes; ++b) {
                    char pair[4];
                    std::snprintf(pair, sizeof pair, " %02x", bytes[b]);
                    text += pair;
                }
            }
            text += "\n";
        }
    }
    return CORBA::string_dup(text.c_str());
}

}  // namespace rtango
