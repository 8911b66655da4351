// Bytes as if from a Player server, through the layer's own framing and dispatch (the path
// of ReadIfWaiting()), with a position2d and a camera proxy subscribed.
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
    try {
        detail::ClientImpl::of(*gClient).intake(data, size);
    } catch (const detail::Failure&) {
    }
    // Whatever arrived, a raw frame the proxy holds matches its own size.
    if (gCamera->GetCompression() == kCameraCompressionRaw &&
        gCamera->GetImageSize() !=
            uint64_t(gCamera->GetWidth()) * gCamera->GetHeight() * gCamera->GetDepth() / 8)
        __builtin_trap();
    std::vector<uint8_t> image(gCamera->GetImageSize());
    gCamera->GetImage(image.data());
    return 0;
}
