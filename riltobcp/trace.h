// Internal: the library's trace output. Every trace point reads riltobcp_debug
// afresh, so a program may switch tracing on and off between calls.
#ifndef RILTOBCP_TRACE_H
#define RILTOBCP_TRACE_H

#include <cstdint>

#include "riltobcp.h"

namespace riltobcp_internal {

inline bool tracing() { return riltobcp_debug > 0; }

// Writes text and a line feed when tracing is on.
void trace_line(const char *text);

// Writes each of the count bytes as "%2x " and then a line feed.
void trace_dump(const uint8_t *bytes, int count);

// Decodes the reply header and copies min(length field, max_copy) data bytes
// from packet[8] into buffer, then writes the unpack trace line with the
// length field as it arrived.
void unpack_bounded(const uint8_t *packet, bcp_header *recv_header, uint8_t *buffer, int max_copy);

}  // namespace riltobcp_internal

#endif
