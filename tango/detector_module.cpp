/*
 * Serves the registers of one module as Tango attributes and raw block commands. Initialisation
 * reads the properties, loads the map and opens the link; what goes wrong in the map or the link
 * is kept in setup_problem_, which state, status and refused requests then report. Attribute reads
 * gather their registers into snapshot_ and decode from it, while writes encode the whole value
 * before the first byte goes out. Bus errors are caught where the link is used and passed to
 * refuse() with the module's address.
 */
#include "detector_module.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "messages.h"
#include "register_attribute.h"
#include "riltobcp_protocol.h"

namespace rtango {

namespace {

// A raw block read or written by a command at most this long, in bytes.
constexpr uint32_t kMaxBlockBytes = 65536;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Pads to two digits per byte: 0x1f0 with 4 bytes gives "0x000001f0".
std::string hex_text(uint64_t value, int bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llx", bytes * 2, static_cast<unsigned long long>(value));
    return text;
}

// The 64-bit slots supply alignment and room: a slot is at least as large as a T, so n slots hold
// n values, packed from the front of the buffer.
template <typename T>
T *storage_as(std::vector<uint64_t> &storage) {
    static_assert(sizeof(T) <= sizeof(uint64_t));
    return reinterpret_cast<T *>(storage.data());
}

// Hands the values to Tango as T, from storage that lives as long as the device.
template <typename T>
void set_values(Tango::Attribute &attribute, const AttributeModel &model, std::vector<uint64_t> &storage,
                const std::vector<regmap::Decoded> &decoded) {
    // Nothing is resized here: the caller must have made storage at least as long as decoded.
    T *values = storage_as<T>(storage);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        if constexpr (std::is_same_v<T, Tango::DevDouble>) {
            values[i] = decoded[i].value;
        } else if constexpr (std::is_same_v<T, Tango::DevBoolean>) {
            values[i] = decoded[i].raw != 0;
        } else if constexpr (std::is_signed_v<T>) {
            values[i] = static_cast<T>(decoded[i].integer);
        } else {
            values[i] = static_cast<T>(decoded[i].raw);
        }
    }
    // set_value gets a bare pointer and its release flag stays at the default, so Tango does not
    // free the memory; the buffer must stay in place until the reply has been sent.
    if (model.is_spectrum)
        attribute.set_value(values, static_cast<long>(decoded.size()));
    else
        attribute.set_value(values);
}

// The values a client wrote, as T.
template <typename T>
std::vector<T> written_values(Tango::WAttribute &attribute, const AttributeModel &model) {
    if (!model.is_spectrum) {
        T value{};
        attribute.get_write_value(value);
        return {value};
    }
    // For a spectrum Tango only lends a pointer to its own buffer; the values are copied out
    // before returning.
    const T *pointer = nullptr;
    attribute.get_write_value(pointer);
    const long length = attribute.get_write_value_length();
    // The count must match exactly: write_values indexes model.elements by value, and the
    // byte-block path slices the vector by element size.
    if (length != model.value_count)
        refuse(reason::bad_argument,
               model.name + " takes " + std::to_string(model.value_count) + " values, not " + std::to_string(length),
               "DetectorModule::write_attribute");
    return std::vector<T>(pointer, pointer + length);
}

// The register bytes for one element's new value; `current` is its register as just read (fields).
template <typename T>
regmap::Encoded encode_value(const regmap::Item &item, T value, std::span<const uint8_t> current) {
    // Chooses the encoder from the C++ type, which the caller's switch took from model.type.
    if constexpr (std::is_same_v<T, Tango::DevDouble>) {
        return regmap::encode_double(item, value, current);
    } else if constexpr (std::is_same_v<T, Tango::DevBoolean>) {
        return regmap::encode_raw(item, value ? 1 : 0, current);
    } else if constexpr (std::is_signed_v<T>) {
        return regmap::encode_integer(item, static_cast<int64_t>(value), current);
    } else {
        // As a value where it can be one, so a refusal shows the number the client sent.
        if (static_cast<uint64_t>(value) <= uint64_t{INT64_MAX})
            return regmap::encode_integer(item, static_cast<int64_t>(value), current);
        // Reached only by unsigned values above INT64_MAX, which the signed parameter of
        // encode_integer cannot hold.
        return regmap::encode_raw(item, static_cast<uint64_t>(value), current);
    }
}

}  // namespace

DetectorModule::DetectorModule(Tango::DeviceClass *device_class, std::string &name)
    : Tango::Device_5Impl(device_class, name) {
    // Attributes come later, from add_map_attributes(): added while the device
    // is being built they would join the class and so every later device.
    constructing_ = true;
    init_device();
    constructing_ = false;
}

