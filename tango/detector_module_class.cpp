/*
 * Connects Tango to DetectorModule: command objects unpack a request's argument, call the matching
 * device method and pack its result, while the class object registers those commands and creates
 * the devices. init() hands out a single class object, which the server registers at start-up.
 * Tango then calls the factories; device_factory constructs every device before it gives the first
 * one its attributes and exports it.
 */
#include "detector_module_class.h"

#include "detector_module.h"
#include "messages.h"

namespace rtango {

namespace {

DetectorModuleClass *the_class = nullptr;

class ReadBlockCommand : public Tango::Command {
public:
    ReadBlockCommand()
        : Command("ReadBlock", Tango::DEVVAR_ULONGARRAY, Tango::DEVVAR_CHARARRAY,
                  "[address, length]: length bytes from address", "the bytes", Tango::OPERATOR) {}
    CORBA::Any *execute(Tango::DeviceImpl *device, const CORBA::Any &in) override {
        const Tango::DevVarULongArray *argin = nullptr;
        // extract() points argin at the sequence inside the Any, so it must not be freed here or
        // kept after execute returns. The cast below holds because device_factory makes only
        // DetectorModule objects.
        extract(in, argin);
        return insert(static_cast<DetectorModule *>(device)->read_block(argin));
    }
};

class WriteBlockCommand : public Tango::Command {
public:
    WriteBlockCommand()
        : Command("WriteBlock", Tango::DEVVAR_ULONGARRAY, Tango::DEV_VOID,
                  "[address, byte, byte, ...]: the bytes from address on", "", Tango::OPERATOR) {}
    CORBA::Any *execute(Tango::DeviceImpl *device, const CORBA::Any &in) override {
        const Tango::DevVarULongArray *argin = nullptr;
        extract(in, argin);
        static_cast<DetectorModule *>(device)->write_block(argin);
        return insert();
    }
};

class DumpCommand : public Tango::Command {
public:
    DumpCommand()
        : Command("Dump", Tango::DEV_VOID, Tango::DEV_STRING, "",
                  "one line per register of the map: name address = value", Tango::OPERATOR) {}
    CORBA::Any *execute(Tango::DeviceImpl *device, const CORBA::Any &) override {
        return insert(static_cast<DetectorModule *>(device)->dump());
    }
};

}  // namespace

void refuse(const char *reason, const std::string &description, const char *origin) {
    Tango::Except::throw_exception(reason, description, origin);
}

DetectorModuleClass *DetectorModuleClass::init(const char *name) {
    if (the_class == nullptr) {
        // The constructor takes a non-const reference, so the text needs a named string to bind
        // to. On later calls the name is ignored.
        std::string class_name(name);
        the_class = new DetectorModuleClass(class_name);
    }
    return the_class;
}

DetectorModuleClass::DetectorModuleClass(std::string &name) : Tango::DeviceClass(name) { set_type("DetectorModule"); }

void DetectorModuleClass::command_factory() {
    command_list.push_back(new ReadBlockCommand());
    command_list.push_back(new WriteBlockCommand());
    command_list.push_back(new DumpCommand());
}

void DetectorModuleClass::device_factory(const Tango::DevVarStringArray *devlist) {
    std::vector<DetectorModule *> made;
    for (CORBA::ULong i = 0; i < devlist->length(); ++i) {
        std::string name((*devlist)[i].in());
        made.push_back(new DetectorModule(this, name));
        device_list.push_back(made.back());
    }
    // A second pass, so that add_map_attributes runs with device_list complete. Exporting comes
    // last because it makes the device reachable for clients, who then find its attributes already
    // added.
    for (DetectorModule *device : made) {
        device->add_map_attributes();
        // Without a database the device is reached by its name as the object key.
        if (Tango::Util::_UseDb && !Tango::Util::_FileDb)
            export_device(device);
        else
            export_device(device, device->get_name().c_str());
    }
}

void DetectorModuleClass::device_name_factory(std::vector<std::string> &names) { names.push_back("detector/module/1"); }

}  // namespace rtango
