/*
 * Passes the arguments after the program name, and the standard streams, to Main.
 */
#include <iostream>

#include "tools/kvtool.h"

int main(int argc, char** argv) {
    revanto::kvtool::Io io{std::cin, std::cout, std::cerr};
    return revanto::kvtool::Main(revanto::kvtool::Args(argv + 1, argv + argc), io);
}
