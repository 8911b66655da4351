#include "BenchPeer.h"

#include "protocol/messages.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace protocol;

namespace {

bool sendAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

} // namespace

BenchPeer::BenchPeer()
{
    mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (mListen < 0 || ::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(mListen, 1) != 0 ||
        ::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
    mPort = ntohs(addr.sin_port);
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
    const int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    mConnection = fd;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
            Header r;
            r.robot = mPort;
            r.interf = h.interf;
            r.index = h.index;
            r.subtype = h.subtype;
            r.type = kAck;
            r.timestamp = 100.0;
            std::vector<uint8_t> reply;
            if (h.interf == kPlayerInterface && h.subtype == kPlayerReqDev) {
                DeviceRequest d = decodeDeviceRequest(body, h.size);
                d.robot = mPort;
                d.driverName = "bench";
                encode(reply, d);
            }
            sendAll(fd, message(r, reply));
        }
        std::memmove(in.data(), in.data() + at, have - at);
        have -= at;
        if (commands) {
            mLastArrival.store(arrived.time_since_epoch().count(), std::memory_order_release);
            mCommands.fetch_add(commands, std::memory_order_acq_rel);
        }
    }
    if (mConnection.exchange(-1) >= 0)
        ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}
