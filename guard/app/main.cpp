// tovrin-guard: the robot-side rules in front of any Player server.
#include "guard/CommandLine.h"
#include "guard/Guard.h"
#include "guard/Journal.h"
#include "os/ServiceNotify.h"
#include "os/SocketAddress.h"
#include "serving/Signals.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The signals whose default action ends the process and that can be caught. Each is taken
// by sigwait on the main thread, so that none ends the guard before the robots it relays
// got their zeros: SIGHUP reopens the log, every other one stops the guard.
std::vector<int> endingSignals()
{
    std::vector<int> signals = {SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,
                                SIGVTALRM, SIGPROF, SIGPWR, SIGXCPU, SIGIO,   SIGSTKFLT};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        signals.push_back(sig);
    return signals;
}

std::string signalName(int aSignal)
{
    const char* abbrev = sigabbrev_np(aSignal);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(aSignal);
}

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ends the process as aSignal's default action would, now that the robots are stopped.
[[noreturn]] void endBy(int aSignal)
{
    std::signal(aSignal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, aSignal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(aSignal);
    std::_Exit(128 + aSignal);
}

// The bind address that is not up yet (at boot) is listened on all the same; say so.
void tellAddressNotUp(const guard::Options& aOptions, guard::Journal& aJournal,
                      std::string* aStatus)
{
    sockaddr_storage addr{};
    socklen_t size = 0;
    try {
        size = os::socketAddressOf(aOptions.bindAddress, aOptions.port, addr, "");
    } catch (const std::exception&) {
        return; // start() says why
    }
    if (os::isLocalAddress(addr, size))
        return;
    const std::string what = os::unbracketed(aOptions.bindAddress) +
                             " is not an address of this machine yet: listening on it all "
                             "the same, for when it comes up";
    aJournal.say("tovrin-guard: " + what);
    *aStatus = "; " + what;
}

} // namespace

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
    // The ending signals are taken by sigwait: blocked before the loop's thread starts.
    const sigset_t waited = serving::blockForSigwait(endingSignals());
    // A stopped guard is a hung one: the terminal's stop keys do not stop it. A log over
    // the file size limit fails its writes instead of ending the process.
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ})
        std::signal(sig, SIG_IGN);

    guard::Journal journal(stderr);
    const os::ServiceNotify notify = os::ServiceNotify::fromEnvironment();
    cl.options.keepEvents = false;
    cl.options.onEvent = [&journal](const std::string& aLine) {
        journal.event(aLine, monotonicSeconds());
    };
    // The watchdog hears from the loop itself: a loop that hangs stops the pings. The loop
    // beats every 0.5 s; a ping goes at most every eighth of the watchdog's time.
    if (notify.watchdogInterval().count() > 0) {
        const double every = std::chrono::duration<double>(notify.watchdogInterval()).count() / 8;
        cl.options.heartbeat = [&notify, every, last = -1.0]() mutable {
            const double now = monotonicSeconds();
            if (last < 0 || now - last >= every) {
                last = now;
                notify.send("WATCHDOG=1");
            }
        };
    }
    std::string notUp;
    tellAddressNotUp(cl.options, journal, &notUp);
    guard::Guard relay(cl.options);
    try {
        relay.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrin-guard: %s\n", e.what());
        return 1;
    }
    std::printf("listening on %s\n", relay.address().c_str());
    std::fflush(stdout);
    const std::string server =
        os::withPort(os::unbracketed(cl.options.serverHost), cl.options.serverPort);
    notify.send("READY=1\nSTATUS=listening on " + relay.address() + ", relaying to " + server +
                notUp);
    for (;;) {
        int sig = 0;
        if (sigwait(&waited, &sig) != 0)
            continue;
        if (sig == SIGHUP) {
            if (!cl.options.logPath.empty()) {
                journal.say("tovrin-guard: SIGHUP: reopening the log " + cl.options.logPath);
                relay.requestReopenLog();
            } else {
                journal.say("tovrin-guard: SIGHUP: no log to reopen, nothing changes");
            }
            continue;
        }
        journal.say("tovrin-guard: " + signalName(sig) +
                    ": stopping; every robot left moving gets a zero velocity first");
        notify.send("STOPPING=1\nSTATUS=stopping on " + signalName(sig));
        relay.stop();
        if (sig == SIGINT || sig == SIGTERM)
            return 0;
        endBy(sig);
    }
}
