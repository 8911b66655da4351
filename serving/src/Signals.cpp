/*
 * Readies signals for a thread that collects them with sigwait.
 */
#include "serving/Signals.h"

#include <pthread.h>

namespace serving {

sigset_t blockForSigwait(std::initializer_list<int> aSignals)
{
    return blockForSigwait(std::vector<int>(aSignals));
}

sigset_t blockForSigwait(const std::vector<int>& aSignals)
{
    sigset_t set;
    sigemptyset(&set);
    struct sigaction wake = {};
    wake.sa_handler = [](int) {};
    for (int sig : aSignals) {
        sigaddset(&set, sig);
        // An ignored signal could be dropped while blocked; a handler keeps it pending.
        sigaction(sig, &wake, nullptr);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writes to a closed peer then fail with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return set;
}

} // namespace serving
