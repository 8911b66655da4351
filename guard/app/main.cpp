// tovrin-guard: the robot-side rules in front of any Player server.
#include "guard/CommandLine.h"
#include "guard/Guard.h"

#include <csignal>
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
    // SIGINT and SIGTERM are taken by sigwait, so block them before the loop's thread
    // starts. A signal ignored at exec (a background job of a script) would be discarded
    // even while blocked, so they get a handler first.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    struct sigaction wake = {};
    wake.sa_handler = [](int) {};
    for (int sig : {SIGINT, SIGTERM}) {
        sigaddset(&stopSignals, sig);
        sigaction(sig, &wake, nullptr);
    }
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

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
