/* The register utilities' and the module control component's headers compile
 * as plain C11; built with -std=c11 -Wall -Wextra -Werror -pedantic. */
#include "pm_reg.h"
#include "psdmodule.h"

int pm_reg_c_header_check(void);

int pm_reg_c_header_check(void) {
    register_info table[] = {{0, 0x10, 4, 1, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}};
    register_info *(*lookup)(char *, int, register_info *) = find_register;
    int (*width_check)(const char *, unsigned int) = fits_in_bytes;
    int (*write_one)(char *, register_info *, unsigned char *) = write_module_register;
    int (*init)(psd_header *, char *, int, int) = psd_control_init;
    void (*release)(psd_header *) = psd_control_exit;
    psd_header header;
    header.request.len.cmd = 0x28;
    return table[0].length + header.request.data[7] + (lookup != 0) + (width_check != 0) + (write_one != 0) +
           (init != 0) + (release != 0);
}
