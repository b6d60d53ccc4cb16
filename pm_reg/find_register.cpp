// Register lookup by name or abbreviation: a linear walk in table order.
#include "pm_reg.h"

#include <cstddef>
#include <cstring>

extern "C" register_info *find_register(char *name, int input_len, register_info *list) {
    // A negative input_len becomes a huge count, so the whole texts are
    // compared and only an exact name matches.
    const size_t count = static_cast<size_t>(input_len);
    for (register_info *entry = list; entry->name != nullptr; ++entry) {
        if (std::strncmp(name, entry->name, count) == 0) return entry;
    }
    return nullptr;
}
