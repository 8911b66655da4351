// The fuzz targets' client: a PlayerClient with a position2d:0 and a camera:0 proxy,
// subscribed to a local server played just long enough for that, whose connection then
// stays open and idle for the life of the process.
#ifndef TOVRIN_FUZZ_SUBSCRIBED_CLIENT_H
#define TOVRIN_FUZZ_SUBSCRIBED_CLIENT_H

#include "internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fuzzing {

struct SubscribedClient
{
    PlayerCc::PlayerClient* client = nullptr;
    PlayerCc::Position2dProxy* position = nullptr;
    PlayerCc::CameraProxy* camera = nullptr;
};

inline bool readMessage(int fd, protocol::Header& h, std::vector<uint8_t>& body)
{
    uint8_t head[protocol::kHeaderSize];
    if (::recv(fd, head, sizeof head, MSG_WAITALL) != ssize_t(sizeof head))
        return false;
    h = protocol::decodeHeader(head);
    body.resize(h.size);
    return h.size == 0 || ::recv(fd, body.data(), h.size, MSG_WAITALL) == ssize_t(h.size);
}

inline void sendAll(int fd, const std::vector<uint8_t>& bytes)
{
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Banner, then an ACK for each of the three requests: data mode and the two devices.
inline void handshake(int listener)
{
    using namespace protocol;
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
}

inline SubscribedClient subscribedClient()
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
    SubscribedClient s;
    s.client = new PlayerCc::PlayerClient("127.0.0.1", ntohs(a.sin_port));
    s.position = new PlayerCc::Position2dProxy(s.client, 0);
    s.camera = new PlayerCc::CameraProxy(s.client, 0);
    server.join();
    ::close(listener);
    return s;
}

// Whatever arrived, a raw frame the proxy holds matches its own size.
inline void checkRawFrame(const PlayerCc::CameraProxy& camera)
{
    if (camera.GetCompression() == protocol::kCameraCompressionRaw &&
        camera.GetImageSize() !=
            uint64_t(camera.GetWidth()) * camera.GetHeight() * camera.GetDepth() / 8)
        __builtin_trap();
}

} // namespace fuzzing

#endif
