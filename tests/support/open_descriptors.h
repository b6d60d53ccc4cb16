// How many descriptors the process has open, for tests that check that
// sockets are released: the entries of /proc/self/fd (the directory's own
// descriptor, and . and .., count too, the same each time).
#ifndef TESTS_SUPPORT_OPEN_DESCRIPTORS_H
#define TESTS_SUPPORT_OPEN_DESCRIPTORS_H

#include <dirent.h>

namespace test_support {

inline int open_descriptors() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

}  // namespace test_support

#endif
