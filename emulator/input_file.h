// Reading the files the emulator is given (register images, maps) with a
// bound: only regular files, never more than the caller can use, so a
// device such as /dev/zero, a FIFO or a directory is refused instead of
// read forever or taken as empty.
#ifndef EMULATOR_INPUT_FILE_H
#define EMULATOR_INPUT_FILE_H

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct InputFile {
    enum class Problem {
        none,
        cannot_open,  // error_number says why
        not_regular,  // a directory, device, FIFO or socket (see mode)
        too_large,    // more than max_bytes (size: at least how many it holds)
        read_failed,  // error_number says why
    };
    Problem problem = Problem::none;
    int error_number = 0;
    mode_t mode = 0;                   // the file type found, for not_regular
    uint64_t size = 0;                 // bytes read, or the size found for too_large
    bool size_is_lower_bound = false;  // too_large found while reading: the file holds more than `size`
    std::vector<uint8_t> bytes;
};

// Reads the whole regular file at path, if it holds at most max_bytes.
InputFile read_input_file(const std::string &path, std::size_t max_bytes);

// Checks that path opens as a regular file, reading nothing.
InputFile check_input_file(const std::string &path);

// "a directory", "a character device", ... for a mode that is not a regular file.
const char *file_type_name(mode_t mode);

}  // namespace emu

#endif
