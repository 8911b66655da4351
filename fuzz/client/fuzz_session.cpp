// Bytes as if from a Player server, answering a fixed sequence of calls (motor request,
// two data rounds, ReadIfWaiting, a command) with a 1 ms bound on every wait, so that
// timed-out requests and rounds, replies for another device and late replies are all
// reached. Checks that a link once given up answers nothing more, and that the input
// buffer is given back after a large message.
#include "internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace PlayerCc;
using namespace protocol;

namespace {

PlayerClient* gClient = nullptr;
Position2dProxy* gPosition = nullptr;
CameraProxy* gCamera = nullptr;

bool readMessage(int fd, Header& h, std::vector<uint8_t>& body)
{
    uint8_t head[kHeaderSize];
    if (::recv(fd, head, sizeof head, MSG_WAITALL) != ssize_t(sizeof head))
        return false;
    h = decodeHeader(head);
    body.resize(h.size);
    return h.size == 0 || ::recv(fd, body.data(), h.size, MSG_WAITALL) == ssize_t(h.size);
}

void sendAll(int fd, const std::vector<uint8_t>& bytes)
{
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Plays a server just long enough to connect and subscribe both proxies.
void handshake(int listener)
{
    const int fd = ::accept(listener, nullptr, nullptr);
    const auto b = banner("3.1.1-dev");
    sendAll(fd, std::vector<uint8_t>(b.begin(), b.end()));
    Header h;
    std::vector<uint8_t> body;
    for (int i = 0; i < 3 && readMessage(fd, h, body); ++i) {
        Header r = h;
        r.type = kAck;
        std::vector<uint8_t> reply;
        if (h.subtype == kPlayerReqDev) {
            DeviceRequest d = decodeDeviceRequest(body.data(), body.size());
            d.driverName = "fuzz";
            encode(reply, d);
        }
        sendAll(fd, message(r, reply));
    }
    // The connection stays open, idle, for the life of the process.
}

// A failure after which the stream's state is unknown: the link must be given up. (A PUSH
// mode read that waited in vain leaves nothing outstanding.)
bool givesUp(const std::string& aText, bool aPull)
{
    auto has = [&](const char* s) { return aText.find(s) != std::string::npos; };
    return has("timed out waiting for server reply") || has("does not match it") ||
           (aPull && has("timed out waiting for data"));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread server(handshake, listener);
    gClient = new PlayerClient("127.0.0.1", ntohs(a.sin_port));
    gPosition = new Position2dProxy(gClient, 0);
    gCamera = new CameraProxy(gClient, 0);
    server.join();
    ::close(listener);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The server's side of a fresh stream: the input after its first byte, then either
    // the end of the stream or silence (the first byte's low bit).
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    const int sndbuf = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (::send(fds[1], data + 1, size - 1, MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(size - 1)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    if (data[0] & 1)
        ::shutdown(fds[1], SHUT_WR);

    detail::ClientImpl& c = detail::ClientImpl::of(*gClient);
    c.sock = detail::Socket(fds[0]);
    c.dead = false;
    c.deadCause.clear();
    c.queue.clear();
    c.queuedBytes = 0;
    c.inBegin = c.inEnd = 0;
    c.pull = !(data[0] & 2);
    c.requestTimeout = std::chrono::milliseconds(1);

    bool gaveUp = false;
    auto call = [&](auto&& f) {
        const bool wasDead = c.dead;
        std::string failed;
        bool threw = false;
        try {
            f();
        } catch (const PlayerError& e) {
            threw = true;
            failed = e.GetErrorStr();
        }
        // A link given up (or dead) answers nothing more.
        if ((gaveUp || wasDead) && !threw)
            __builtin_trap();
        if (threw && givesUp(failed, c.pull)) {
            if (!c.dead)
                __builtin_trap();
            gaveUp = true;
        }
        // After a call, a large input buffer is kept only for a large pending message.
        if (c.in.size() > detail::kKeptInput && c.inEnd - c.inBegin <= 128 * 1024)
            __builtin_trap();
    };
    call([] { gPosition->SetMotorEnable(true); });
    call([] { gClient->Read(); });
    call([] { gClient->Read(); });
    call([] { gClient->ReadIfWaiting(); });
    call([] { gPosition->SetSpeed(0.1, 0, 0); });

    // Whatever arrived, a raw frame the proxy holds matches its own size.
    if (gCamera->GetCompression() == kCameraCompressionRaw &&
        gCamera->GetImageSize() !=
            uint64_t(gCamera->GetWidth()) * gCamera->GetHeight() * gCamera->GetDepth() / 8)
        __builtin_trap();
    c.sock.close();
    ::close(fds[1]);
    return 0;
}
