#include "StopSignals.h"

#include <QSocketNotifier>
#include <QWidget>

#include <cerrno>
#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// [0] is written by the handler, [1] read on the GUI thread; both non-blocking, so a
// handler never waits (a full pair already holds a byte that will close the window).
int sPair[2] = {-1, -1};
bool sInstalled = false;
int sInstallErrno = 0;

void onStopSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    if (::write(sPair[0], &byte, 1) < 0) {
        // Nothing an async-signal handler could do about it.
    }
    errno = saved;
}

bool install()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sPair) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous = {};
        if (::sigaction(sig, nullptr, &previous) != 0)
            return false;
        if (sig == SIGHUP && previous.sa_handler == SIG_IGN)
            continue;
        if (::sigaction(sig, &action, nullptr) != 0)
            return false;
    }
    return true;
}

} // namespace

bool installStopSignalHandlers()
{
    if (!sInstalled) {
        sInstalled = true;
        if (!install())
            sInstallErrno = errno ? errno : EINVAL;
    }
    if (sInstallErrno != 0) {
        errno = sInstallErrno;
        return false;
    }
    return true;
}

bool closeOnStopSignals(QWidget* window)
{
    if (!installStopSignalHandlers())
        return false;
    auto* notifier = new QSocketNotifier(sPair[1], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char bytes[64];
        while (::read(sPair[1], bytes, sizeof bytes) > 0) {
        }
        window->close();
    });
    return true;
}
