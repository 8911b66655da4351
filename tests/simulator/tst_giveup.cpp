// A link the client layer gives up is closed at once, so that the simulator stops the
// robot that link commanded without waiting for the kernel's verdict on a dead peer.
// Between the layer and the simulator sits a loopback relay that passes every byte on
// and, when armed, answers the client's next message itself with a reply that does not
// match it (the real reply follows as a late one).
#include "Loopback.h"
#include "protocol/messages.h"
#include "simulator/Server.h"

#include <libplayerc++/playerc++.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace protocol;
using Clock = std::chrono::steady_clock;

namespace {

class Relay
{
public:
    explicit Relay(uint16_t aServerPort) : mServerPort(aServerPort)
    {
        mListen = loopback::listenOnLoopback(&mPort);
        mThread = std::thread([this] { run(); });
    }
    ~Relay()
    {
        mStop = true;
        mThread.join();
        ::close(mListen);
    }
    uint16_t port() const { return mPort; }
    // The client's next message is answered first with aReply.
    void arm(std::vector<uint8_t> aReply)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mInject = std::move(aReply);
    }
    // True once the client's end of the stream came (a close, not a reset).
    bool clientClosed() const { return mClientClosed; }

private:
    void run()
    {
        if (!loopback::waitReady(mListen, POLLIN, Clock::now() + std::chrono::seconds(10), &mStop))
            return;
        const int client = loopback::acceptConnection(mListen);
        const int server = loopback::connectToLoopback(mServerPort, true);
        bool clientOpen = client >= 0, serverOpen = server >= 0;
        while (!mStop && (clientOpen || serverOpen)) {
            pollfd p[2] = {{clientOpen ? client : -1, POLLIN, 0},
                           {serverOpen ? server : -1, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            uint8_t buf[64 * 1024];
            if (p[0].revents) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n > 0) {
                    std::vector<uint8_t> inject;
                    {
                        std::lock_guard<std::mutex> lock(mMutex);
                        inject.swap(mInject);
                    }
                    loopback::sendAll(client, inject);
                    loopback::sendAll(server, buf, size_t(n));
                } else {
                    // A close is passed on as a close, a reset as a reset.
                    mClientClosed = n == 0;
                    if (n < 0) {
                        const linger hard{1, 0};
                        ::setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                        serverOpen = false;
                    }
                    ::shutdown(server, SHUT_WR);
                    clientOpen = false;
                }
            }
            if (serverOpen && p[1].revents) {
                const ssize_t n = ::recv(server, buf, sizeof buf, 0);
                if (n > 0 && clientOpen)
                    loopback::sendAll(client, buf, size_t(n));
                if (n <= 0)
                    serverOpen = false;
            }
        }
        if (client >= 0)
            ::close(client);
        if (server >= 0)
            ::close(server);
    }

    uint16_t mServerPort;
    uint16_t mPort = 0;
    int mListen = -1;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mClientClosed{false};
    std::mutex mMutex;
    std::vector<uint8_t> mInject;
};

const sim::Received* find(const std::vector<sim::Received>& record, sim::Event event)
{
    for (const sim::Received& r : record)
        if (r.event == event)
            return &r;
    return nullptr;
}

std::string text(const PlayerCc::PlayerError& e)
{
    std::ostringstream os;
    os << e;
    return os.str();
}

} // namespace

TEST(GiveUp, aMismatchedReplyClosesTheLinkAndTheSimulatorStopsTheRobotAtOnce)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    Relay relay(server.port());
    PlayerCc::PlayerClient client("127.0.0.1", relay.port());
    PlayerCc::Position2dProxy position(&client, 0);
    position.SetMotorEnable(true);
    position.SetSpeed(0.3, 0);
    ASSERT_TRUE(server.waitFor(
        [](const std::vector<sim::Received>& r) {
            for (const sim::Received& m : r)
                if (m.event == sim::Event::Message && m.type == kCommand && m.px == 0.3)
                    return true;
            return false;
        },
        std::chrono::seconds(5)));

    // The ACK of a motor request, but for position2d:1.
    relay.arm(message(makeHeader({0x0100007f, server.port(), kPosition2dInterface, 1}, kAck,
                                 kPosition2dReqMotorPower, 1.0),
                      {}));
    const auto gaveUp = Clock::now();
    std::string error;
    try {
        position.SetMotorEnable(true);
    } catch (const PlayerCc::PlayerError& e) {
        error = text(e);
    }
    EXPECT_EQ(error, "Position2dProxy::SetMotorEnable()(-1) : reply to request "
                     "position2d:0:request:2 does not match it");

    // Far below the kernel's 20 s for a silent peer, and the 3 s of a silent commander.
    ASSERT_TRUE(server.waitFor(
        [](const std::vector<sim::Received>& r) {
            return find(r, sim::Event::RobotStopped) != nullptr;
        },
        std::chrono::seconds(2)))
        << "the simulator stops the robot at once";
    std::printf("given up to robot stopped: %.3f s\n",
                std::chrono::duration<double>(Clock::now() - gaveUp).count());
    const std::vector<sim::Received> record = server.received();
    EXPECT_EQ(find(record, sim::Event::RobotStopped)->reason, sim::Reason::ClientClosed);
    ASSERT_NE(find(record, sim::Event::Disconnect), nullptr);
    EXPECT_EQ(find(record, sim::Event::Disconnect)->reason, sim::Reason::ClientClosed);
    EXPECT_TRUE(relay.clientClosed()) << "the layer closed its end of the stream";
}
