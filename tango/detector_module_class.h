// DetectorModuleClass: the Tango class of DetectorModule devices, with the
// commands ReadBlock, WriteBlock and Dump.
#ifndef TANGO_DETECTOR_MODULE_CLASS_H
#define TANGO_DETECTOR_MODULE_CLASS_H

#include <tango.h>

#include <string>
#include <vector>

namespace rtango {

class DetectorModuleClass : public Tango::DeviceClass {
public:
    // The one instance, made on the first call.
    static DetectorModuleClass *init(const char *name);

protected:
    explicit DetectorModuleClass(std::string &name);
    void command_factory() override;
    void attribute_factory(std::vector<Tango::Attr *> &) override {}
    void device_factory(const Tango::DevVarStringArray *devlist) override;
    // The device a server started with -nodb and no -dlist serves.
    void device_name_factory(std::vector<std::string> &names) override;
};

}  // namespace rtango

#endif
