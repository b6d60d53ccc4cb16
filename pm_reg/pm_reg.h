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
    char *name;   /* NUL-terminated; NULL closes the table */
    int address;  /* register-bus address of the first byte */
    int length;   /* size in bytes, 0..255 */
    int can_write;
    int n_val;
    int (*dec)(unsigned char *, int);
    int (*enc)(unsigned char *, int, char **, int);
    int (*verify)(unsigned char *, unsigned char *, struct register_info_tag *);
} register_info;

/* Returns the first entry, in table order, whose name strncmp-matches the first
 * input_len characters of name (so an abbreviation selects the first name it
 * begins), or NULL. input_len 0 matches every entry; an input_len above the
 * input's length, or a negative one, asks for an exact name. */
register_info *find_register(char *name, int input_len, register_info *list);

/* 0 when numstr (strtoull, base 0) fits an unsigned field of len bytes (0..8),
 * with errno 0; otherwise -1 with errno EINVAL or ERANGE. */
int fits_in_bytes(const char *numstr, unsigned int len);

/* Writes ri->length bytes of buf at ri->address of the module at ip_address
 * (UDP port 4660) through its own module control connection, opened and
 * released within the call. Returns 0, -2 on time-out, -1 on any other failure. */
int write_module_register(char *ip_address, register_info *ri, unsigned char *buf);

#ifdef __cplusplus
}
#endif

#endif /* PM_REG_PM_REG_H */
