// The reasons of every DevFailed the server raises, and the one function
// that raises them, so that clients can tell the cases apart by reason and
// every message reads alike.
#ifndef TANGO_MESSAGES_H
#define TANGO_MESSAGES_H

#include <string>

namespace rtango::reason {

// The module did not answer, or answered wrongly (time-out, socket error, foreign reply).
inline constexpr const char *not_answering = "RILTOBCP_ModuleNotAnswering";
// The device cannot work: a property or the map is wrong.
inline constexpr const char *setup = "RILTOBCP_DeviceSetup";
// A value that does not fit the register or field it is written to.
inline constexpr const char *out_of_range = "RILTOBCP_ValueOutOfRange";
// A command argument that is not what the command takes.
inline constexpr const char *bad_argument = "RILTOBCP_BadArgument";
// A request the map does not allow (a read of a write-only register, say).
inline constexpr const char *not_allowed = "RILTOBCP_NotAllowed";

}  // namespace rtango::reason

namespace rtango {

// Throws Tango::DevFailed with the reason, the description and the origin.
[[noreturn]] void refuse(const char *reason, const std::string &description, const char *origin);

}  // namespace rtango

#endif
