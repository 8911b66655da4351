// libFuzzer target: tovrin-guard's relay (its event loop, in-process, over loopback)
// between a client and a server whose bytes come from the input. Whatever the two send,
// the client gets a prefix of what the server sent, unchanged (the banner, then the whole
// messages up to the first the guard refuses), with at most the guard's NACKs between
// whole messages; the server gets a prefix of what the client sent with at most the
// guard's zero velocities between whole messages and the messages the guard refuses left
// out; and every connection goes once both peers have closed.
//
// Input: byte 0 picks where the rest splits into the client's bytes and the server's
// (byte 0 / 255 of it for the client), byte 1 whether the server greets with a Player
// banner of its own first (bit 0), the rest is the two streams.
#include "guard/Guard.h"
#include "protocol/messages.h"
#include "protocol/validate.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace protocol;
using Bytes = std::vector<uint8_t>;

namespace {

int listenOnLoopback(uint16_t* aPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    *aPort = ntohs(a.sin_port);
    return fd;
}

// Writes all of aBytes while reading what comes back into *aRead, then half-closes and
// reads until the peer closes or 5 s pass.
void exchange(int fd, const Bytes& aBytes, Bytes* aRead)
{
    size_t sent = 0;
    bool shut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    uint8_t buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        if (sent == aBytes.size() && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd p{fd, short(POLLIN | (sent < aBytes.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        if (p.revents & POLLOUT) {
            const ssize_t n =
                ::send(fd, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += size_t(n);
            else if (n < 0 && errno != EAGAIN)
                sent = aBytes.size(); // the guard closed: nothing more goes
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return;
            if (n > 0)
                aRead->insert(aRead->end(), buf, buf + n);
        }
    }
    std::abort(); // a hang: the guard must close both ends
}

bool isPrefix(const Bytes& a, const Bytes& b)
{
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool isZeroVelocity(const Bytes& b, size_t at, size_t* size)
{
    if (b.size() - at < kHeaderSize + kVelocityBodySize)
        return false;
    const Header h = decodeHeader(b.data() + at);
    if (h.type != kCommand || h.interf != kPosition2dInterface || h.subtype != kPosition2dCmdVel ||
        h.size != kVelocityBodySize)
        return false;
    const Velocity v = decodeVelocity(b.data() + at + kHeaderSize, kVelocityBodySize);
    *size = kHeaderSize + kVelocityBodySize;
    return v.px == 0 && v.py == 0 && v.pa == 0;
}

bool isMotionCommand(const Bytes& b, size_t at)
{
    if (b.size() - at < kHeaderSize)
        return false;
    try {
        const Header h = decodeHeader(b.data() + at);
        return h.type == kCommand && h.interf == kPosition2dInterface;
    } catch (const DecodeError&) {
        return false;
    }
}

// A message the guard may leave out: one that does not pass the validator, or a DEV close
// (refused for a device the client has not opened).
bool mayBeRefused(const Bytes& b, size_t at, size_t* size)
{
    if (b.size() - at < kHeaderSize)
        return false;
    Header h;
    try {
        h = decodeHeader(b.data() + at);
    } catch (const DecodeError&) {
        return false;
    }
    if (b.size() - at - kHeaderSize < h.size)
        return false;
    *size = kHeaderSize + h.size;
    const uint8_t* body = b.data() + at + kHeaderSize;
    if (checkClientMessage(h, body, h.size).result != ClientCheck::Valid)
        return true;
    return h.type == kRequest && h.interf == kPlayerInterface && h.subtype == kPlayerReqDev &&
           decodeDeviceRequest(body, h.size).access == kAccessClose;
}

// The guard's own NACK at `at` (40 bytes, empty body).
bool isGuardNack(const Bytes& b, size_t at)
{
    if (b.size() - at < kHeaderSize)
        return false;
    try {
        const Header h = decodeHeader(b.data() + at);
        return h.type == kNack && h.size == 0;
    } catch (const DecodeError&) {
        return false;
    }
}

// What the client got: the server's banner, then its whole messages as sent, with the
// guard's NACKs between them; its last bytes may be a prefix of what comes next.
bool serverStreamKept(const Bytes& got, const Bytes& sent)
{
    if (got.size() <= kBannerSize)
        return isPrefix(got, sent);
    if (!std::equal(got.begin(), got.begin() + long(kBannerSize), sent.begin()) ||
        sent.size() < kBannerSize)
        return false;
    std::vector<std::pair<size_t, size_t>> todo{{kBannerSize, kBannerSize}};
    std::set<std::pair<size_t, size_t>> seen;
    while (!todo.empty()) {
        const auto [g, s] = todo.back();
        todo.pop_back();
        if (!seen.insert({g, s}).second)
            continue;
        if (got.size() - g <= sent.size() - s &&
            std::equal(got.begin() + long(g), got.end(), sent.begin() + long(s)))
            return true;
        if (isGuardNack(got, g))
            todo.push_back({g + kHeaderSize, s});
        if (sent.size() - s >= kHeaderSize) {
            try {
                const size_t whole = kHeaderSize + size_t(decodeHeader(sent.data() + s).size);
                if (g + whole <= got.size() && s + whole <= sent.size() &&
                    std::equal(got.begin() + long(g), got.begin() + long(g + whole),
                               sent.begin() + long(s)))
                    todo.push_back({g + whole, s + whole});
            } catch (const DecodeError&) {
            }
        }
    }
    return false;
}

// What the server got: the client's messages, whole and as sent, with the guard's zero
// velocities between them (a stop) or in place of a motion command (a stale one), and
// those the guard refused left out.
bool clientStreamKept(const Bytes& got, const Bytes& sent)
{
    std::vector<std::pair<size_t, size_t>> todo{{0, 0}}; // (in got, in sent)
    std::set<std::pair<size_t, size_t>> seen;
    while (!todo.empty()) {
        const auto [g, s] = todo.back();
        todo.pop_back();
        if (g == got.size())
            return true;
        if (!seen.insert({g, s}).second)
            continue;
        size_t refused = 0;
        if (mayBeRefused(sent, s, &refused))
            todo.push_back({g, s + refused});
        if (got.size() - g < kHeaderSize)
            continue;
        Header h;
        try {
            h = decodeHeader(got.data() + g);
        } catch (const DecodeError&) {
            continue;
        }
        const size_t whole = kHeaderSize + size_t(h.size);
        if (g + whole <= got.size() && s + whole <= sent.size() &&
            std::equal(got.begin() + long(g), got.begin() + long(g + whole),
                       sent.begin() + long(s)))
            todo.push_back({g + whole, s + whole});
        size_t zero = 0;
        if (isZeroVelocity(got, g, &zero)) {
            todo.push_back({g + zero, s});
            if (isMotionCommand(sent, s)) {
                const Header c = decodeHeader(sent.data() + s);
                if (s + kHeaderSize + c.size <= sent.size())
                    todo.push_back({g + zero, s + kHeaderSize + c.size});
            }
        }
    }
    return false;
}

struct World
{
    guard::Guard* relay = nullptr;
    int serverListen = -1;
};

World& world()
{
    static World w = [] {
        std::signal(SIGPIPE, SIG_IGN);
        World out;
        uint16_t serverPort = 0;
        out.serverListen = listenOnLoopback(&serverPort);
        guard::Options o;
        o.serverPort = serverPort;
        o.port = 0;
        o.keepEvents = false;
        o.limits.serverWithin = 1;
        out.relay = new guard::Guard(o);
        out.relay->start();
        return out;
    }();
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    World& w = world();
    const size_t rest = size - 2;
    const size_t split = rest * data[0] / 255;
    const Bytes fromClient(data + 2, data + 2 + split);
    Bytes fromServer;
    if (data[1] & 1) {
        const auto b = banner("3.1.1-fuzz");
        fromServer.assign(b.begin(), b.end());
    }
    fromServer.insert(fromServer.end(), data + 2 + split, data + size);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(w.relay->port());
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        std::abort();
    Bytes gotByServer, gotByClient;
    std::thread server([&] {
        pollfd p{w.serverListen, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return; // the guard never connected: its client went first
        const int fd = ::accept4(w.serverListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            std::abort();
        exchange(fd, fromServer, &gotByServer);
        ::close(fd);
    });
    exchange(client, fromClient, &gotByClient);
    ::close(client);
    server.join();
    if (!serverStreamKept(gotByClient, fromServer))
        std::abort(); // the client got bytes the server did not send
    if (!clientStreamKept(gotByServer, fromClient))
        std::abort(); // the server got what the client did not send
    // Both ends closed: the guard lets the connection go.
    for (int i = 0; i < 500 && w.relay->clientCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (w.relay->clientCount() != 0)
        std::abort();
    return 0;
}