// Called here because the base destructor can no longer reach this class's override.
DetectorModule::~DetectorModule() { delete_device(); }

// Runs from the constructor and again on Tango's Init command, which calls delete_device() first.
// The order matters: the map decides the probe address, and the link needs both the properties and
// the probe. A device without a map file still gets a link, for the raw commands.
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
        for (const AttributeModel &model : models_) {
            if (model.readable) {
                // For an array the probe is its first element, not the whole array.
                settings.probe_address = model.elements.front().address;
                settings.probe_length = model.elements.front().size;
                break;
            }
        }
        try {
            link_ = std::make_unique<ModuleLink>(settings);
        } catch (const BusError &error) {
            setup_problem_ = error.what();
        }
    }
    // Runs even after a setup problem, so that attributes inherited from another device of the
    // class are removed in that case too. If only the link failed, the map's attributes are still
    // added and their reads are refused by link().
    if (!constructing_) add_map_attributes();
}

// Undoes init_device(), leaving models_, values_ and index_of_ empty together, since they share
// their indices. setup_problem_ is left for the next init_device() to clear.
void DetectorModule::delete_device() {
    link_.reset();
    for (std::string &name : added_) {
        try {
            // The last argument keeps the attribute's settings in the Tango database, so they are
            // still there when the next initialisation adds it again.
            remove_attribute(name, false, false);
        } catch (const Tango::DevFailed &) {
            // Already gone: nothing to undo.
        }
    }
    added_.clear();
    models_.clear();
    values_.clear();
    index_of_.clear();
    map_ = regmap::RegisterMap();
}

void DetectorModule::read_properties() {
    // Defaults are set first on every run, so a property deleted since the last one falls back to
    // its default instead of keeping the old value.
    address_ = "127.0.0.1";
    port_ = RILTOBCP_DEFAULT_PORT;
    map_file_.clear();
    timeout_seconds_ = 1.0;
    // Without a database there is nothing to ask, and the defaults stand.
    if (!Tango::Util::_UseDb) return;
    Tango::DbData data;
    data.push_back(Tango::DbDatum("Address"));
    data.push_back(Tango::DbDatum("Port"));
    data.push_back(Tango::DbDatum("MapFile"));
    data.push_back(Tango::DbDatum("Timeout"));
    get_db_device()->get_property(data);
    // The indices follow the push_back order above. An empty property leaves its default alone.
    if (!data[0].is_empty()) data[0] >> address_;
    if (!data[1].is_empty() && !(data[1] >> port_)) setup_problem_ = "property Port is not an integer";
    if (!data[2].is_empty()) data[2] >> map_file_;
    if (!data[3].is_empty() && !(data[3] >> timeout_seconds_)) setup_problem_ = "property Timeout is not a number";
}

void DetectorModule::load_map() {
    // An empty MapFile is not a problem: the device then has no map attributes but still serves
    // raw commands. An earlier property error is kept rather than overwritten.
    if (map_file_.empty() || !setup_problem_.empty()) return;
    AttributeModelsLoad loaded = load_attribute_models(map_file_);
    if (!loaded.error.empty()) {
        setup_problem_ = "MapFile " + loaded.error;
        return;
    }
    // The map and the models must come from the same load, because the models' items point into
    // the map.
    map_ = std::move(loaded.map);
    models_ = std::move(loaded.models);
}

// Publishes models_ as Tango attributes, all or none: a refused one takes back those added before
// it. Must run after load_map(), and after construction for the reason given in the constructor.
void DetectorModule::add_map_attributes() {
    // Attributes another device of the class made may have come along at construction: not ours.
    std::vector<std::string> foreign;
    // Names are collected first and removed afterwards, because remove_attribute changes the list
    // being walked.
    for (Tango::Attribute *attribute : dev_attr->get_attribute_list()) {
        const std::string name = lower(attribute->get_name());
        if (name != "state" && name != "status") foreign.push_back(attribute->get_name());
    }
    for (std::string &name : foreign) remove_attribute(name, false, false);
    values_.clear();
    for (std::size_t i = 0; i < models_.size(); ++i) {
        // values_[i] is the buffer of models_[i], and index_of_ gives that i for a lower-case
        // name, as Tango names ignore case. A 64-byte block gets 64 slots, one per value.
        values_.emplace_back(static_cast<std::size_t>(std::max(1, models_[i].value_count)));
        index_of_[lower(models_[i].name)] = i;
        Tango::Attr *attribute = make_register_attribute(models_[i]);
        try {
            add_attribute(attribute);
        } catch (const Tango::DevFailed &refused) {
            // Tango keeps one definition per attribute name for the whole class.
            delete attribute;
            setup_problem_ = "MapFile " + map_file_ + ": attribute " + models_[i].name +
                             " is already defined with another type by another DetectorModule device of this "
                             "server (devices of one server share their attribute definitions): " +
                             std::string(refused.errors[0].desc.in());
            // Take back what was added and drop the link, so that link() refuses later bus
            // requests with the reason stored above.
            for (std::string &name : added_) remove_attribute(name, false, false);
            added_.clear();
            index_of_.clear();
            link_.reset();
            return;
        }
        added_.push_back(models_[i].name);
    }
}

