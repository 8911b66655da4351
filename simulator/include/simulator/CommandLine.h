// tovrin-sim's command line.
#ifndef TOVRIN_SIMULATOR_COMMANDLINE_H
#define TOVRIN_SIMULATOR_COMMANDLINE_H

#include "simulator/Options.h"

#include <string>
#include <vector>

namespace sim {

struct CommandLine
{
    Options options;
    bool view = false;
    bool help = false;
    std::string error;     // non-empty: the arguments were not understood
    std::string worldPath; // --world FILE; read by loadWorld()
    bool robotsGiven = false;
};

// Arguments without the program name; "--opt value" and "--opt=value" both work.
CommandLine parseCommandLine(const std::vector<std::string>& args);
std::string usageText(const std::string& program);
// Reads --world FILE into the options (the robots' number too); the error when the file is
// not a world (FILE:LINE: ...) or --robots contradicts it, empty when all is well.
std::string loadWorld(CommandLine& cl);

} // namespace sim

#endif
