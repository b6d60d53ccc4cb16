// portprobe: exercises a module's TCP data port once.
//
// Connects to 192.168.0.16 port 23, sends the read request
// A3 00 00 00 00 00 00 28, reads the big-endian count of 16-bit words that
// follows and then that many words, and reports the byte counts. Every stage
// (connect, request, count, data) retries a time-out (-2) up to ten times in
// all; only an exception ends the run early.
//
// Output: progress on `out`, fatal errors on `err` ("Sock Fatal Error : ..."),
// each line flushed as it is written. The exact texts live in messages.h.
//
// Where the module's answer cannot be trusted:
//   - a count above 504 words, the room of the 1008-byte receive buffer, gets
//     a line of its own on `out` and the data read is bounded to 1008 bytes;
//   - a count stage that ends without all 4 bytes (a failure result, or ten
//     time-outs) is taken as a count of 0.
//
// The socket object is a NEBRA::Sock made on the heap; it is never destroyed,
// so the connection lasts until the process ends.
#ifndef PORTPROBE_PORTPROBE_H
#define PORTPROBE_PORTPROBE_H

#include <ostream>

// The whole program. argc/argv are accepted and ignored; the result is the
// exit status, which is 0 on every path.
int portprobe_main(int argc, char *argv[], std::ostream &out, std::ostream &err);

#endif  // PORTPROBE_PORTPROBE_H