// The gate for bus access in this class: read_items, read_bytes and write_bytes come through here.
// refuse() must not return, since the next line dereferences link_.
ModuleLink &DetectorModule::link() {
    if (!link_) refuse(reason::setup, setup_problem_.empty() ? "no connection" : setup_problem_, "DetectorModule");
    return *link_;
}

std::size_t DetectorModule::index_for(const std::string &name) const {
    const auto found = index_of_.find(lower(name));
    // Tango may share one attribute object among the devices of a class.
    if (found == index_of_.end())
        refuse(reason::not_allowed, name + " is not an item of this device's map (" + map_file_ + ")",
               "DetectorModule");
    return found->second;
}

// Worked out afresh at each call, so the state goes back to ON by itself once the link reports
// answers again; a setup problem lasts until the next init_device().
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
        // One copy of the health serves the whole text, so the flag, time and reason belong
        // together.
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
                                     : " " + std::to_string(models_.size()) + " attributes from " + map_file_ + ".";
    }
    set_status(status_);
    // The pointer refers to the member status_, because a local string would be gone before Tango
    // reads it; the next call replaces the text.
    return status_.c_str();
}

uint64_t DetectorModule::transactions() const { return link_ ? link_->health().transactions : 0; }

// Tango calls this once per read request, before the individual attributes, so the registers of
// all of them can be planned as one set of reads. read_register_attribute then decodes from the
// snapshot.
void DetectorModule::read_attr_hardware(std::vector<long> &attr_list) {
    std::vector<regmap::Item> items;
    for (long index : attr_list) {
        const auto found = index_of_.find(lower(dev_attr->get_attr_by_ind(index).get_name()));
        // Unknown and write-only attributes are passed over here and refused when they are read
        // themselves; a refusal here would fail the whole request.
        if (found == index_of_.end()) continue;
        const AttributeModel &model = models_[found->second];
        if (model.readable) items.insert(items.end(), model.elements.begin(), model.elements.end());
    }
    read_items(items);
}

// Replaces the snapshot with fresh bytes for these items. It is emptied first, so a failed read
// cannot leave values of an earlier request behind. Spans obtained from register_bytes() before
// this call must not be used after it.
void DetectorModule::read_items(const std::vector<regmap::Item> &items) {
    snapshot_ = regmap::ReadBytes();
    if (items.empty()) return;
    for (const regmap::PlannedRead &read : regmap::plan_item_reads(map_, items)) {
        std::vector<uint8_t> bytes(read.length);
        try {
            link().read(read.address, bytes);
        } catch (const BusError &error) {
            refuse(reason::not_answering, "module " + address_ + ":" + std::to_string(port_) + ": " + error.what(),
                   "DetectorModule::read");
        }
        snapshot_.add(read.address, std::move(bytes));
    }
}

std::span<const uint8_t> DetectorModule::register_bytes(const regmap::Item &item) {
    // A field decodes from its register's bytes; item.address is that register's.
    return snapshot_.find(item.address, static_cast<uint32_t>(item.size));
}

