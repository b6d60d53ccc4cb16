/*
 * Opens files by path and reads them up to a limit, reporting failures in the returned InputFile.
 * Both entry points go through open_regular, which leaves the descriptor in the caller's UniqueFd
 * and the file's status beside it. read_input_file goes on to read only when that found no
 * problem.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "unique_fd.h"

namespace emu {

namespace {

// O_NONBLOCK so that opening a FIFO does not wait for a writer; the type is
// checked before anything is read.
InputFile open_regular(const std::string &path, UniqueFd &file, struct stat &status) {
    InputFile result;
    file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) {
        result.problem = InputFile::Problem::cannot_open;
        result.error_number = errno;
        return result;
    }
    // Asks the open descriptor, not the path, so the file checked is the one read later even if
    // the path is replaced meanwhile.
    if (::fstat(file.get(), &status) != 0) {
        result.problem = InputFile::Problem::read_failed;
        result.error_number = errno;
        return result;
    }
    if (!S_ISREG(status.st_mode)) {
        result.problem = InputFile::Problem::not_regular;
        result.mode = status.st_mode;
    }
    return result;
}

}  // namespace

InputFile check_input_file(const std::string &path) {
    UniqueFd file;
    struct stat status {};
    return open_regular(path, file, status);
}

InputFile read_input_file(const std::string &path, std::size_t max_bytes) {
    UniqueFd file;
    struct stat status {};
    InputFile result = open_regular(path, file, status);
    if (result.problem != InputFile::Problem::none) return result;
    // Refuses before reading, so here the reported size is the file's own and not a lower bound.
    if (static_cast<uint64_t>(status.st_size) > max_bytes) {
        result.problem = InputFile::Problem::too_large;
        result.size = static_cast<uint64_t>(status.st_size);
        return result;
    }
    // The size is only a hint (files under /proc say 0, a file may grow):
    // read until the end, but never past one byte more than allowed.
    result.bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(status.st_size), max_bytes) + 1);
    // The buffer has one byte to spare: a 100-byte file gets 101, so the read that finds the end
    // has room and nothing need grow.
    std::size_t filled = 0;
    for (;;) {
        // A full buffer must grow first, since a read of 0 bytes would look like the end of the
        // file. A /proc file of size 0 starts with 1 byte and goes to 4096, or to max_bytes + 1 if
        // that is less.
        if (filled == result.bytes.size()) {
            if (filled > max_bytes) break;
            result.bytes.resize(std::min(max_bytes + 1, std::max<std::size_t>(2 * filled, 4096)));
        }
        const ssize_t moved = ::read(file.get(), result.bytes.data() + filled, result.bytes.size() - filled);
        if (moved == 0) break;
        if (moved < 0) {
            if (errno == EINTR) continue;
            result.problem = InputFile::Problem::read_failed;
            result.error_number = errno;
            result.bytes.clear();
            return result;
        }
        filled += static_cast<std::size_t>(moved);
    }
    // With a limit of 10, an 11th byte proves the file too large but not how large, so 10 is
    // reported as a lower bound.
    if (filled > max_bytes) {
        result.problem = InputFile::Problem::too_large;
        result.size = max_bytes;
        result.size_is_lower_bound = true;
        result.bytes.clear();
        return result;
    }
    result.bytes.resize(filled);
    result.size = filled;
    return result;
}

// open() follows symbolic links, so a mode from open_regular describes the link's target.
const char *file_type_name(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

}  // namespace emu
