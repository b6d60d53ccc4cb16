/*
 * pm_reg: register utilities for a register access tool.
 *
 * A register table is an array of register_info entries closed by an entry
 * whose name is NULL. The table belongs to the tool; these utilities only read
 * it and return pointers into it.
 */
#ifndef PM_REG_PM_REG_H
#define PM_REG_PM_REG_H

#include "../riltobcp/riltobcp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct register_info_tag {
    char *name;  /* NUL-terminated; NULL closes the table */
    int address; /* register-bus address of the first byte */
    int length;  /* size in bytes, 0..255 */
    int can_write;
    int n_val;
    int (*dec)(unsigned char *, int);
    int (*enc)(unsigned char *, int, char **, int);
    int (*verify)(unsigned char *, unsigned char *, struct register_info_tag *);
} register_info;

/* Returns the first entry, in table order, whose name strncmp-matches the first
 * input_len characters of name (so an abbreviation selects the first name it
 * begins), or NULL; the pointer points into list. input_len 0 matches every
 * entry; an input_len above the input's length, or a negative one, asks for an
 * exact name. The comparison is case-sensitive. list must end with its closing
 * entry (only that entry's name is read); nothing is changed. */
register_info *find_register(char *name, int input_len, register_info *list);

/* 0 when numstr, converted by strtoull in base 0 (blanks, sign, 0x and octal
 * prefixes, trailing text ignored), fits an unsigned field of len bytes
 * (0..8), with errno 0. Otherwise -1 with errno ERANGE (above the width, above
 * 64 bits, or len above 8, when numstr is not read) or EINVAL (from the
 * conversion). errno is cleared on entry on every path. */
int fits_in_bytes(const char *numstr, unsigned int len);

/* Writes ri->length bytes of buf at ri->address of the module at ip_address
 * (UDP port 4660) through a module control connection of its own, set up by
 * psd_control_init and released by psd_control_exit on every path. Returns 0,
 * -2 on time-out, -1 on any other failure. Only address and length of ri are
 * read; nothing is validated: length must lie in 0..255 and buf hold as many
 * bytes. */
int write_module_register(char *ip_address, register_info *ri, unsigned char *buf);

#ifdef __cplusplus
}
#endif

#endif /* PM_REG_PM_REG_H */
