// regmap's header compiles with nothing but regmap's own include folder, the
// way a binding or a server outside this tree builds against it.
#include "regmap/regmap.h"

std::size_t planned_reads_of_everything(const regmap::RegisterMap &map) {
    return regmap::plan_item_reads(map, map.readable_items()).size();
}
