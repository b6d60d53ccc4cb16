// riltobcp-reg: reads and writes a detector module's registers; see
// register_tool.h for the command line and --help for its use.
#include <iostream>

#include "register_tool.h"

int main(int argc, char **argv) { return regtool::run_register_tool(argc, argv, std::cout, std::cerr); }
