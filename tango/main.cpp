// riltobcp-tango: the Tango device server of detector readout modules.
//
//   riltobcp-tango INSTANCE                         devices and properties from the Tango database
//   riltobcp-tango INSTANCE -file=FILE              ... from a Tango property file, no database
//   riltobcp-tango INSTANCE -nodb -dlist a/b/c,...  no database; every property at its default
// Add -ORBendPoint giop:tcp:127.0.0.1:PORT to serve on a fixed endpoint.
#include <tango.h>

#include <cstdio>

#include "detector_module_class.h"

void Tango::DServer::class_factory() { add_class(rtango::DetectorModuleClass::init("DetectorModule")); }

int main(int argc, char *argv[]) {
    Tango::Util *util = nullptr;
    try {
        util = Tango::Util::init(argc, argv);
        util->server_init(false);
        std::printf("Ready to accept request\n");
        std::fflush(stdout);
        util->server_run();
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "riltobcp-tango: out of memory\n");
        return 1;
    } catch (const CORBA::Exception &error) {
        Tango::Except::print_exception(error);
        return 1;
    }
    util->server_cleanup();
    return 0;
}
