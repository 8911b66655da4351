// The guard tests' fixture: the guard's options in front of a server on loopback, and a
// guard started with them that stops as it goes.
#ifndef TOVRIN_TESTS_GUARD_GUARDFIXTURE_H
#define TOVRIN_TESTS_GUARD_GUARDFIXTURE_H

#include "guard/Guard.h"

#include <cstdint>
#include <functional>

// The guard in front of a server at aServerPort, on an ephemeral loopback port.
inline guard::Options guardOptions(uint16_t aServerPort)
{
    guard::Options o;
    o.serverPort = aServerPort;
    o.port = 0;
    return o;
}

// The guard in front of a server at aServerPort on an ephemeral loopback port, with
// aAdjust's changes to its options, started; it stops as it goes. Its events() and
// waitForEvent() are the log's lines.
class RunningGuard : public guard::Guard
{
public:
    explicit RunningGuard(uint16_t aServerPort,
                          const std::function<void(guard::Options&)>& aAdjust = {})
        : guard::Guard(adjusted(guardOptions(aServerPort), aAdjust))
    {
        start();
    }

private:
    static guard::Options adjusted(guard::Options o,
                                   const std::function<void(guard::Options&)>& aAdjust)
    {
        if (aAdjust)
            aAdjust(o);
        return o;
    }
};

#endif
