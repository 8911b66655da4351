// tovrin-sim: the simulated robot as a Player server.
#include "SimView.h"
#include "os/Display.h"
#include "serving/Signals.h"
#include "simulator/CommandLine.h"
#include "simulator/Server.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <thread>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    sim::CommandLine cl;
    std::string error;
    const bool understood = sim::parseCommandLine(args, &cl, &error);
    if (cl.help) {
        std::fputs(sim::usageText("tovrin-sim").c_str(), stdout);
        return 0;
    }
    if (!understood) {
        std::fprintf(stderr, "tovrin-sim: %s\n%s", error.c_str(),
                     sim::usageText("tovrin-sim").c_str());
        return 2;
    }
    if (!sim::loadWorld(cl, &error)) {
        std::fprintf(stderr, "tovrin-sim: %s\n", error.c_str());
        return 2;
    }
    cl.options.recordReceived = false;
    // Before listening: a client must not find a server whose window then fails.
    if (cl.view) {
        // Without a display Qt would abort in its platform plugin; say it plainly.
        if (os::reportUnusableDisplay("tovrin-sim", "the view window", argc, argv))
            return 1;
    }

    // SIGINT and SIGTERM are taken by sigwait: blocked before any thread starts.
    const sigset_t stopSignals = serving::blockForSigwait();

    sim::Server server(cl.options);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrin-sim: %s\n", e.what());
        return 1;
    }
    std::printf("listening on %s\n", server.address().c_str());
    std::fflush(stdout);

    if (!cl.view) {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
        return 0;
    }

    // The window owns the main thread; a signal closes it from a waiting thread.
    std::thread waiter([&stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
    });
    const int status = runViewWindow(server, argc, argv);
    // Window closed by hand: release the waiter the same way a signal would.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    server.stop();
    return status;
}
