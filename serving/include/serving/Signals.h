// The stop signals of the robot-side programs, taken by sigwait on the main thread.
#ifndef TOVRIN_SERVING_SIGNALS_H
#define TOVRIN_SERVING_SIGNALS_H

#include <csignal>
#include <initializer_list>
#include <vector>

namespace serving {

// Blocks aSignals in the calling thread (call it before any other thread starts, so that
// they inherit the mask) and returns them as a set for sigwait. Each gets a handler first:
// a signal ignored at exec (a background job of a script) would be discarded even while
// blocked. SIGPIPE is ignored: a write to a closed socket is an error, not an end.
sigset_t blockForSigwait(std::initializer_list<int> aSignals = {SIGINT, SIGTERM});
sigset_t blockForSigwait(const std::vector<int>& aSignals);

} // namespace serving

#endif
