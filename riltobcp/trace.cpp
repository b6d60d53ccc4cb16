// Trace output to stdout, one line per call.
#include "trace.h"

#include <cstdio>

extern "C" {
RILTOBCP_API int riltobcp_debug = 0;
}

namespace riltobcp_internal {

void trace_line(const char *text) {
    if (tracing()) std::puts(text);
}

void trace_dump(const uint8_t *bytes, int count) {
    if (!tracing()) return;
    for (int i = 0; i < count; ++i) std::printf("%2x ", bytes[i]);
    std::putchar('\n');
}

}  // namespace riltobcp_internal
