/*
 * Plays the server's side of one connection from a script. The chained methods only append
 * closures to mSteps; start() launches a thread that accepts one client and runs the steps in
 * order until one returns false or mStop is set. The script must be complete before start(), since
 * the thread walks mSteps without a lock. Results (messages received, first problem, end of
 * script, client closed) are shared under mMutex, and mChanged wakes the test's waits. The free
 * functions at the end build the messages a server sends.
 */
#include "ScriptedPeer.h"

#include "Loopback.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testpeer {

using namespace protocol;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds the wait for the client to connect, the reading of one message and waitUntil.
constexpr auto kStepTimeout = std::chrono::seconds(10);

} // namespace

ScriptedPeer::ScriptedPeer(bool aIpv6)
{
    uint16_t port = 0;
    mListen = aIpv6 ? loopback::listenOnLoopback6(&port, 4) : loopback::listenOnLoopback(&port, 4);
    mPort = port;
}

// The flag must be set before the join, or a step such as stall() would never return. The
// descriptors are closed only after the join, because the thread uses them until then.
ScriptedPeer::~ScriptedPeer()
{
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    if (mConn >= 0)
        ::close(mConn);
    ::close(mListen);
}

ScriptedPeer& ScriptedPeer::send(std::vector<uint8_t> aBytes)
{
    mSteps.push_back([this, bytes = std::move(aBytes)](int fd) { return sendNoting(fd, bytes); });
    return *this;
}

ScriptedPeer& ScriptedPeer::banner(const std::string& aVersion)
{
    const auto b = protocol::banner(aVersion);
    return send(std::vector<uint8_t>(b.begin(), b.end()));
}

// The message is recorded but its content is not checked; a client that closes here counts as a
// problem.
ScriptedPeer& ScriptedPeer::expect()
{
    mSteps.push_back([this](int fd) {
        Received r;
        return readMessage(fd, r, false);
    });
    return *this;
}

// aReply runs on the peer's thread, without mMutex held and after the message was recorded, so a
// test may see the message in received() before the answer goes out.
ScriptedPeer& ScriptedPeer::answer(std::function<std::vector<uint8_t>(const Received&)> aReply)
{
    mSteps.push_back([this, aReply](int fd) {
        Received r;
        if (!readMessage(fd, r, false))
            return false;
        const std::vector<uint8_t> out = aReply(r);
        return sendNoting(fd, out);
    });
    return *this;
}

// Adds two steps, the banner and one answer. Whatever the client sends first gets the data mode
// acknowledgement.
ScriptedPeer& ScriptedPeer::handshake()
{
    banner();
    return answer([](const Received&) { return ack(kPlayerInterface, 0, kPlayerReqDataMode); });
}

ScriptedPeer& ScriptedPeer::closeConnection()
{
    mSteps.push_back([this](int fd) {
        ::shutdown(fd, SHUT_RDWR);
        // fd and mConn are the same descriptor. Setting mConn to -1 keeps the destructor from
        // closing it again, when the number may already belong to another file.
        std::lock_guard<std::mutex> lock(mMutex);
        ::close(mConn);
        mConn = -1;
        return false; // nothing can follow a close
    });
    return *this;
}

// Goes on reading and recording without answering, so the client's sends do not back up; stall()
// does not even read.
ScriptedPeer& ScriptedPeer::silent()
{
    mSteps.push_back([this](int fd) { return readUntilStopped(fd, nullptr); });
    return *this;
}

