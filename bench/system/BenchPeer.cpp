/*
 * Accepts one loopback connection on its own thread, sends a banner, then splits the received byte
 * stream into messages. Commands are counted and timed, requests are acknowledged, other types are
 * skipped. The owner reads the results through atomics, and destruction shuts the sockets down to
 * end the thread before joining it.
 */
#include "BenchPeer.h"

#include "Loopback.h"
#include "protocol/messages.h"

#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace protocol;
using loopback::sendAll;

BenchPeer::BenchPeer()
{
    mListen = loopback::listenOnLoopback(&mPort);
    // Started last, because run() reads mListen and mPort without locking.
    mThread = std::thread([this] { run(); });
}

BenchPeer::~BenchPeer()
{
    // Wakes the accept or the recv the thread is blocked in.
    ::shutdown(mListen, SHUT_RDWR);
    const int fd = mConnection.exchange(-1);
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    mThread.join();
    ::close(mListen);
}

void BenchPeer::run()
{
    const int fd = loopback::acceptConnection(mListen);
    if (fd < 0)
        return;
    mConnection = fd;
    const auto b = banner("3.1.1-dev");
    sendAll(fd, std::vector<uint8_t>(b.begin(), b.end()));

    std::vector<uint8_t> in(1 << 20);
    size_t have = 0;
    for (;;) {
        if (have == in.size())
            break; // a message larger than the buffer: not something a client sends
        const ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
        if (n <= 0)
            break;
        // Taken before parsing, so decoding and replying do not delay the recorded arrival.
        const auto arrived = std::chrono::steady_clock::now();
        have += size_t(n);
        size_t at = 0;
        uint64_t commands = 0;
        for (;;) {
            Header h;
            size_t total = 0;
            try {
                total = completeMessage(in.data() + at, have - at, &h);
            } catch (const DecodeError&) {
                have = 0;
                break;
            }
            if (total == 0)
                break;
            const uint8_t* body = in.data() + at + kHeaderSize;
            at += total;
            if (h.type == kCommand) {
                ++commands;
                continue;
            }
            if (h.type != kRequest)
                continue;
            const Header r = makeHeader({0, mPort, h.interf, h.index}, kAck, h.subtype, 100.0);
            std::vector<uint8_t> reply;
            // Only this request gets a body in its reply; others get an empty acknowledgement.
            if (h.interf == kPlayerInterface && h.subtype == kPlayerReqDev) {
                DeviceRequest d = decodeDeviceRequest(body, h.size);
                d.robot = mPort;
                d.driverName = "bench";
                encode(reply, d);
            }
            sendAll(fd, message(r, reply));
        }
        // Keeps an unfinished message for the next recv: with 100 bytes held and 80 consumed, the
        // last 20 move to the front.
        std::memmove(in.data(), in.data() + at, have - at);
        have -= at;
        if (commands) {
            // Time before count: a reader that sees the new count also sees this arrival time or a
            // later one.
            mLastArrival.store(arrived.time_since_epoch().count(), std::memory_order_release);
            mCommands.fetch_add(commands, std::memory_order_acq_rel);
        }
    }
    if (mConnection.exchange(-1) >= 0)
        ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}
