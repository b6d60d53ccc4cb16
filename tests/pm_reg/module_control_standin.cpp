/*
 * Routes the C functions that write_module_register calls to whichever mock object a test
 * currently has alive. The object's constructor registers it in one file-wide pointer and its
 * destructor clears that pointer, so it must exist before the utility is called. A call outside
 * that span records a test failure, and those that return a result give -1.
 */
#include "module_control_standin.h"

#include <gtest/gtest.h>

namespace {
ModuleControlStandIn *current = nullptr;
}

ModuleControlStandIn::ModuleControlStandIn() {
    EXPECT_EQ(current, nullptr) << "one stand-in at a time";
    current = this;
}

ModuleControlStandIn::~ModuleControlStandIn() { current = nullptr; }

extern "C" int psd_control_init(psd_header *header, char *ip_address, int udp_port, int buffer_size) {
    if (current == nullptr) {
        ADD_FAILURE() << "psd_control_init called without a stand-in";
        return -1;
    }
    return current->init(header, ip_address, udp_port, buffer_size);
}

extern "C" void psd_control_exit(psd_header *header) {
    if (current == nullptr) {
        ADD_FAILURE() << "psd_control_exit called without a stand-in";
        return;
    }
    current->exit(header);
}

extern "C" int riltobcp_write_registers(riltobcp_header *conn, int offsetAddress, uint8_t *sendBuf, int length,
                                        int *retlen) {
    if (current == nullptr) {
        ADD_FAILURE() << "riltobcp_write_registers called without a stand-in";
        return -1;
    }
    return current->write_registers(conn, offsetAddress, sendBuf, length, retlen);
}
