// Scripts of the scripted peer for the faults the simulator has no option for: the peer
// is served like a Player 3.1 server (banner, data mode, device opens and closes, motor
// power, PULL data rounds) until the point where its misbehaviour takes over.
#ifndef TOVRIN_TESTS_FAULTS_FAULTSCRIPTS_H
#define TOVRIN_TESTS_FAULTS_FAULTSCRIPTS_H

#include "ScriptedPeer.h"

#include <cstdint>
#include <memory>

namespace faults {

enum class Misbehaviour
{
    None,              // a well-behaved server
    RefusePosition,    // the position2d:0 open gets the NACK with body of a missing device
    CloseOnData,       // the data request is answered by closing the connection
    HugeHeader,        // data round: ACK, then a header claiming 0x7fffffff body bytes
    Truncated,         // data round: ACK, a header promising 52 bytes, 10 of them, close
    FrameSizeMismatch, // data round: a 640x480 RGB888 raw frame carrying 12 image bytes
    FloodThenClose,    // after the camera open: an unfinished 1 MiB message, then close
};

// A started peer that offers position2d and camera at aDeviceIndex only. Its script ends
// (waitDone()) when it has closed the connection itself.
std::unique_ptr<testpeer::ScriptedPeer> faultPeer(Misbehaviour aMisbehaviour,
                                                  uint32_t aDeviceIndex = 0);

} // namespace faults

#endif
