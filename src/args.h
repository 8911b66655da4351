// The program's settings, filled from the command line before the window exists.
#ifndef TOVRIN_ARGS_H
#define TOVRIN_ARGS_H

#include <string>

extern std::string gHostname; // Player server host
extern int gPort;             // Player server port
extern int gIndex;            // device index of both the position device and the camera
extern int gDebug;            // stored only
extern int gFrequency;        // stored only
extern int gDataMode;         // stored only
extern bool gUseLaser;        // stored only
// The text given with -p and -i, for the messages about a port or an index out of range:
// the numbers above are what strtol made of it. Empty while the option is not given.
extern std::string gPortText;
extern std::string gIndexText;

// Parses the options into the settings; returns 0 when they are exhausted. After a bad
// option it prints the usage text and ends the process with status 255.
int parse_args(int argc, char** argv);
// Writes the usage text to standard error; only argv[0] is used.
void print_usage(int argc, char** argv);

#endif
