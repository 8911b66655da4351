// tovrin-sim's command line.
#ifndef TOVRIN_SIMULATOR_COMMANDLINE_H
#define TOVRIN_SIMULATOR_COMMANDLINE_H

#include "simulator/Server.h"

#include <string>
#include <vector>

namespace sim {

struct CommandLine
{
    Options options;
    bool view = false;
    bool help = false;
    std::string error; // non-empty: the arguments were not understood
};

// Arguments without the program name; "--opt value" and "--opt=value" both work.
CommandLine parseCommandLine(const std::vector<std::string>& args);
std::string usageText(const std::string& program);

} // namespace sim

#endif
