// The register map component seen from the device server: the attributes a
// map file describes, and the reads that fetch a set of byte ranges.
#ifndef TANGO_MAP_SPECS_H
#define TANGO_MAP_SPECS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "attribute_model.h"

namespace rtango {

struct SpecsLoad {
    std::vector<AttributeSpec> specs;  // in map order
    std::string error;                 // empty when the map loaded
};

// Reads the map at path; one spec per register, field and array.
SpecsLoad specs_from_map(const std::string &path);

// A read of `length` bytes (1..255) at `address`.
struct PlannedRead {
    uint32_t address = 0;
    uint32_t length = 0;
};

// The reads that fetch every range [address, address + length): neighbouring
// ranges are merged into one read of at most 255 bytes.
std::vector<PlannedRead> plan_reads(std::vector<std::pair<uint32_t, uint32_t>> ranges);

}  // namespace rtango

#endif
