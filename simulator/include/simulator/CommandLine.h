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
    std::string worldPath; // --world FILE; read by loadWorld()
    bool robotsGiven = false;
};

// Arguments without the program name; "--opt value" and "--opt=value" both work. False
// with *error saying what was not understood; *cl then holds what was read before it.
bool parseCommandLine(const std::vector<std::string>& args, CommandLine* cl, std::string* error);
std::string usageText(const std::string& program);
// Reads --world FILE into the options (the robots' number too); false with *error when the
// file is not a world (FILE:LINE: ...) or --robots contradicts it.
bool loadWorld(CommandLine& cl, std::string* error);

} // namespace sim

#endif
