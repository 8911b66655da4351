// A stand-in Player server for the tests: one thread, one listening loopback
// socket, one accepted connection that plays a script of steps (send bytes, expect a
// message, close, stay silent) and records every message the client sent.
#ifndef TOVRIN_TESTS_SUPPORT_SCRIPTEDPEER_H
#define TOVRIN_TESTS_SUPPORT_SCRIPTEDPEER_H

#include "Bytes.h"
#include "protocol/messages.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testpeer {

struct Received
{
    protocol::Header header;
    std::vector<uint8_t> body;
    std::vector<uint8_t> bytes; // header and body as they arrived
};

class ScriptedPeer
{
public:
    // Listens on 127.0.0.1, or with aIpv6 on ::1.
    explicit ScriptedPeer(bool aIpv6 = false);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint32_t port() const { return mPort; }

    // Script steps, run in order once start() is called.
    ScriptedPeer& send(std::vector<uint8_t> aBytes);
    ScriptedPeer& banner(const std::string& aVersion = "3.1.1-dev");
    // Reads one whole message from the client and records it.
    ScriptedPeer& expect();
    // Reads one message, then sends what aReply makes of it.
    ScriptedPeer& answer(std::function<std::vector<uint8_t>(const Received&)> aReply);
    // Banner, then the DATAMODE request answered with an ACK.
    ScriptedPeer& handshake();
    // Closes the connection (the client sees EOF).
    ScriptedPeer& closeConnection();
    // Sends nothing; records what arrives until the client closes or the peer stops.
    ScriptedPeer& silent();
    // Does nothing for aPause (or until the peer stops), e.g. before a late reply.
    ScriptedPeer& pause(std::chrono::milliseconds aPause);
    // Sends aBytes one byte at a time, aInterval apart; again and again while aRepeat,
    // until the client closes or the peer stops.
    ScriptedPeer& trickle(std::vector<uint8_t> aBytes, std::chrono::milliseconds aInterval,
                          bool aRepeat);
    // The same aChunk bytes at a time.
    ScriptedPeer& trickle(std::vector<uint8_t> aBytes, size_t aChunk,
                          std::chrono::milliseconds aInterval, bool aRepeat);
    // Neither reads nor sends until the peer stops: the client's bytes pile up in the
    // socket buffers, as with a server that hangs.
    ScriptedPeer& stall();
    // Sends aBytes again and again until the client closes or the peer stops.
    ScriptedPeer& flood(std::vector<uint8_t> aBytes);
    // Like silent(), but grants every DEV request and ACKs every other request, so that
    // proxies going away get their close answered.
    ScriptedPeer& serve();
    // What a serving step does with one message: the bytes it sends back (maybe none),
    // and whether it goes on serving or ends so that the next step runs.
    struct Reply
    {
        std::vector<uint8_t> bytes;
        bool goOn = true;
    };
    // Answers every message with aRespond until the client closes, the peer stops or a
    // reply ends the step.
    ScriptedPeer& serve(std::function<Reply(const Received&)> aRespond);
    // Sends as much of aBytes as the client's socket takes within aWithin, without
    // waiting for the client to read all of it.
    ScriptedPeer& pour(std::vector<uint8_t> aBytes, std::chrono::milliseconds aWithin);
    // Waits until aCondition (checked under the peer's lock) holds, or 10 s.
    ScriptedPeer& waitUntil(std::function<bool()> aCondition);

    void start();
    // True once the script has run to its end (bounded wait).
    bool waitDone(std::chrono::milliseconds aTimeout = std::chrono::seconds(10));
    // Waits (bounded) until at least aCount messages were received.
    bool waitReceived(size_t aCount, std::chrono::milliseconds aTimeout = std::chrono::seconds(10));
    // True once the client's side closed (EOF seen by a step).
    bool waitClientClosed(std::chrono::milliseconds aTimeout = std::chrono::seconds(10));
    std::vector<Received> received() const;
    // The first problem the script met ("" when none).
    std::string problem() const;

private:
    using Step = std::function<bool(int fd)>;
    void run();
    bool readMessage(int fd, Received& aOut, bool aQuietEof);
    // Records every message until the client closes or the peer stops (then false);
    // aEach, when set, answers each one, and true from the step once it says so.
    bool readUntilStopped(int fd, const std::function<Reply(const Received&)>& aEach);
    // Sends every byte; on failure notes why.
    bool sendNoting(int fd, const std::vector<uint8_t>& aBytes);
    void note(const std::string& aProblem);

    int mListen = -1;
    int mConn = -1;
    uint32_t mPort = 0;
    std::vector<Step> mSteps;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Received> mReceived;
    bool mDone = false;
    bool mClientClosed = false;
    std::string mProblem;
};

// --- server messages, as a Player 3.1 server fills them (host 127.0.0.1 on x86) -------

constexpr uint32_t kServerHost = 0x0100007f;

protocol::Header serverHeader(uint32_t aType, uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype,
                              uint32_t aRobot, double aTime = 106.0);
std::vector<uint8_t> ack(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype,
                         const std::vector<uint8_t>& aBody = {});
std::vector<uint8_t> nack(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype,
                          const std::vector<uint8_t>& aBody = {});
// The reply to a DEV request: aType ACK or NACK, the body of the fact sheet.
std::vector<uint8_t> deviceReply(uint32_t aType, uint32_t aInterf, uint32_t aIndex,
                                 uint32_t aAccess, const std::string& aDriver = "stage");
std::vector<uint8_t> data(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype,
                          const std::vector<uint8_t>& aBody, double aTime);
std::vector<uint8_t> synch(uint32_t aSubtype = protocol::kPlayerSynchOk,
                           const std::vector<uint8_t>& aBody = {});
std::vector<uint8_t> positionState(double aX, double aY, double aYaw, double aVx, double aVy,
                                   double aVa, bool aStall, double aTime);
std::vector<uint8_t> cameraFrame(uint32_t aWidth, uint32_t aHeight, uint32_t aBpp, uint32_t aFormat,
                                 uint32_t aCompression, const std::vector<uint8_t>& aImage,
                                 double aTime, uint32_t aIndex = 0);
using testbytes::concat;

} // namespace testpeer

#endif
