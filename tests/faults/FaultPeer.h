// A stand-in Player server for the faults the simulator has no option for: one thread,
// one listening loopback socket, one connection served like a Player 3.1 server
// (banner, data mode, device opens and closes, motor power, PULL data rounds) until the
// point where its misbehaviour takes over.
#ifndef TOVRIN_TESTS_FAULTS_FAULTPEER_H
#define TOVRIN_TESTS_FAULTS_FAULTPEER_H

#include "protocol/messages.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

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

class FaultPeer
{
public:
    // It offers position2d and camera at aDeviceIndex only.
    explicit FaultPeer(Misbehaviour aMisbehaviour, uint32_t aDeviceIndex = 0);
    ~FaultPeer();
    FaultPeer(const FaultPeer&) = delete;
    FaultPeer& operator=(const FaultPeer&) = delete;

    uint16_t port() const { return mPort; }
    // Headers of every message the client sent, in order.
    std::vector<protocol::Header> received() const;
    // True once the connection is gone (closed by either side), within aTimeout.
    bool waitClosed(std::chrono::milliseconds aTimeout = std::chrono::seconds(10)) const;

private:
    void run();
    bool serve(int fd);
    // Answers one message; false ends the connection.
    bool handle(int fd, const protocol::Header& h, const uint8_t* body);
    bool dataRound(int fd);
    bool flood(int fd);

    Misbehaviour mMisbehaviour;
    uint32_t mDeviceIndex;
    int mListen = -1;
    int mWake[2] = {-1, -1};
    uint16_t mPort = 0;
    double mClock = 100.0; // server time of the data it sends, increasing
    std::thread mThread;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<protocol::Header> mReceived;
    bool mClosed = false;
};

} // namespace faults

#endif
