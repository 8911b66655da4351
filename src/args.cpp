#include "args.h"

#include <libplayerc++/playerc++.h>

#include <cstdlib>
#include <iostream>
#include <unistd.h>

std::string gHostname = PlayerCc::PLAYER_HOSTNAME;
int gPort = 6665;
int gIndex = 0;
int gDebug = 0;
int gFrequency = 10;
int gDataMode = 1;
bool gUseLaser = false;
std::string gPortText;
std::string gIndexText;

// Numbers are taken as strtol gives them: no check of the end or the range, so "12ab"
// is 12 and "abc" is 0.
int parse_args(int argc, char** argv)
{
    const char* optflags = "h:p:i:d:u:lm:";
    int ch;

    while ((ch = getopt(argc, argv, optflags)) != -1) {
        switch (ch) {
        case 'h':
            // An IPv6 address may come in brackets, as tovrin-sim and tovrin-guard take it.
            gHostname = optarg;
            if (gHostname.size() > 2 && gHostname.front() == '[' && gHostname.back() == ']')
                gHostname = gHostname.substr(1, gHostname.size() - 2);
            break;
        case 'p':
            gPort = static_cast<int>(strtol(optarg, nullptr, 10));
            gPortText = optarg;
            break;
        case 'i':
            gIndex = static_cast<int>(strtol(optarg, nullptr, 10));
            gIndexText = optarg;
            break;
        case 'd':
            gDebug = static_cast<int>(strtol(optarg, nullptr, 10));
            break;
        case 'u':
            gFrequency = static_cast<int>(strtol(optarg, nullptr, 10));
            break;
        case 'm':
            gDataMode = static_cast<int>(strtol(optarg, nullptr, 10));
            break;
        case 'l':
            gUseLaser = true;
            break;
        default:
            // getopt has already written its own diagnostic.
            print_usage(argc, argv);
            exit(-1);
        }
    }
    return 0;
}

// The defaults shown are the built-in ones, not the values parsed so far.
void print_usage(int /*argc*/, char** argv)
{
    std::cerr << "USAGE:  " << argv[0] << " [options]" << std::endl;
    std::cerr << std::endl;
    std::cerr << "Where [options] can be:" << std::endl;
    std::cerr << "  -h <hostname>  : hostname to connect to (default: " << PlayerCc::PLAYER_HOSTNAME
              << ")" << std::endl;
    std::cerr << "  -p <port>      : port where Player will listen (default: " << 6665 << ")"
              << std::endl;
    std::cerr << "  -i <index>     : device index (default: 0)" << std::endl;
    std::cerr << "  -d <level>     : debug message level (0 = none -- 9 = all)" << std::endl;
    std::cerr << "  -u <rate>      : set server update rate to <rate> in Hz" << std::endl;
    std::cerr << "  -l      : Use laser if applicable" << std::endl;
    std::cerr << "  -m <datamode>  : set server data delivery mode" << std::endl;
    std::cerr << "                      PLAYER_DATAMODE_PUSH = " << PLAYER_DATAMODE_PUSH
              << std::endl;
    std::cerr << "                      PLAYER_DATAMODE_PULL = " << PLAYER_DATAMODE_PULL
              << std::endl;
}
