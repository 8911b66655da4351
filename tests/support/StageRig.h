// What the tests and benchmarks that drive the kit's Player + Stage across a link
// emulator share: a plain relay of bytes in the guard's place, a watcher of the robot's
// pose on the robot's side, and an empty plane with one robot. Header-only, so that it
// serves with the project's client layer and with the real libplayerc++ alike.
#ifndef TOVRIN_TESTS_SUPPORT_STAGERIG_H
#define TOVRIN_TESTS_SUPPORT_STAGERIG_H

#include "Checks.h"
#include "LinkEmulator.h"

#include <libplayerc++/playerc++.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stagerig {

// A plain relay of bytes, in the guard's place: what the operator reaches a Player that
// listens on loopback only through, without any rule.
class Relay
{
public:
    Relay(const std::string& ns, uint16_t aListenPort, uint16_t aServerPort)
    {
        mThread = std::thread([=] {
            if (!netem::enter(ns))
                return;
            const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(aListenPort);
            ::inet_pton(AF_INET, netem::kServerAddress, &a.sin_addr);
            if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0)
                return;
            {
                std::lock_guard lock(mMutex);
                mListening = true;
            }
            pollfd p{l, POLLIN, 0};
            while (!mStop && ::poll(&p, 1, 100) >= 0) {
                if (!(p.revents & POLLIN))
                    continue;
                const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
                const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(aServerPort);
                sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (c < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                    ::close(c);
                    ::close(s);
                    continue;
                }
                pump(c, s);
            }
            ::close(l);
        });
        for (int i = 0; i < 100 && !listening(); ++i)
            checks::sleepFor(0.02);
    }
    ~Relay()
    {
        mStop = true;
        mThread.join();
    }
    bool listening()
    {
        std::lock_guard lock(mMutex);
        return mListening;
    }

private:
    // One connection at a time, both ways, until either end closes.
    void pump(int c, int s)
    {
        pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
        char buf[65536];
        while (!mStop && ::poll(p, 2, 100) >= 0) {
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!p[i].revents)
                    continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0 || ::send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n)
                    done = true;
            }
            if (done)
                break;
        }
        ::close(c);
        ::close(s);
    }
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    bool mListening = false;
};

// The robot's pose as the Player server on ns's loopback (at port) reports it, read on the
// robot's side.
class Watcher
{
public:
    explicit Watcher(const std::string& ns, uint16_t port = 6665)
    {
        mThread = std::thread([this, ns, port] {
            if (!netem::enter(ns))
                return;
            // Player with Stage stops publishing to the clients that stay when one leaves,
            // until a client subscribes again: the watcher then subscribes afresh.
            while (!mStop) {
                try {
                    PlayerCc::PlayerClient client("127.0.0.1", port);
                    PlayerCc::Position2dProxy position(&client, 0);
                    while (!mStop) {
                        client.Read();
                        std::lock_guard lock(mMutex);
                        mSamples.push_back(
                            {netem::Clock::now(), position.GetXPos(), position.GetYPos()});
                    }
                } catch (const PlayerCc::PlayerError& e) {
                    std::lock_guard lock(mMutex);
                    mError = e.GetErrorStr();
                }
            }
        });
    }
    ~Watcher()
    {
        mStop = true;
        mThread.join();
    }
    struct Sample
    {
        netem::Clock::time_point at;
        double x, y;
    };
    std::vector<Sample> samples()
    {
        std::lock_guard lock(mMutex);
        return mSamples;
    }
    std::string error()
    {
        std::lock_guard lock(mMutex);
        return mError;
    }

private:
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::vector<Sample> mSamples;
    std::string mError;
};

// Whether the kit at aKit (the build's TOVRIN_PLAYER_KIT) can start a Player server.
inline bool haveKit(const std::string& aKit)
{
    struct stat st
    {
    };
    return !aKit.empty() && ::stat((aKit + "/bin/player-kit-server").c_str(), &st) == 0;
}

struct Setup
{
    std::string dir;
    std::string cfg;
};

// An empty plane with one robot, and Player's configuration for it, in a new folder named
// after aPrefix under /tmp, which the caller removes.
inline Setup writeWorld(const std::string& aPrefix)
{
    std::string pattern = "/tmp/" + aPrefix + ".XXXXXX";
    char* dir = pattern.data();
    if (!::mkdtemp(dir))
        return {};
    const std::string d = dir;
    std::ofstream(d + "/plane.world") << "resolution 0.02\n"
                                         "interval_sim 10\n"
                                         "define robot position\n"
                                         "(\n"
                                         "  size [ 0.44 0.38 0.22 ]\n"
                                         "  drive \"diff\"\n"
                                         "  localization \"gps\"\n"
                                         "  localization_origin [ 0 0 0 0 ]\n"
                                         ")\n"
                                         "robot ( name \"r0\" pose [ -20 0 0 0 ] )\n";
    std::ofstream(d + "/plane.cfg")
        << "driver\n(\n  name \"stage\"\n  provides [ \"simulation:0\" ]\n"
           "  plugin \"stageplugin\"\n  worldfile \""
        << d
        << "/plane.world\"\n  usegui 0\n)\n"
           "driver\n(\n  name \"stage\"\n  provides [ \"position2d:0\" ]\n"
           "  model \"r0\"\n)\n";
    ::chmod(dir, 0755);
    return {d, d + "/plane.cfg"};
}

} // namespace stagerig

#endif
