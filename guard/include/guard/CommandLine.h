// tovrin-guard's command line.
#ifndef TOVRIN_GUARD_COMMANDLINE_H
#define TOVRIN_GUARD_COMMANDLINE_H

#include "guard/Guard.h"

#include <string>
#include <vector>

namespace guard {

struct CommandLine
{
    Options options;
    bool help = false;
    bool check = false; // --check: check the options and addresses, then exit
    std::string error;  // non-empty: the arguments were not understood
};

// Arguments without the program name; "--opt value" and "--opt=value" both work.
CommandLine parseCommandLine(const std::vector<std::string>& args);
std::string usageText(const std::string& program);
// Finds the server's address and the listening one, without listening; what is wrong
// ("cannot find the server nowhere: ..."), or "".
std::string checkAddresses(const Options& options);

} // namespace guard

#endif
