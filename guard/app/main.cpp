// tovrin-guard: the robot-side rules in front of any Player server.
#include "guard/CommandLine.h"
#include "guard/Guard.h"
#include "serving/Signals.h"

#include <cstdio>
#include <exception>
#include <pthread.h>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    guard::CommandLine cl = guard::parseCommandLine(args);
    if (cl.help) {
        std::fputs(guard::usageText("tovrin-guard").c_str(), stdout);
        return 0;
    }
    if (!cl.error.empty() && cl.check) { // one line: a service manager's pre-start check
        std::fprintf(stderr, "tovrin-guard: %s\n", cl.error.c_str());
        return 2;
    }
    if (!cl.error.empty()) {
        std::fprintf(stderr, "tovrin-guard: %s\n%s", cl.error.c_str(),
                     guard::usageText("tovrin-guard").c_str());
        return 2;
    }
    if (cl.check) {
        const std::string wrong = guard::checkAddresses(cl.options);
        if (!wrong.empty()) {
            std::fprintf(stderr, "tovrin-guard: %s\n", wrong.c_str());
            return 2;
        }
        return 0;
    }
    // SIGINT and SIGTERM are taken by sigwait: blocked before the loop's thread starts.
    const sigset_t stopSignals = serving::blockForSigwait();

    cl.options.keepEvents = false;
    guard::Guard relay(cl.options);
    try {
        relay.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrin-guard: %s\n", e.what());
        return 1;
    }
    std::printf("listening on %s\n", relay.address().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    relay.stop();
    return 0;
}
