// Scripted stand-ins for what write_module_register calls: psd_control_init,
// psd_control_exit and riltobcp_write_registers. A test executable links the
// write_module_register archive with these definitions instead of the module
// control component and the library (link seam), and scripts them through a
// ModuleControlStandIn that lives in the test.
#ifndef TESTS_PM_REG_MODULE_CONTROL_STANDIN_H
#define TESTS_PM_REG_MODULE_CONTROL_STANDIN_H

#include <gmock/gmock.h>

#include <cstdint>

#include "psdmodule.h"

// While one exists, the three C functions forward to it; a call with none
// alive fails the test.
class ModuleControlStandIn {
public:
    ModuleControlStandIn();
    ~ModuleControlStandIn();
    ModuleControlStandIn(const ModuleControlStandIn &) = delete;
    ModuleControlStandIn &operator=(const ModuleControlStandIn &) = delete;

    MOCK_METHOD(int, init, (psd_header * header, char *ip_address, int udp_port, int buffer_size));
    MOCK_METHOD(void, exit, (psd_header * header));
    MOCK_METHOD(int, write_registers,
                (riltobcp_header * conn, int offsetAddress, uint8_t *sendBuf, int length, int *retlen));
};

#endif  // TESTS_PM_REG_MODULE_CONTROL_STANDIN_H
