// One register write through a module control connection of its own.
#include "pm_reg.h"

#include "../psdmodule/psdmodule.h"
#include "../riltobcp/riltobcp_protocol.h"

namespace {

// The module's register bus listens on this UDP port.
constexpr int module_udp_port = RILTOBCP_DEFAULT_PORT;
// Handed to psd_control_init as its buffer size (see psdmodule.h).
constexpr int module_buffer_size = 2056;

// Callers tell a time-out apart from every other failure and from success.
int reduce_status(int status) {
    if (status >= 0) return 0;
    return status == SOCK_TIMEOUT ? SOCK_TIMEOUT : -1;
}

}  // namespace

extern "C" int write_module_register(char *ip_address, register_info *ri, unsigned char *buf) {
    // Not cleared here: psd_control_init puts every member into a known state.
    psd_header header;
    int status = psd_control_init(&header, ip_address, module_udp_port, module_buffer_size);
    if (status >= 0) {
        int retlen;  // filled by the transaction, not needed here
        status = riltobcp_write_registers(&header.riltobcp_header, ri->address, buf, ri->length, &retlen);
    }
    const int result = reduce_status(status);
    psd_control_exit(&header);
    return result;
}
