// DetectorModule: the Tango device of one detector readout module.
//
// Device properties:
//   Address  the module's IPv4 address (default 127.0.0.1)
//   Port     its register bus UDP port (default 4660)
//   MapFile  its register map; empty: no register attributes, only the raw
//            commands
//   Timeout  seconds to wait for each reply (default 1)
//
// Attributes are made from the map when the device starts (and again on
// Init): one per register, field and array. A client request for several
// attributes reads their registers in as few bus transactions as the map's
// planner allows (read_attr_hardware), then every attribute decodes its
// value from those bytes.
//
// Commands: ReadBlock [address, length] -> bytes; WriteBlock [address,
// byte, byte, ...]; Dump -> one line per register.
//
// State: ON while the module answers, FAULT once it stops (Status gives the
// reason and the time), ON again by itself when it answers. FAULT also when
// the device cannot work at all (a bad property or map), with the problem
// in Status. Serialisation is Tango's default, by device: a silent module's
// time-out holds only its own device, never the others of the server.
#ifndef TANGO_DETECTOR_MODULE_H
#define TANGO_DETECTOR_MODULE_H

#include <tango.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attribute_model.h"
#include "module_link.h"

namespace rtango {

class DetectorModule : public Tango::Device_5Impl {
public:
    DetectorModule(Tango::DeviceClass *device_class, std::string &name);
    ~DetectorModule() override;

    void init_device() override;
    // Makes the attributes of the map; the class calls it once every device exists.
    void add_map_attributes();
    void delete_device() override;
    void read_attr_hardware(std::vector<long> &attr_list) override;
    Tango::DevState dev_state() override;
    Tango::ConstDevString dev_status() override;

    // Called by the register attributes.
    void read_register_attribute(Tango::Attribute &attribute);
    void write_register_attribute(Tango::WAttribute &attribute);

    Tango::DevVarCharArray *read_block(const Tango::DevVarULongArray *argin);
    void write_block(const Tango::DevVarULongArray *argin);
    Tango::DevString dump();

    // Bus transactions sent so far (requests and the watch's probes).
    uint64_t transactions() const;

private:
    void read_properties();
    void load_map();

    // Reads the items in planned transactions into snapshot_ (replacing what it held).
    void read_items(const std::vector<regmap::Item> &items);
    std::span<const uint8_t> register_bytes(const regmap::Item &item);
    std::vector<uint8_t> read_bytes(uint32_t address, uint32_t length);
    void write_bytes(uint32_t address, const std::vector<uint8_t> &bytes);
    template <typename T>
    void write_values(const AttributeModel &model, const std::vector<T> &values);
    ModuleLink &link();
    std::size_t index_for(const std::string &name) const;

    std::string address_ = "127.0.0.1";
    long port_ = 4660;
    std::string map_file_;
    double timeout_seconds_ = 1.0;

    bool constructing_ = false;
    std::string setup_problem_;  // non-empty: the device cannot work
    std::unique_ptr<ModuleLink> link_;
    regmap::RegisterMap map_;
    std::vector<AttributeModel> models_;
    std::vector<std::vector<uint64_t>> values_;    // each attribute's value storage, 8-byte aligned
    std::vector<std::string> added_;               // attribute names this device added
    std::map<std::string, std::size_t> index_of_;  // lower-case Tango name -> model
    regmap::ReadBytes snapshot_;                   // what the current request read
    std::string status_;
};

}  // namespace rtango

#endif
