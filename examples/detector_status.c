/*
 * detector_status: reads the same registers of every module of a detector in
 * one sweep and prints one row per module.
 *
 *   detector_status FILE ADDRESS COUNT [PATTERN]
 *
 * FILE is a detector file (riltobcp_detector.h); PATTERN picks modules by name
 * ("top*"). A row is "NAME  BYTES..." or "NAME  timeout" / "NAME  error: REASON".
 * Exit status: 0 when every module picked answered, 1 otherwise, 2 for usage.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "riltobcp_detector.h"

#define MAX_COUNT 1024

int main(int argc, char **argv) {
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: detector_status FILE ADDRESS COUNT [PATTERN]\n");
        return 2;
    }
    const unsigned long address = strtoul(argv[2], NULL, 0);
    const int count = atoi(argv[3]);
    const char *pattern = argc == 5 ? argv[4] : "*";
    if (count < 0 || count > MAX_COUNT) {
        fprintf(stderr, "detector_status: COUNT must be 0 to %d\n", MAX_COUNT);
        return 2;
    }
    char error[256];
    riltobcp_detector *detector = riltobcp_detector_load(argv[1], error, sizeof error);
    if (detector == NULL) {
        fprintf(stderr, "detector_status: %s\n", error);
        return 2;
    }
    int failed_module = -1;
    riltobcp_group *group = riltobcp_detector_open_group(detector, 1.0f, &failed_module);
    if (group == NULL) {
        fprintf(stderr, "detector_status: module %d: %s\n", failed_module, strerror(errno));
        riltobcp_detector_free(detector);
        return 1;
    }

    const int modules = riltobcp_detector_size(detector);
    uint8_t *buffers = calloc((size_t)modules, (size_t)(count > 0 ? count : 1));
    riltobcp_transfer *transfers = calloc((size_t)modules, sizeof *transfers);
    int picked = 0;
    for (int m = 0; m < modules; ++m) {
        if (!riltobcp_detector_matches(detector, m, pattern)) continue;
        riltobcp_transfer t = {
            m, RILTOBCP_COMMAND_READ, (uint32_t)address, buffers + (size_t)m * (size_t)count, count, 0, 0};
        transfers[picked++] = t;
    }
    const int done = riltobcp_group_run(group, transfers, picked);

    for (int i = 0; i < picked; ++i) {
        const riltobcp_transfer *t = &transfers[i];
        printf("%-12s", riltobcp_detector_module_at(detector, t->module)->name);
        if (t->result == SOCK_TIMEOUT) {
            printf(" timeout");
        } else if (t->result < 0) {
            printf(" error: %s", strerror(t->error));
        } else {
            for (int b = 0; b < count; ++b) printf(" %02x", t->buffer[b]);
        }
        printf("\n");
    }
    free(transfers);
    free(buffers);
    riltobcp_group_destroy(group);
    riltobcp_detector_free(detector);
    return done == picked ? 0 : 1;
}
