// Every text portprobe writes, in one place. The spellings are the program's
// established output ("Lenght", two receive time-out texts that differ in one
// capital); scripts read them, so they stay exactly as they are.
#ifndef PORTPROBE_MESSAGES_H
#define PORTPROBE_MESSAGES_H

namespace portprobe::text {

inline constexpr const char *connect_timeout = "Sock connect timeout. retry...";
inline constexpr const char *send_timeout = "Sock sendAll timeout. retry...";
inline constexpr const char *count_timeout = "Sock recvAll Timeout. retry...";
inline constexpr const char *data_timeout = "Sock recvAll timeout. retry...";

// "<written_length><written_between><actual written>"
inline constexpr const char *written_length = "Lenght of written data  = ";
inline constexpr const char *written_between = "    Length of Actual written data = ";
inline constexpr const char *count = "actual length of data in short word = ";
inline constexpr const char *read_length = "Actual length of read data in byte = ";

// A count whose data would not fit the receive buffer.
inline constexpr const char *count_too_large =
    "Count is larger than the receive buffer (504 short words). read limited to 1008 bytes";

inline constexpr const char *fatal = "Sock Fatal Error : ";
inline constexpr const char *unknown_error = "Unknown";

}  // namespace portprobe::text

#endif  // PORTPROBE_MESSAGES_H
