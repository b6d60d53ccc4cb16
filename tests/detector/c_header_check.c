/* Compiled as C11 with -Werror: the group and detector headers are usable from C. */
#include "riltobcp_detector.h"
#include "riltobcp_group.h"

int group_c_header_check(riltobcp_group *group, const riltobcp_detector *detector);

int group_c_header_check(riltobcp_group *group, const riltobcp_detector *detector) {
    uint8_t bytes[4];
    riltobcp_transfer transfer = {0, RILTOBCP_COMMAND_READ, 0x10, bytes, 4, 0, 0};
    const riltobcp_detector_module *module = riltobcp_detector_module_at(detector, 0);
    return riltobcp_group_run(group, &transfer, 1) + transfer.result + (module ? module->port : 0);
}
