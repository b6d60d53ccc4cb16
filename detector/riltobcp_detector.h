/*
 * riltobcp_detector: a whole detector named in one file, one module a line.
 *
 *   # name   address     port  map
 *   top0     10.0.0.10   4660  maps/frontend.map
 *   top1     10.0.0.11   4660  maps/frontend.map
 *   trigger  10.0.0.20   4660  -
 *
 * Fields are separated by blanks; '#' starts a comment that runs to the end of
 * the line; empty lines are skipped. A name is letters, digits, '_', '-' and
 * '.', and names one module only; the address is dotted IPv4; the port is
 * 1 to 65535; the map is a register map file, a path relative to the detector
 * file's folder (or absolute), or "-" for none. Two lines may not name the
 * same address and port either. Errors read "FILE:LINE: reason".
 *
 * A loaded detector is read-only and may be shared between threads.
 * Compiles as C11 and C++.
 */
#ifndef RILTOBCP_RILTOBCP_DETECTOR_H
#define RILTOBCP_RILTOBCP_DETECTOR_H

#include <stddef.h>

#include "riltobcp_group.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One line of the file. The texts belong to the detector. */
typedef struct riltobcp_detector_module {
    const char *name;
    const char *ip_address; /* dotted IPv4 */
    int port;
    const char *map_path; /* resolved against the file's folder; NULL for "-" */
    int line;             /* where the module was named, from 1 */
} riltobcp_detector_module;

typedef struct riltobcp_detector riltobcp_detector;

/* Reads and checks a detector file. Returns the detector, or NULL with the
 * reason ("FILE:LINE: reason", or "FILE: reason") written to error, cut to
 * error_size bytes and terminated (error may be NULL). */
riltobcp_detector *riltobcp_detector_load(const char *path, char *error, size_t error_size);

/* The same for text already in memory; file_name is used in errors and as the
 * base of relative map paths. */
riltobcp_detector *riltobcp_detector_parse(const char *text, size_t text_size, const char *file_name, char *error,
                                           size_t error_size);

/* The number of modules, and module `index` in file order (NULL out of range). */
int riltobcp_detector_size(const riltobcp_detector *detector);
const riltobcp_detector_module *riltobcp_detector_module_at(const riltobcp_detector *detector, int index);

/* The index of the module called name, or -1. */
int riltobcp_detector_find(const riltobcp_detector *detector, const char *name);

/* 1 when the module's name matches the shell pattern ("top*", "mod[0-3]"), else 0. */
int riltobcp_detector_matches(const riltobcp_detector *detector, int index, const char *pattern);

/* A group with one connection of its own to each module, in file order, so a
 * module's index in the group is its index here. Returns NULL with errno when
 * a connection cannot be made, and then *failed_module (when not NULL) is the
 * index of the module that failed, or -1 when the group itself could not. */
riltobcp_group *riltobcp_detector_open_group(const riltobcp_detector *detector, float timeout_seconds,
                                             int *failed_module);

/* Frees the detector and its texts; NULL is allowed. */
void riltobcp_detector_free(riltobcp_detector *detector);

#ifdef __cplusplus
}
#endif

#endif /* RILTOBCP_RILTOBCP_DETECTOR_H */