// Decodes into local values first and fills the buffer only when all elements are good, so a
// refusal leaves the previous values in place.
void DetectorModule::read_register_attribute(Tango::Attribute &attribute) {
    const std::size_t index = index_for(attribute.get_name());
    const AttributeModel &model = models_.at(index);
    if (!model.readable)
        refuse(reason::not_allowed, model.name + " is write-only in the map", "DetectorModule::read_attribute");
    std::vector<regmap::Decoded> decoded;
    for (const regmap::Item &element : model.elements) {
        std::span<const uint8_t> held = register_bytes(element);
        // An empty span means that the snapshot does not hold this register.
        if (held.empty()) {
            // Not read by read_attr_hardware for this request (one of Tango's own paths): read it now.
            read_items(model.elements);
            held = register_bytes(element);
        }
        if (model.is_bytes) {
            // Byte blocks skip decode(): one entry per byte, from whose raw part set_values takes
            // the value.
            for (uint8_t byte : held) decoded.push_back(regmap::Decoded{byte, byte, double(byte), {}, {}});
            continue;
        }
        regmap::Decoded value = regmap::decode(element, held);
        if (!value.ok()) refuse(reason::setup, model.name + ": " + value.error, "DetectorModule::read_attribute");
        decoded.push_back(std::move(value));
    }
    std::vector<uint64_t> &storage = values_.at(index);
    // Grow before set_values: a later resize could move the memory whose pointer Tango holds.
    if (storage.size() < decoded.size()) storage.resize(decoded.size());
    switch (model.type) {
    case ValueType::boolean: set_values<Tango::DevBoolean>(attribute, model, storage, decoded); break;
    case ValueType::uchar: set_values<Tango::DevUChar>(attribute, model, storage, decoded); break;
    case ValueType::ushort: set_values<Tango::DevUShort>(attribute, model, storage, decoded); break;
    case ValueType::ulong: set_values<Tango::DevULong>(attribute, model, storage, decoded); break;
    case ValueType::ulong64: set_values<Tango::DevULong64>(attribute, model, storage, decoded); break;
    case ValueType::short_: set_values<Tango::DevShort>(attribute, model, storage, decoded); break;
    case ValueType::long_: set_values<Tango::DevLong>(attribute, model, storage, decoded); break;
    case ValueType::long64: set_values<Tango::DevLong64>(attribute, model, storage, decoded); break;
    case ValueType::double_: set_values<Tango::DevDouble>(attribute, model, storage, decoded); break;
    }
}

// Encodes all values before writing any, so an out-of-range value late in an array leaves the
// module untouched.
template <typename T>
void DetectorModule::write_values(const AttributeModel &model, const std::vector<T> &values) {
    const bool is_field = model.item.kind == regmap::Item::Kind::field;
    std::vector<uint8_t> current;
    // A field keeps the other bits of its register: read it first.
    if (is_field) current = read_bytes(model.item.address, static_cast<uint32_t>(model.item.size));
    std::vector<uint8_t> image;  // the elements' new bytes, element after element
    for (std::size_t i = 0; i < values.size(); ++i) {
        const regmap::Encoded encoded = encode_value(model.elements[i], values[i], current);
        if (!encoded.ok()) {
            std::string where = model.name;
            if (model.is_spectrum) where += "[" + std::to_string(i) + "]";
            refuse(reason::out_of_range, where + ": " + encoded.error, "DetectorModule::write_attribute");
        }
        image.insert(image.end(), encoded.bytes.begin(), encoded.bytes.end());
    }
    const uint32_t size = static_cast<uint32_t>(model.item.size);
    // A single element has no neighbour, so its stride does not matter.
    if (model.item.stride == size || model.elements.size() == 1) {
        // Back to back on the bus: as few writes as whole elements allow.
        const std::size_t per_write = std::max<std::size_t>(1, RILTOBCP_MAX_DATA_BYTES / size) * size;
        for (std::size_t done = 0; done < image.size(); done += per_write) {
            const std::size_t piece = std::min(per_write, image.size() - done);
            write_bytes(model.item.address + uint32_t(done),
                        std::vector<uint8_t>(image.begin() + std::ptrdiff_t(done),
                                             image.begin() + std::ptrdiff_t(done + piece)));
        }
        return;
    }
    // Elements with gaps between them are written one by one, so the bytes in the gaps are not
    // touched. The image itself has no gaps: with 2-byte elements, element 3 starts at image byte
    // 6 whatever its bus address.
    for (std::size_t i = 0; i < model.elements.size(); ++i) {
        const auto first = image.begin() + std::ptrdiff_t(i * size);
        write_bytes(model.elements[i].address, std::vector<uint8_t>(first, first + std::ptrdiff_t(size)));
    }
}

