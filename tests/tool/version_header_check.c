/* riltobcp_version.h compiles as plain C11 and its macros agree: the hex
 * version is MMmmpp, and the check macro is true up to this version only. */
#include "riltobcp_version.h"

_Static_assert(RILTOBCP_VERSION_HEX ==
                   RILTOBCP_VERSION_MAJOR * 0x10000 + RILTOBCP_VERSION_MINOR * 0x100 + RILTOBCP_VERSION_PATCH,
               "hex version is 0xMMmmpp");
_Static_assert(RILTOBCP_VERSION_CHECK(RILTOBCP_VERSION_MAJOR, RILTOBCP_VERSION_MINOR, RILTOBCP_VERSION_PATCH),
               "the version satisfies itself");
_Static_assert(RILTOBCP_VERSION_CHECK(0, 0, 0), "every version is 0.0.0 or later");
_Static_assert(!RILTOBCP_VERSION_CHECK(RILTOBCP_VERSION_MAJOR, RILTOBCP_VERSION_MINOR, RILTOBCP_VERSION_PATCH + 1),
               "the next patch is later");
_Static_assert(!RILTOBCP_VERSION_CHECK(RILTOBCP_VERSION_MAJOR + 1, 0, 0), "the next major is later");
_Static_assert(sizeof(RILTOBCP_VERSION_STRING) >= sizeof("0.0.0"), "the version string is MAJOR.MINOR.PATCH");
