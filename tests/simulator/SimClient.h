// Test side of the simulator's tests: a raw Player-protocol client over loopback TCP,
// message builders and a child-process runner for the executable.
#ifndef TOVRIN_TESTS_SIMCLIENT_H
#define TOVRIN_TESTS_SIMCLIENT_H

#include "TempDir.h"
#include "protocol/messages.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;
constexpr std::chrono::milliseconds kTimeout{5000};

struct Message
{
    protocol::Header header;
    Bytes raw;  // header and body as received
    Bytes body; // body only
};

// A message as libplayerc sends it: host 0, robot 0 for the player device, the
// server's port for other devices; a wall-clock timestamp.
Bytes clientMessage(uint32_t interf, uint32_t index, uint32_t type, uint32_t subtype,
                    const Bytes& body = {}, uint32_t seq = 0, uint32_t robot = 0);
Bytes devRequest(uint32_t interf, uint32_t index, uint32_t access, uint32_t seq = 0);
Bytes dataModeRequest(uint32_t mode);
Bytes dataRequest();
Bytes motorPowerRequest(uint32_t state, uint32_t index = 0);
Bytes velocityCommand(double px, double py, double pa, uint32_t state = 1, uint32_t index = 0);

// A blocking-with-deadline TCP client; every wait ends after kTimeout.
class RawClient
{
public:
    // Connects to aAddress (IPv4 or IPv6); with greet, also reads the 32-byte banner
    // (empty banner() if none came).
    explicit RawClient(uint16_t port, bool greet = true, const std::string& aAddress = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    const Bytes& banner() const { return mBanner; }

    void send(const Bytes& bytes);
    // Exactly n bytes, or fewer if the peer closed or the deadline passed.
    Bytes readBytes(size_t n);
    // One recv of up to n bytes once something is readable (how libplayerc reads the banner).
    Bytes readOnce(size_t n);
    Bytes readBanner() { return readBytes(protocol::kBannerSize); }
    // Next message; header.type 0 and empty raw when none arrived in time or the peer closed.
    Message read();
    // Reads until a RESP_ACK or RESP_NACK; DATA/SYNCH before it are appended to *before.
    Message readReply(std::vector<Message>* before = nullptr);
    // Waits for the server to close the connection (reading and dropping what comes).
    bool waitClosed();
    // True when nothing has arrived (no wait: loopback delivers a write at once).
    bool nothingArrived();
    int fd() const { return mFd; }

    // PULL mode on, the given devices of robot index open, their ACKs read.
    void setUp(bool position, bool camera, uint32_t index = 0);
    // One data round: the ACK, then everything up to and including the SYNCH.
    std::vector<Message> dataRound();

private:
    bool waitReadable(std::chrono::steady_clock::time_point deadline);
    int mFd = -1;
    Bytes mBanner;
};

// Runs a program with arguments; stdout and stderr go to files read after it ends.
class Child
{
public:
    Child(const std::string& program, const std::vector<std::string>& args);
    ~Child();
    // The first line of its standard output, waiting up to kTimeout.
    std::string firstLine();
    void signal(int sig);
    // Exit status, or -1 when it did not end within the timeout (it is then killed).
    int wait(std::chrono::milliseconds timeout = kTimeout);
    std::string out() const;
    std::string err() const;
    int pid() const { return mPid; }

private:
    TempDir mDir{"tovrin-sim-test"}; // holds the two files; removed after the child ends
    int mPid = -1;
    std::string mOutPath, mErrPath;
    int mStatus = -1;
    bool mDone = false;
};

std::string readFile(const std::string& path);
// Polls a condition every few milliseconds until it holds or the timeout passes.
template <typename F> bool eventually(F f, std::chrono::milliseconds timeout = kTimeout);

} // namespace simtest

#include <thread>

template <typename F> bool simtest::eventually(F f, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#endif