void DetectorModule::write_register_attribute(Tango::WAttribute &attribute) {
    const std::size_t index = index_for(attribute.get_name());
    const AttributeModel &model = models_.at(index);
    if (!model.writable)
        refuse(reason::not_allowed, model.name + " is read-only in the map", "DetectorModule::write_attribute");
    // Byte blocks go out as the client sent them, without encoding. written_values has checked the
    // count, so the slices below stay inside the vector.
    if (model.is_bytes) {
        const std::vector<Tango::DevUChar> bytes = written_values<Tango::DevUChar>(attribute, model);
        const uint32_t size = static_cast<uint32_t>(model.item.size);
        for (std::size_t i = 0; i < model.elements.size(); ++i)
            write_bytes(model.elements[i].address,
                        std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(i * size),
                                             bytes.begin() + std::ptrdiff_t((i + 1) * size)));
        return;
    }
    switch (model.type) {
    case ValueType::boolean: write_values(model, written_values<Tango::DevBoolean>(attribute, model)); break;
    case ValueType::uchar: write_values(model, written_values<Tango::DevUChar>(attribute, model)); break;
    case ValueType::ushort: write_values(model, written_values<Tango::DevUShort>(attribute, model)); break;
    case ValueType::ulong: write_values(model, written_values<Tango::DevULong>(attribute, model)); break;
    case ValueType::ulong64: write_values(model, written_values<Tango::DevULong64>(attribute, model)); break;
    case ValueType::short_: write_values(model, written_values<Tango::DevShort>(attribute, model)); break;
    case ValueType::long_: write_values(model, written_values<Tango::DevLong>(attribute, model)); break;
    case ValueType::long64: write_values(model, written_values<Tango::DevLong64>(attribute, model)); break;
    case ValueType::double_: write_values(model, written_values<Tango::DevDouble>(attribute, model)); break;
    }
}

// Reads straight from the bus in pieces of at most the protocol's data limit: with a limit of 100,
// 250 bytes take reads of 100, 100 and 50. The snapshot is neither used nor changed, so a field
// write gets the register's present bits.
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

// Splits like read_bytes. Pieces go out in address order, and a failure part-way leaves the
// earlier ones written, so callers check all their input before calling.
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

// The result is allocated only after the read has succeeded, so a refusal leaves nothing to free;
// the caller takes ownership of it.
Tango::DevVarCharArray *DetectorModule::read_block(const Tango::DevVarULongArray *argin) {
    if (argin->length() != 2)
        refuse(reason::bad_argument,
               "ReadBlock takes [address, length], not " + std::to_string(argin->length()) + " numbers",
               "DetectorModule::ReadBlock");
    const uint32_t address = (*argin)[0];
    const uint32_t length = (*argin)[1];
    if (length < 1 || length > kMaxBlockBytes)
        refuse(reason::bad_argument,
               "ReadBlock length " + std::to_string(length) + " is not in 1.." + std::to_string(kMaxBlockBytes),
               "DetectorModule::ReadBlock");
    // The sum is made in 64 bits because 32 would wrap: 0xfffffff0 with length 16 gives exactly
    // 2^32 and passes, while 17 is refused.
    if (uint64_t{address} + length > uint64_t{1} << 32)
        refuse(reason::bad_argument,
               "ReadBlock of " + std::to_string(length) + " bytes at " + hex_text(address, 4) +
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
    // The first number is the address, so the data is one shorter than the argument; the check
    // above keeps this from being zero.
    const uint32_t length = argin->length() - 1;
    if (length > kMaxBlockBytes)
        refuse(reason::bad_argument,
               "WriteBlock of " + std::to_string(length) + " bytes is longer than " + std::to_string(kMaxBlockBytes),
               "DetectorModule::WriteBlock");
    if (uint64_t{address} + length > uint64_t{1} << 32)
        refuse(reason::bad_argument,
               "WriteBlock of " + std::to_string(length) + " bytes at " + hex_text(address, 4) +
                   " runs past the end of the bus (0xffffffff)",
               "DetectorModule::WriteBlock");
    std::vector<uint8_t> bytes;
    // All bytes are checked before the first is written. The message counts from the first data
    // byte, hence i - 1.
    for (CORBA::ULong i = 1; i < argin->length(); ++i) {
        if ((*argin)[i] > 0xff)
            refuse(reason::out_of_range,
                   "WriteBlock byte " + std::to_string(i - 1) + " is " + std::to_string((*argin)[i]) +
                       ", not a byte (0..255)",
                   "DetectorModule::WriteBlock");
        bytes.push_back(static_cast<uint8_t>((*argin)[i]));
    }
    write_bytes(address, bytes);
}

Tango::DevString DetectorModule::dump() {
    const std::vector<regmap::Item> items = map_.readable_items();
    // One planned set of reads covers the whole dump, and the loop below only formats from the
    // snapshot. A bus error refuses the command rather than giving a partial text.
    read_items(items);
    std::string text;
    for (const regmap::Item &item : items) {
        const std::span<const uint8_t> bytes = register_bytes(item);
        text += item.name + " " + hex_text(item.address, 4) + " = " + regmap::format_value(item, bytes) + "\n";
    }
    // The text must outlive this function and be freed by CORBA, so it is copied with CORBA's own
    // allocator.
    return CORBA::string_dup(text.c_str());
}

}  // namespace rtango
