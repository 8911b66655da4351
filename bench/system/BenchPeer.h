// A minimal Player server for timing the client side: it answers the handshake and the
// device opens like Player, then blocks in recv and notes when each velocity command
// has arrived in full.
#ifndef TOVRIN_BENCH_SYSTEM_BENCHPEER_H
#define TOVRIN_BENCH_SYSTEM_BENCHPEER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

class BenchPeer
{
public:
    BenchPeer();
    ~BenchPeer(); // closes the connection; the client sees EOF
    BenchPeer(const BenchPeer&) = delete;
    BenchPeer& operator=(const BenchPeer&) = delete;

    uint16_t port() const { return mPort; }
    // Velocity commands received in full so far.
    uint64_t commands() const { return mCommands.load(std::memory_order_acquire); }
    // When recv returned the bytes that completed the latest command.
    std::chrono::steady_clock::time_point lastArrival() const
    {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(mLastArrival.load(std::memory_order_acquire)));
    }

private:
    void run();

    int mListen = -1;
    std::atomic<int> mConnection{-1};
    uint16_t mPort = 0;
    std::atomic<uint64_t> mCommands{0};
    std::atomic<std::chrono::steady_clock::rep> mLastArrival{0};
    std::thread mThread;
};

#endif
