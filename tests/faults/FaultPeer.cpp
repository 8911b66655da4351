/*
 * Plays the server side of one Player connection on a background thread and breaks the protocol at
 * a chosen point. The thread accepts a client, sends the banner, cuts the byte stream into
 * messages, records each header and answers it; a false result anywhere down that chain ends the
 * connection. Tests look in from their own thread through the recorded headers and the closed
 * flag, both guarded by one mutex. A wake pipe lets the destructor interrupt either wait for
 * input.
 */
#include "FaultPeer.h"

#include "Loopback.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace faults {

using namespace protocol;
using loopback::sendAll;

namespace {

// 127.0.0.1 as an x86 Player server stores it in the host field.
constexpr uint32_t kServerHost = 0x0100007f;

} // namespace

FaultPeer::FaultPeer(Misbehaviour aMisbehaviour) : mMisbehaviour(aMisbehaviour)
{
    if (::pipe2(mWake, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    // The socket listens and mPort is set before the thread starts, so a client can connect as
    // soon as the constructor returns.
    mListen = loopback::listenOnLoopback(&mPort);
    mThread = std::thread([this] { run(); });
}

// Wakes the thread, joins it, and only then closes the descriptors it polls. The byte is never
// read from the pipe, so it stays readable: if run() has already gone on to accept a client, the
// poll in serve() still sees it.
FaultPeer::~FaultPeer()
{
    const char stop = 1;
    (void)!::write(mWake[1], &stop, 1);
    mThread.join();
    ::close(mListen);
    ::close(mWake[0]);
    ::close(mWake[1]);
}

// Returns a copy, since the thread may append to mReceived as soon as the lock is released.
std::vector<Header> FaultPeer::received() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

bool FaultPeer::waitClosed(std::chrono::milliseconds aTimeout) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate covers a connection that closed before this call. If no client ever connected,
    // mClosed stays false and the wait runs to its timeout.
    return mChanged.wait_for(lock, aTimeout, [this] { return mClosed; });
}

void FaultPeer::run()
{
    pollfd p[2] = {{mListen, POLLIN, 0}, {mWake[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    if (!(p[0].revents & POLLIN))
        return; // stopped before anyone connected
    const int fd = loopback::acceptConnection(mListen);
    if (fd < 0)
        return;
    serve(fd);
    ::close(fd);
    // Set after the descriptor is closed, and under the mutex so that a waiter between its check
    // and its sleep can't miss the notification.
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
    mChanged.notify_all();
}

bool FaultPeer::serve(int fd)
{
    const auto b = banner("3.1.1-dev");
    if (!sendAll(fd, std::vector<uint8_t>(b.begin(), b.end())))
        return false;
    // Bytes received but not yet handled. One recv may bring half a message or several, so the
    // inner loop takes out complete ones and the rest waits for more input.
    std::vector<uint8_t> in;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (p[1].revents)
            return false;
        uint8_t chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false; // the client closed
        in.insert(in.end(), chunk, chunk + n);
        size_t at = 0;
        for (;;) {
            Header h;
            size_t total = 0;
            try {
                total = completeMessage(in.data() + at, in.size() - at, &h);
            } catch (const DecodeError&) {
                return false;
            }
            // Zero means the message is still incomplete.
            if (total == 0)
                break;
            {
                // Recorded before it is answered, so a client that has its reply can rely on the
                // header being in received(). The lock ends with this block and isn't held while
                // handle() sends.
                std::lock_guard<std::mutex> lock(mMutex);
                mReceived.push_back(h);
            }
            if (!handle(fd, h, in.data() + at + kHeaderSize))
                return false;
            at += total;
        }
        in.erase(in.begin(), in.begin() + long(at));
    }
}

bool FaultPeer::handle(int fd, const Header& h, const uint8_t* body)
{
    Header r =
        makeHeader({kServerHost, mPort, h.interf, h.index}, kAck, h.subtype, mClock, 0, h.seq);

    if (h.type == kCommand)
        return true; // commands have no reply
    if (h.type != kRequest) {
        r.type = kNack;
        return sendAll(fd, message(r));
    }
    if (h.interf == kPlayerInterface && h.subtype == kPlayerReqDataMode)
        return sendAll(fd, message(r));
    if (h.interf == kPlayerInterface && h.subtype == kPlayerReqData)
        return dataRound(fd);
    if (h.interf == kPosition2dInterface && h.subtype == kPosition2dReqMotorPower)
        return sendAll(fd, message(r));
    if (h.interf == kPlayerInterface && h.subtype == kPlayerReqDev) {
        DeviceRequest d;
        try {
            d = decodeDeviceRequest(body, h.size);
        } catch (const DecodeError&) {
            return false;
        }
        DeviceRequest reply;
        reply.host = kServerHost;
        reply.robot = mPort;
        reply.interf = d.interf;
        reply.index = d.index;
        reply.access = d.access;
        reply.driverName = "stage";
        const bool known =
            (d.interf == kPosition2dInterface || d.interf == kCameraInterface) && d.index == 0;
        // Only the open is refused; a close of position2d:0 still gets its ACK.
        if (!known || (mMisbehaviour == Misbehaviour::RefusePosition &&
                       d.interf == kPosition2dInterface && d.access == kAccessOpen)) {
            // What Player sends for a device it does not have: the only NACK with a body.
            r.type = kNack;
            reply.access = kAccessError;
            reply.driverName.clear();
        }
        std::vector<uint8_t> out;
        encode(out, reply);
        if (!sendAll(fd, message(r, out)))
            return false;
        if (mMisbehaviour == Misbehaviour::FloodThenClose && d.interf == kCameraInterface &&
            d.access == kAccessOpen)
            return flood(fd);
        return true;
    }
    r.type = kNack;
    return sendAll(fd, message(r));
}

bool FaultPeer::dataRound(int fd)
{
    if (mMisbehaviour == Misbehaviour::CloseOnData)
        return false;

    auto header = [this](uint32_t type, uint32_t interf, uint32_t subtype) {
        // Every header built here moves the clock on, so a first complete round starting at 100.0
        // stamps its ACK 100.1, position 100.2, camera 100.3 and synch 100.4.
        mClock += 0.1;
        const bool synch = type == kSynch;
        return makeHeader({synch ? 0 : kServerHost, synch ? 0u : mPort, interf, 0}, type, subtype,
                          mClock);
    };
    if (!sendAll(fd, message(header(kAck, kPlayerInterface, kPlayerReqData))))
        return false;

    std::vector<uint8_t> state;
    encode(state, Position2dState{});
    switch (mMisbehaviour) {
    case Misbehaviour::HugeHeader: {
        Header h = header(kData, kCameraInterface, kCameraDataState);
        std::vector<uint8_t> bytes(kHeaderSize);
        // Changed in the header alone: no body follows, and returning true keeps the connection
        // open so that the size is all the client has to judge by.
        h.size = 0x7fffffff;
        encodeHeader(bytes.data(), h);
        sendAll(fd, bytes);
        return true; // the client has to give up on its own
    }
    case Misbehaviour::Truncated: {
        std::vector<uint8_t> bytes = message(header(kData, kPosition2dInterface, 1), state);
        // The header was encoded with the full body size, so cutting the bytes afterwards leaves
        // it promising more than arrives before the close.
        bytes.resize(kHeaderSize + 10);
        sendAll(fd, bytes);
        return false;
    }
    default:
        break;
    }

    // A 4x3 RGB frame, or one whose image bytes disagree with its size.
    std::vector<uint8_t> image(4 * 3 * 3, 0x80);
    CameraFrameView frame;
    frame.width = 4;
    frame.height = 3;
    frame.bpp = 24;
    frame.format = kCameraFormatRgb888;
    // 640 x 480 at 3 bytes a pixel needs 921600 bytes, but 12 are sent. imageCount below is also
    // 12, so the message is consistent in itself and only the dimensions contradict it.
    if (mMisbehaviour == Misbehaviour::FrameSizeMismatch) {
        frame.width = 640;
        frame.height = 480;
        image.resize(12);
    }
    frame.image = image.data();
    frame.imageCount = uint32_t(image.size());
    std::vector<uint8_t> pixels;
    encode(pixels, frame);
    return sendAll(fd, message(header(kData, kPosition2dInterface, 1), state)) &&
           sendAll(fd, message(header(kData, kCameraInterface, kCameraDataState), pixels)) &&
           sendAll(fd, message(header(kSynch, kPlayerInterface, kPlayerSynchOk)));
}

bool FaultPeer::flood(int fd)
{
    // The start of a 1 MiB camera frame the client never asked for, as much of 512 KiB
    // as its receive buffer takes within a second; then the connection goes.
    std::vector<uint8_t> bytes(kHeaderSize + (512u << 10), 0);
    // The header announces 1048576 body bytes while the buffer holds 524288, so the message stays
    // unfinished even if all of it is sent.
    encodeHeader(bytes.data(), makeHeader({kServerHost, mPort, kCameraInterface, 0}, kData,
                                          kCameraDataState, mClock, 1u << 20));
    // Without a send timeout, a client that stops reading would block this thread in the send, and
    // the destructor's join with it.
    const timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sendAll(fd, bytes);
    return false;
}

} // namespace faults