ScriptedPeer& ScriptedPeer::pause(std::chrono::milliseconds aPause)
{
    mSteps.push_back([this, aPause](int) {
        // Sleeps in slices of 10 ms so that a stop is noticed soon; a stopped pause also ends the
        // script.
        const auto until = Clock::now() + aPause;
        while (!mStop && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !mStop;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::trickle(std::vector<uint8_t> aBytes,
                                    std::chrono::milliseconds aInterval, bool aRepeat)
{
    return trickle(std::move(aBytes), 1, aInterval, aRepeat);
}

// Sends pieces of aChunk bytes with a sleep after each, the last included: 10 bytes in chunks of 4
// go out as 4, 4 and 2. aChunk must be at least 1, or the position would not advance. With aRepeat
// the step ends only on a stop or a failed send, so later steps are not reached.
ScriptedPeer& ScriptedPeer::trickle(std::vector<uint8_t> aBytes, size_t aChunk,
                                    std::chrono::milliseconds aInterval, bool aRepeat)
{
    mSteps.push_back([this, bytes = std::move(aBytes), aChunk, aInterval, aRepeat](int fd) {
        do {
            for (size_t at = 0; at < bytes.size(); at += aChunk) {
                const size_t n = std::min(aChunk, bytes.size() - at);
                // A client that gave up closes; that ends the step, it is no problem.
                if (mStop ||
                    !loopback::sendAll(fd, std::vector<uint8_t>(bytes.begin() + long(at),
                                                                bytes.begin() + long(at + n))))
                    return false;
                std::this_thread::sleep_for(aInterval);
            }
        } while (aRepeat);
        return true;
    });
    return *this;
}

// The connection stays open but is neither read nor written; what the client sends piles up in the
// socket buffers.
ScriptedPeer& ScriptedPeer::stall()
{
    mSteps.push_back([this](int) {
        while (!mStop)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    });
    return *this;
}

// Sends the same bytes over and over until the stop or a send error, and notes no problem in
// either case. It returns false, so it is the last step of a script.
ScriptedPeer& ScriptedPeer::flood(std::vector<uint8_t> aBytes)
{
    mSteps.push_back([this, bytes = std::move(aBytes)](int fd) {
        while (!mStop) {
            if (!loopback::waitReady(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(100),
                                     &mStop))
                continue;
            if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
                break;
        }
        return false;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::serve()
{
    // Messages other than requests get an empty reply, which readUntilStopped does not send. A
    // device request is acknowledged with the access it asked for, another request with an empty
    // body.
    return serve([](const Received& r) {
        Reply reply;
        if (r.header.type != kRequest)
            return reply;
        if (r.header.interf == kPlayerInterface && r.header.subtype == kPlayerReqDev) {
            const DeviceRequest d = decodeDeviceRequest(r.body.data(), r.body.size());
            reply.bytes = deviceReply(kAck, d.interf, d.index, d.access);
        } else {
            reply.bytes = ack(r.header.interf, r.header.index, r.header.subtype);
        }
        return reply;
    });
}

ScriptedPeer& ScriptedPeer::serve(std::function<Reply(const Received&)> aRespond)
{
    mSteps.push_back([this, aRespond](int fd) { return readUntilStopped(fd, aRespond); });
    return *this;
}

// Sends as much as the client takes within aWithin. Running out of time or a send error does not
// end the script: the next step runs even if part of the bytes never went out.
ScriptedPeer& ScriptedPeer::pour(std::vector<uint8_t> aBytes, std::chrono::milliseconds aWithin)
{
    mSteps.push_back([this, bytes = std::move(aBytes), aWithin](int fd) {
        const auto until = Clock::now() + aWithin;
        size_t at = 0;
        while (!mStop && at < bytes.size() && loopback::waitReady(fd, POLLOUT, until, &mStop)) {
            // MSG_DONTWAIT makes send take what fits and return, so a client that stops reading
            // cannot hold the step past its time. EAGAIN leads back to waitReady.
            const ssize_t n =
                ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            if (n > 0)
                at += size_t(n);
        }
        return !mStop;
    });
    return *this;
}

ScriptedPeer& ScriptedPeer::waitUntil(std::function<bool()> aCondition)
{
    mSteps.push_back([this, aCondition](int) {
        // aCondition is called with mMutex held, so it must not call received() or problem(),
        // which lock the same mutex. It is looked at again when mChanged is notified, and a
        // timeout ends the script.
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kStepTimeout, [&] { return mStop || aCondition(); }) &&
               !mStop;
    });
    return *this;
}

void ScriptedPeer::start()
{
    mThread = std::thread([this] { run(); });
}

void ScriptedPeer::run()
{
    // Only one client is ever accepted.
    if (loopback::waitReady(mListen, POLLIN, Clock::now() + kStepTimeout, &mStop)) {
        const int fd = loopback::acceptConnection(mListen);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mConn = fd;
        }
        if (fd >= 0) {
            // A step that returns false ends the script, whether it failed or was meant to be the
            // last.
            for (const Step& step : mSteps)
                if (mStop || !step(fd))
                    break;
        } else {
            note("accept failed");
        }
    } else if (!mStop) {
        note("no client connected");
    }
    // Reached on every path above, also when no client came. mDone therefore says that the script
    // is over, not that it went well; problem() tells that.
    std::lock_guard<std::mutex> lock(mMutex);
    mDone = true;
    mChanged.notify_all();
}

// Returns true, letting the script go on, only when a reply has goOn false. A stop, a closed
// connection or a failed send gives false.
bool ScriptedPeer::readUntilStopped(int fd, const std::function<Reply(const Received&)>& aEach)
{
    while (!mStop) {
        Received r;
        // Waits for the first byte in slices of 100 ms, so an idle client is no problem. Calling
        // readMessage directly would note a timeout after ten seconds of silence.
        if (!loopback::waitReady(fd, POLLIN, Clock::now() + std::chrono::milliseconds(100), &mStop))
            continue;
        if (!readMessage(fd, r, true))
            return false;
        if (!aEach)
            continue;
        const Reply reply = aEach(r);
        // A client that gave up closes; that ends the step, it is no problem.
        if (!reply.bytes.empty() && !loopback::sendAll(fd, reply.bytes))
            return false;
        if (!reply.goOn)
            return true;
    }
    return false;
}

// Reads one message and records it. aQuietEof is for steps that read until the client leaves,
// where its closing is expected.
bool ScriptedPeer::readMessage(int fd, Received& aOut, bool aQuietEof)
{
    std::vector<uint8_t> bytes;
    switch (loopback::receiveMessage(fd, &bytes, Clock::now() + kStepTimeout, &mStop)) {
    case loopback::Receive::Complete:
        break;
    case loopback::Receive::TimedOut:
        // A set stop flag also comes back as TimedOut, and that is not the client's doing.
        if (!mStop)
            note("timed out waiting for a message from the client");
        return false;
    case loopback::Receive::Closed: {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set for a quiet close too, since waitClientClosed relies on it. The problem is written
        // directly because note() would lock mMutex a second time.
        mClientClosed = true;
        if (!aQuietEof && mProblem.empty())
            mProblem = "client closed while a message was expected";
        mChanged.notify_all();
        return false;
    }
    case loopback::Receive::Malformed:
        note("the client sent a header the codec rejects");
        return false;
    }
    // receiveMessage has already decoded this header successfully, so decoding the same bytes
    // again does not fail.
    aOut.header = decodeHeader(bytes.data());
    aOut.bytes = bytes;
    aOut.body.assign(bytes.begin() + kHeaderSize, bytes.end());
    // Taken only now, so that the test can read the results while the peer waits for the client.
    std::lock_guard<std::mutex> lock(mMutex);
    mReceived.push_back(aOut);
    mChanged.notify_all();
    return true;
}

bool ScriptedPeer::sendNoting(int fd, const std::vector<uint8_t>& aBytes)
{
    if (loopback::sendAll(fd, aBytes))
        return true;
    // Relies on sendAll leaving errno as send() set it.
    note(std::string("send failed: ") + std::strerror(errno));
    return false;
}

void ScriptedPeer::note(const std::string& aProblem)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Keeps the first problem, as later ones tend to follow from it. Callers must not hold mMutex.
    if (mProblem.empty())
        mProblem = aProblem;
}

bool ScriptedPeer::waitDone(std::chrono::milliseconds aTimeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, aTimeout, [&] { return mDone; });
}

// Counts the messages since the start, so it returns at once if enough are already there. The end
// of the script does not cut the wait short.
bool ScriptedPeer::waitReceived(size_t aCount, std::chrono::milliseconds aTimeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, aTimeout, [&] { return mReceived.size() >= aCount; });
}

// Only a reading step notices the close; one that merely shows up as a failed send does not set
// the flag.
bool ScriptedPeer::waitClientClosed(std::chrono::milliseconds aTimeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, aTimeout, [&] { return mClientClosed; });
}

std::vector<Received> ScriptedPeer::received() const
{
    // Returns a copy made under the lock, because the thread may still be appending.
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

std::string ScriptedPeer::problem() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mProblem;
}

// --- server messages ------------------------------------------------------------------

Header serverHeader(uint32_t aType, uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype,
                    uint32_t aRobot, double aTime)
{
    return makeHeader({kServerHost, aRobot, aInterf, aIndex}, aType, aSubtype, aTime);
}

std::vector<uint8_t> ack(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype,
                         const std::vector<uint8_t>& aBody)
{
    return message(serverHeader(kAck, aInterf, aIndex, aSubtype, 6665), aBody);
}

std::vector<uint8_t> nack(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype,
                          const std::vector<uint8_t>& aBody)
{
    return message(serverHeader(kNack, aInterf, aIndex, aSubtype, 6665), aBody);
}

// The reply itself is addressed to the player interface at index 0; the device it speaks of is
// named in the body. aType goes through unchanged, so the same function builds acceptances and
// refusals.
std::vector<uint8_t> deviceReply(uint32_t aType, uint32_t aInterf, uint32_t aIndex,
                                 uint32_t aAccess, const std::string& aDriver)
{
    DeviceRequest d;
    d.host = kServerHost;
    d.robot = 6665;
    d.interf = aInterf;
    d.index = aIndex;
    d.access = aAccess;
    d.driverName = aDriver;
    std::vector<uint8_t> body;
    encode(body, d);
    return message(serverHeader(aType, kPlayerInterface, 0, kPlayerReqDev, 6665), body);
}

std::vector<uint8_t> data(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype,
                          const std::vector<uint8_t>& aBody, double aTime)
{
    return message(serverHeader(kData, aInterf, aIndex, aSubtype, 6665, aTime), aBody);
}

std::vector<uint8_t> synch(uint32_t aSubtype, const std::vector<uint8_t>& aBody)
{
    // Unlike the other messages here, this one has host, robot and time all zero.
    return message(makeHeader({0, 0, kPlayerInterface, 0}, kSynch, aSubtype, 0), aBody);
}

// The state is sent as data of the position2d device at index 0.
std::vector<uint8_t> positionState(double aX, double aY, double aYaw, double aVx, double aVy,
                                   double aVa, bool aStall, double aTime)
{
    std::vector<uint8_t> body;
    encode(body, Position2dState{aX, aY, aYaw, aVx, aVy, aVa, aStall});
    return data(kPosition2dInterface, 0, kPosition2dDataState, body, aTime);
}

std::vector<uint8_t> cameraFrame(uint32_t aWidth, uint32_t aHeight, uint32_t aBpp, uint32_t aFormat,
                                 uint32_t aCompression, const std::vector<uint8_t>& aImage,
                                 double aTime, uint32_t aIndex)
{
    CameraFrameView f;
    f.width = aWidth;
    f.height = aHeight;
    f.bpp = aBpp;
    f.format = aFormat;
    f.compression = aCompression;
    // The view only points into aImage, so it must be encoded before the caller's buffer goes
    // away. Width, height and depth are not compared with the image's size here.
    f.image = aImage.data();
    f.imageCount = uint32_t(aImage.size());
    std::vector<uint8_t> body;
    encode(body, f);
    return data(kCameraInterface, aIndex, kCameraDataState, body, aTime);
}

} // namespace testpeer
