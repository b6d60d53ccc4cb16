// portprobe: one exchange with the data port of the module at 192.168.0.16.
#include <iostream>

#include "portprobe.h"

int main(int argc, char *argv[]) { return portprobe_main(argc, argv, std::cout, std::cerr); }
