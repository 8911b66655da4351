// The kit's Player server on loopback, and a network fuzzer of the Player protocol: peers
// that connect, send well-framed random messages, messages one field away from a valid
// layout, truncated headers or noise, and go; while an operator drives and reads rounds.
// Shared by tests/guard/tst_guard_kit (a short run) and bench/guard/bench_guard_fuzz.
#ifndef TOVRIN_TESTS_SUPPORT_PLAYERFUZZ_H
#define TOVRIN_TESTS_SUPPORT_PLAYERFUZZ_H

#include "protocol/messages.h"
#include "protocol/xdr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace playerfuzz {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A connected TCP socket to 127.0.0.1:port, or -1. Blocking, with send and receive
// timeouts of aTimeoutMs.
inline int connectTo(uint16_t aPort, int aTimeoutMs = 2000)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{aTimeoutMs / 1000, (aTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int aFd, const Bytes& aBytes)
{
    size_t at = 0;
    while (at < aBytes.size()) {
        const ssize_t n = ::send(aFd, aBytes.data() + at, aBytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

inline bool readExactly(int aFd, uint8_t* aOut, size_t aSize)
{
    size_t at = 0;
    while (at < aSize) {
        const ssize_t n = ::recv(aFd, aOut + at, aSize - at, 0);
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

// One message; header.type 0 when none came within the socket's timeout.
inline protocol::Header readMessage(int aFd, Bytes* aBody = nullptr)
{
    uint8_t h[protocol::kHeaderSize];
    if (!readExactly(aFd, h, sizeof h))
        return {};
    protocol::Header header;
    try {
        header = protocol::decodeHeader(h);
    } catch (const protocol::DecodeError&) {
        return {};
    }
    Bytes body(header.size);
    if (!readExactly(aFd, body.data(), body.size()))
        return {};
    if (aBody)
        *aBody = std::move(body);
    return header;
}

inline Bytes request(uint32_t aInterf, uint32_t aIndex, uint32_t aType, uint32_t aSubtype,
                     const Bytes& aBody = {})
{
    const protocol::DeviceAddress addr{0, 0, aInterf, aIndex};
    return protocol::message(protocol::makeHeader(addr, aType, aSubtype, protocol::wallClock()),
                             aBody);
}

// The kit's Player with Stage (cfg/nocamera.cfg: simulation:0 and position2d:0), on a port
// of its own, its output in a file.
class KitPlayer
{
public:
    // aCfg: a config of the kit's cfg/ or a path; aDisplay: the X display for Stage's
    // camera (camera.cfg), or none.
    KitPlayer(const std::string& aKit, uint16_t aPort, const std::string& aLog,
              const std::string& aCfg = "nocamera.cfg", const std::string& aDisplay = "")
        : mPort(aPort)
    {
        const std::string program = aKit + "/bin/player-kit-server";
        const std::string port = std::to_string(aPort);
        const pid_t parent = ::getpid();
        mPid = ::fork();
        if (mPid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            std::FILE* f = std::fopen(aLog.c_str(), "w");
            if (f) {
                ::dup2(fileno(f), 1);
                ::dup2(fileno(f), 2);
            }
            if (!aDisplay.empty())
                ::setenv("DISPLAY", aDisplay.c_str(), 1);
            ::execl(program.c_str(), program.c_str(), aCfg.c_str(), port.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~KitPlayer()
    {
        if (mPid > 0 && alive()) {
            ::kill(mPid, SIGTERM);
            for (int i = 0; i < 100 && alive(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (alive())
                ::kill(mPid, SIGKILL);
        }
        if (mPid > 0 && mStatus < 0)
            ::waitpid(mPid, nullptr, 0);
    }
    KitPlayer(const KitPlayer&) = delete;
    KitPlayer& operator=(const KitPlayer&) = delete;

    // Waits until it sends its banner to a connection.
    bool waitListening(double aSeconds = 10)
    {
        const auto start = Clock::now();
        while (secondsSince(start) < aSeconds && alive()) {
            const int fd = connectTo(mPort);
            if (fd >= 0) {
                uint8_t banner[protocol::kBannerSize];
                const bool ok = readExactly(fd, banner, sizeof banner);
                ::close(fd);
                if (ok)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool alive()
    {
        if (mStatus >= 0)
            return false;
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) == mPid) {
            mStatus = status;
            return false;
        }
        return true;
    }
    // After it ended: the signal that ended it, or 0.
    int signal() const { return mStatus >= 0 && WIFSIGNALED(mStatus) ? WTERMSIG(mStatus) : 0; }
    uint16_t port() const { return mPort; }

private:
    uint16_t mPort;
    pid_t mPid = -1;
    int mStatus = -1;
};

// A free TCP port on loopback, as the kernel hands one out now.
inline uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// What the fuzzer's peers send.
class Generator
{
public:
    explicit Generator(uint64_t aSeed) : mRng(aSeed) {}

    uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(mRng() % n); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(mRng) < p; }

    Bytes randomBytes(size_t n)
    {
        Bytes b(n);
        for (auto& x : b)
            x = uint8_t(mRng());
        return b;
    }

    // A body: empty, a size some layout has, or any size; random, or words of small
    // numbers (counts, enumerations) with a string ending in a zero now and then.
    Bytes body()
    {
        static const size_t kSizes[] = {4,  8,  12, 16, 20, 24, 28, 32,
                                        36, 44, 48, 52, 56, 64, 72, 96};
        size_t n = 0;
        switch (below(4)) {
        case 0:
            return {};
        case 1:
            n = kSizes[below(std::size(kSizes))];
            break;
        case 2:
            n = below(256);
            break;
        default:
            n = below(4096);
        }
        if (chance(0.5))
            return randomBytes(n);
        Bytes b(n - n % 4);
        for (size_t at = 0; at + 4 <= b.size(); at += 4) {
            uint32_t w = 0;
            switch (below(5)) {
            case 0:
                w = below(4);
                break;
            case 1:
                w = below(70);
                break;
            case 2:
                w = uint32_t(mRng());
                break;
            case 3:
                w = 0xffffffffu - below(4);
                break;
            default: {
                double d = chance(0.5) ? std::uniform_real_distribution<double>(-10, 10)(mRng)
                                       : (chance(0.5) ? 1e308 : -0.0);
                if (at + 8 <= b.size()) {
                    protocol::putF64(b.data() + at, d);
                    at += 4;
                    continue;
                }
                w = 0;
            }
            }
            protocol::putU32(b.data() + at, w);
        }
        return b;
    }

    // A whole message with a header that frames it right.
    Bytes framed()
    {
        static const uint32_t kInterfaces[] = {1, 1, 1, 4, 4, 6, 31, 31, 40, 62};
        const uint32_t interf =
            chance(0.9) ? kInterfaces[below(std::size(kInterfaces))] : below(70);
        const uint32_t type = chance(0.8) ? 2 + below(2) : 1 + below(6);
        const uint32_t subtype = chance(0.9) ? below(12) : uint32_t(mRng());
        const uint32_t index = chance(0.9) ? 0 : below(4);
        Bytes b = body();
        protocol::Header h =
            protocol::makeHeader({0, 0, interf, index}, type, subtype, protocol::wallClock());
        return protocol::message(h, b);
    }

    // A valid message of a few that Player serves, one field changed.
    Bytes nearlyValid()
    {
        Bytes b;
        uint32_t interf = 1, type = 3, subtype = 3;
        switch (below(4)) {
        case 0: { // DEV of position2d:0
            protocol::encode(b, protocol::DeviceRequest{0, 0, 4, 0, 1 + below(2), ""});
            break;
        }
        case 1: { // simulation SET_POSE2D "r0"
            interf = 31;
            subtype = 1 + below(2);
            Bytes name = {'r', '0', 0};
            b.resize(4 + 4 + 4 + 24);
            protocol::putU32(b.data(), 3);
            protocol::putU32(b.data() + 4, 3);
            std::copy(name.begin(), name.end(), b.begin() + 8);
            break;
        }
        case 2: // DRIVERINFO
            protocol::encode(b, protocol::DriverInfo{{0, 0, 4, 0}, "stage"});
            subtype = 2;
            break;
        default: // a velocity
            protocol::encode(b, protocol::Velocity{0, 0, 0, 1});
            interf = 4;
            type = 2;
            subtype = 1;
        }
        if (!b.empty()) {
            const size_t at = below(uint32_t(b.size()));
            b[at] = uint8_t(mRng());
            if (chance(0.3))
                b.resize(below(uint32_t(b.size())));
        }
        return protocol::message(
            protocol::makeHeader({0, 0, interf, 0}, type, subtype, protocol::wallClock()), b);
    }

private:
    std::mt19937_64 mRng;
};

struct Stats
{
    std::atomic<uint64_t> messages{0}, connections{0}, truncated{0}, noise{0};
};

// Peers one after another on one thread until stop: each connects, reads the banner, sends
// a few messages (or a truncated header, or noise) and closes.
inline void fuzzPeers(uint16_t aPort, uint64_t aSeed, Stats& aStats, std::atomic<bool>& aStop)
{
    Generator g(aSeed);
    while (!aStop) {
        const int fd = connectTo(aPort, 500);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        ++aStats.connections;
        uint8_t banner[protocol::kBannerSize];
        if (!readExactly(fd, banner, sizeof banner)) {
            ::close(fd);
            continue;
        }
        Bytes out;
        const uint32_t kind = g.below(10);
        if (kind == 0) { // a header cut short, then the end
            Bytes m = g.framed();
            m.resize(g.below(protocol::kHeaderSize));
            out = m;
            ++aStats.truncated;
        } else if (kind == 1) { // noise
            out = g.randomBytes(1 + g.below(512));
            ++aStats.noise;
        } else {
            const uint32_t n = 1 + g.below(32);
            for (uint32_t i = 0; i < n; ++i) {
                const Bytes m = g.chance(0.3) ? g.nearlyValid() : g.framed();
                out.insert(out.end(), m.begin(), m.end());
            }
            aStats.messages += n;
        }
        sendAll(fd, out);
        // Read what comes back for a moment, so that replies do not pile up.
        pollfd p{fd, POLLIN, 0};
        uint8_t sink[4096];
        for (int i = 0; i < 4 && ::poll(&p, 1, 2) > 0; ++i)
            if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0)
                break;
        ::close(fd);
    }
}

// A well-behaved operator: PULL mode, position2d:0 open, then in turn a velocity command
// and a data round, timing each round from the request to its SYNCH.
class Operator
{
public:
    bool connect(uint16_t aPort)
    {
        mFd = connectTo(aPort, 5000);
        if (mFd < 0)
            return false;
        uint8_t banner[protocol::kBannerSize];
        if (!readExactly(mFd, banner, sizeof banner))
            return false;
        Bytes mode, dev;
        protocol::encode(mode, protocol::DataMode{protocol::kDataModePull});
        protocol::encode(dev, protocol::DeviceRequest{0, 0, 4, 0, protocol::kAccessOpen, ""});
        if (!sendAll(mFd, request(1, 0, protocol::kRequest, protocol::kPlayerReqDataMode, mode)) ||
            readMessage(mFd).type != protocol::kAck)
            return false;
        if (!sendAll(mFd, request(1, 0, protocol::kRequest, protocol::kPlayerReqDev, dev)))
            return false;
        return readMessage(mFd).type == protocol::kAck;
    }
    ~Operator()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    // One command and one round; false when the round did not end in a SYNCH in time.
    bool round(double aTurn)
    {
        Bytes vel;
        protocol::encode(vel, protocol::Velocity{0.05, 0, aTurn, 1});
        const auto start = Clock::now();
        if (!sendAll(mFd, request(4, 0, protocol::kCommand, protocol::kPosition2dCmdVel, vel)) ||
            !sendAll(mFd, request(1, 0, protocol::kRequest, protocol::kPlayerReqData)))
            return false;
        for (;;) {
            const protocol::Header h = readMessage(mFd);
            if (h.type == 0)
                return false;
            if (h.type == protocol::kSynch)
                break;
        }
        latencies.push_back(secondsSince(start));
        return true;
    }
    std::vector<double> latencies;

private:
    int mFd = -1;
};

inline double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

} // namespace playerfuzz

#endif
