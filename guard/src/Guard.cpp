#include "guard/Guard.h"

#include "CameraJpeg.h"
#include "EventLog.h"
#include "Queue.h"
#include "os/ErrorText.h"
#include "os/Fd.h"
#include "os/LinkWatch.h"
#include "os/SocketAddress.h"
#include "robotside/Commanders.h"
#include "robotside/Freshness.h"
#include "robotside/Link.h"
#include "robotside/Motion.h"
#include "robotside/OpenDevices.h"
#include "robotside/Words.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h> // struct tcp_info
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <time.h>
#include <tuple>
#include <unordered_map>

namespace guard {

using namespace protocol;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxReadPerWakeup = 1024 * 1024; // fairness between connections
// A side is not read while more than this waits to go out to the other: a slow reader
// slows its sender down instead of piling up output here.
constexpr size_t kHighWater = 4u << 20;
constexpr double kAcceptPause = 0.1; // s
// A connection that is closing gets this long to write what it still owes.
constexpr double kFlushWithin = 2.0;
// Behind Player + Stage, a press that reaches the server in a read of its own shortly after
// a stop (auto-repeat's release and press, split by the network) is often lost: the robot
// stands at the stop. A copy of the press a little later, in a write of its own, is taken.
constexpr double kAfterStop = 0.15;  // s: a press this soon after a stop is sent again
constexpr double kCopyAfter = 0.002; // s after the press
// The lines kept for events(); the oldest half is dropped beyond.
constexpr size_t kMaxEvents = 1u << 16;

double monotonic()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A socket address as "ADDR:PORT".
std::string nameOf(const sockaddr_storage& aAddr, socklen_t aLen)
{
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&aAddr), aLen, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return os::withPort(host, uint16_t(std::strtoul(service, nullptr, 10)));
}

// Why a client went, from a socket error.
std::string clientFailure(int aError)
{
    switch (aError) {
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return "client silent";
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
        return "client reset";
    default:
        return "connection error";
    }
}

std::string limitText(const char* aWhat, uint32_t aSize, uint32_t aLimit)
{
    return std::string(aWhat) + " size " + std::to_string(aSize) + " exceeds the limit of " +
           std::to_string(aLimit) + " bytes";
}

enum class Stage
{
    Connecting, // the connection to the server is under way
    Banner,     // connected, its banner not yet all here
    Relaying,
};

// One client and its own connection to the server.
struct Pair
{
    int id = 0;
    os::Fd client, server;
    Stage stage = Stage::Connecting;
    double serverBy = 0; // connected and greeted by then, or the client's connection closes
    std::vector<uint8_t> fromClient, fromServer;
    Queue toClient, toServer;
    std::unique_ptr<ServerDataTransform> transform;
    // The rules: the client's signs of life, when to read them next, the freshness of
    // its commands, the devices it opened, how it addressed each device it commanded (the
    // zero velocity's address) and the last moving command each took from it.
    robotside::Link link;
    double nextReading = 0;
    robotside::Freshness fresh;
    robotside::OpenDevices open;
    struct Commanded
    {
        DeviceAddress address;
        std::vector<uint8_t> lastMove; // its body
        double stoppedAt = -1;         // when a zero of its went up
        uint64_t stoppedIn = 0;        // in which of the client's reads
    };
    std::unordered_map<robotside::Device, Commanded, robotside::DeviceHash> commanded;
    // A release held back while the press right behind it (read with it) is judged:
    // when the press drives, the robot is not made to stand between them.
    std::vector<uint8_t> heldZero;
    // A press sent again shortly (kCopyAfter), unless another command for its device
    // comes first.
    std::vector<uint8_t> copy;
    robotside::Device copyFor;
    double copyAt = -1;
    uint64_t reads = 0; // the client's reads handled
    // The connection's transport figures, read once for each read of the client.
    robotside::Transport transport;
    // Once set, neither side is read; what each is owed is written, then both close.
    bool ending = false;
    double endBy = 0;
    std::string reason; // of the disconnect line
    // Leaving behind Player + Stage, which stops a device's robot and its data to every
    // client when any one client unsubscribes: the devices it shares with others are
    // closed first (closesOwed replies to wait for), then reopened on another client's
    // connection, whose replies to that are not passed on (swallowReplies).
    bool unsubscribed = false;
    size_t closesOwed = 0;
    std::vector<robotside::Device> closing;
    size_t swallowReplies = 0;
};

} // namespace

bool parseHostPort(const std::string& aText, std::string* aHost, uint16_t* aPort)
{
    std::string host;
    std::string port;
    if (!aText.empty() && aText.front() == '[') {
        const size_t close = aText.find(']');
        if (close == std::string::npos || close + 1 >= aText.size() || aText[close + 1] != ':')
            return false;
        host = aText.substr(1, close - 1);
        port = aText.substr(close + 2);
    } else {
        const size_t colon = aText.rfind(':');
        if (colon == std::string::npos || aText.find(':') != colon)
            return false; // an IPv6 address needs its brackets
        host = aText.substr(0, colon);
        port = aText.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long n = std::strtoul(port.c_str(), nullptr, 10);
    if (n < 1 || n > 65535)
        return false;
    *aHost = host;
    *aPort = uint16_t(n);
    return true;
}

class GuardImpl
{
public:
    explicit GuardImpl(Options aOptions) : options(std::move(aOptions))
    {
        if (!options.makeTransform)
            options.makeTransform = cameraJpegTransforms(options.cameraJpeg);
        commanders.setSharedControl(options.limits.sharedControl);
        // A lease contested: its holder's link is read now.
        commanders.setSilenceHook(
            [this](robotside::ClientId c) {
                const auto it = byId.find(c);
                if (it == byId.end() || !it->second->client)
                    return 1e9;
                Pair& holder = *it->second;
                const double now = monotonic();
                holder.link.observe(holder.client.get(), now);
                return holder.link.silentFor(now);
            },
            options.limits.stopAfter);
    }

    void bindAndListen();
    void loop();
    void wake();

    // Everything below is guarded by mutex, except the descriptors the loop owns.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Options options;
    EventLog log;
    std::vector<std::string> events;
    uint16_t port = 0;
    std::string listening;
    std::string serverName; // "127.0.0.1:6665"
    sockaddr_storage serverAddr{};
    socklen_t serverAddrLen = 0;
    bool haveLoopClock = false;
    clockid_t loopClock{};
    size_t clientCount = 0;

    os::Fd listener;
    os::Fd wakeRead, wakeWrite;
    std::atomic<bool> stopRequested{false};
    std::thread thread;

private:
    void record(const Line& aLine);
    void acceptClients();
    void connectServer(Pair& p);
    void serverConnected(Pair& p);
    void readClient(Pair& p);
    void readServer(Pair& p);
    void readBanner(Pair& p);
    // Handles the complete messages at the front of the client's bytes.
    void clientMessages(Pair& p);
    void serverMessages(Pair& p);
    // One whole message from the client; false once the client is rejected. aNext: the
    // message read with it right behind it, if any (its header, then its bytes).
    bool clientMessage(Pair& p, const Header& h, const uint8_t* aBytes, size_t aSize,
                       const Header* aNext, const uint8_t* aNextBytes);
    // A motion command: the rules' verdict, what goes upstream in its place.
    bool motionCommand(Pair& p, const Header& h, const uint8_t* aBytes, size_t aSize,
                       robotside::Motion aMotion, const robotside::Freshness::Verdict& aFresh,
                       const Header* aNext, const uint8_t* aNextBytes);
    void writePair(Pair& p);
    // The server failed: the client's connection closes after what it was owed.
    void serverFailed(Pair& p, const std::string& aWhy);
    // The client went (or is rejected): its moving robots stop, then its connection to
    // the server closes after what it still owes.
    void clientGone(Pair& p, const std::string& aWhy);
    void rejectClient(Pair& p, const std::string& aWhy);
    // Queues a zero velocity upstream for every device p commands and left moving.
    void stopCommanded(Pair& p, const std::string& aWhy);
    void queueStops(Pair& p, const std::vector<robotside::Device>& aDevices,
                    const std::string& aWhy);
    // Reads the client's signs of life when due: a silent commander's robots stop, a
    // client silent for the drop time goes.
    void watchLink(Pair& p, double aNow);
    void scheduleReading(Pair& p);
    void endPair(Pair& p, const std::string& aReason);
    int buildPollSet(std::vector<pollfd>& fds);
    void servePairs(const std::vector<pollfd>& fds);
    void checkPairs();
    void enforceOutputBudget();
    void removeFinished();
    // The departing pair p closes upstream the devices other clients still have open;
    // true when it sent any.
    bool unsubscribeShared(Pair& p);
    // Device d was closed upstream by a departing client: another client's connection
    // opens it again, and its commander's last moving command goes again.
    void restoreDevice(const robotside::Device& d, int aDeparted);

    std::vector<std::unique_ptr<Pair>> pairs;
    std::unordered_map<int, Pair*> byId;
    robotside::Commanders commanders;
    int nextClient = 1;
    double acceptPausedUntil = 0;
};

void GuardImpl::record(const Line& aLine)
{
    std::string json = aLine.json();
    log.write(json);
    if (!options.keepEvents)
        return;
    if (events.size() >= kMaxEvents)
        events.erase(events.begin(), events.begin() + long(kMaxEvents / 2));
    events.push_back(std::move(json));
    changed.notify_all();
}

void GuardImpl::bindAndListen()
{
    serverAddrLen = os::socketAddressOf(options.serverHost, options.serverPort, serverAddr,
                                        "cannot find the server " + options.serverHost);
    serverName = nameOf(serverAddr, serverAddrLen);
    sockaddr_storage addr{};
    socklen_t addrLen = os::socketAddressOf(options.bindAddress, options.port, addr,
                                            "cannot listen on " + options.bindAddress);
    const std::string where = os::withPort(os::unbracketed(options.bindAddress), options.port);
    os::Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        throw std::runtime_error("cannot create a socket: " + os::errorText(errno));
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0)
        throw std::runtime_error("cannot listen on " + where + ": " + os::errorText(errno));
    addrLen = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &addrLen);
    listening = nameOf(addr, addrLen);
    port = addr.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create the wake-up pipe: " + os::errorText(errno));
    wakeRead = os::Fd(pipeFds[0]);
    wakeWrite = os::Fd(pipeFds[1]);
    if (!options.logPath.empty())
        log.open(options.logPath);
    record(Line("listening").text("address", listening).text("server", serverName));
    listener = std::move(fd);
}

void GuardImpl::wake()
{
    // Async-signal-safe: a full pipe already means a wake-up is pending.
    const char c = 1;
    if (wakeWrite)
        (void)!::write(wakeWrite.get(), &c, 1);
}

void GuardImpl::acceptClients()
{
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        os::Fd fd(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &fromLen,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            // Out of descriptors or memory: the pending connection stays readable, so
            // rest the listener a little instead of spinning on it.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptPausedUntil = monotonic() + kAcceptPause;
            return;
        }
        const Limits& limits = options.limits;
        if (pairs.size() >= size_t(std::max(0, limits.maxClients))) {
            // Closed at once: the peer sees the end of the stream instead of a wait.
            record(Line("refused").text("reason", "limit of " + std::to_string(limits.maxClients) +
                                                      " clients reached"));
            continue;
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        os::watchLink(fd.get(), os::linkWatchSeconds(limits.dropAfter));
        auto p = std::make_unique<Pair>();
        const double now = monotonic();
        p->link = robotside::Link(now);
        p->fresh = robotside::Freshness(limits.staleAfter);
        p->id = nextClient++;
        p->client = std::move(fd);
        p->serverBy = now + limits.serverWithin;
        scheduleReading(*p);
        if (options.makeTransform)
            p->transform = options.makeTransform(
                {p->client.get(), [this, id = p->id](const char* aEvent, const std::string& aWhy) {
                     record(Line(aEvent, id).text("reason", aWhy));
                 }});
        record(Line("connect", p->id).text("from", nameOf(from, fromLen)));
        connectServer(*p);
        byId[p->id] = p.get();
        pairs.push_back(std::move(p));
        clientCount = pairs.size();
    }
}

void GuardImpl::connectServer(Pair& p)
{
    os::Fd fd(::socket(serverAddr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return serverFailed(p, "cannot create a socket: " + os::errorText(errno));
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    os::watchLink(fd.get(), os::linkWatchSeconds(options.limits.dropAfter));
    const int rc =
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&serverAddr), serverAddrLen);
    if (rc != 0 && errno != EINPROGRESS)
        return serverFailed(p, "cannot connect to " + serverName + ": " + os::errorText(errno));
    p.server = std::move(fd);
    if (rc == 0)
        p.stage = Stage::Banner;
}

void GuardImpl::serverConnected(Pair& p)
{
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(p.server.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        error = errno;
    if (error != 0)
        return serverFailed(p, "cannot connect to " + serverName + ": " + os::errorText(error));
    p.stage = Stage::Banner;
}

void GuardImpl::readBanner(Pair& p)
{
    uint8_t buf[kBannerSize];
    const size_t want = kBannerSize - p.fromServer.size();
    const ssize_t n = ::recv(p.server.get(), buf, want, 0);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            serverFailed(p, "server failed before its banner: " + os::errorText(errno));
        return;
    }
    if (n == 0)
        return serverFailed(p, "server closed before its banner");
    p.fromServer.insert(p.fromServer.end(), buf, buf + n);
    if (p.fromServer.size() < kBannerSize)
        return;
    if (!isPlayerBanner(p.fromServer.data(), p.fromServer.size()))
        return serverFailed(p, "not a Player server: no Player banner");
    p.toClient.push(std::move(p.fromServer), monotonic());
    p.fromServer = {};
    p.stage = Stage::Relaying;
    // What the client sent before the banner came goes on now.
    clientMessages(p);
}

void GuardImpl::readClient(Pair& p)
{
    uint8_t buf[kReadChunk];
    size_t total = 0;
    while (total < kMaxReadPerWakeup && !p.ending && p.toServer.pending() < kHighWater) {
        const ssize_t n = ::recv(p.client.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                clientGone(p, clientFailure(errno));
            return;
        }
        if (n == 0)
            return clientGone(p, "client closed");
        total += size_t(n);
        p.fromClient.insert(p.fromClient.end(), buf, buf + n);
        p.transport = robotside::readTransport(p.client.get());
        ++p.reads;
        clientMessages(p);
    }
}

void GuardImpl::clientMessages(Pair& p)
{
    size_t at = 0;
    while (!p.ending && p.fromClient.size() - at >= kHeaderSize) {
        Header h;
        try {
            h = decodeHeader(p.fromClient.data() + at);
        } catch (const DecodeError& e) {
            return rejectClient(p, e.what());
        }
        if (h.size > kMaxClientBody)
            return rejectClient(p, limitText("message", h.size, kMaxClientBody));
        const size_t size = kHeaderSize + h.size;
        if (p.fromClient.size() - at < size)
            break; // the rest of the body is still on its way
        if (p.stage != Stage::Relaying)
            break; // held until the server has greeted
        // The message right behind it, when it came with it.
        Header next;
        const uint8_t* nextBytes = nullptr;
        const size_t nextAt = at + size;
        if (p.fromClient.size() - nextAt >= kHeaderSize) {
            try {
                next = decodeHeader(p.fromClient.data() + nextAt);
                if (next.size <= kMaxClientBody &&
                    p.fromClient.size() - nextAt >= kHeaderSize + next.size)
                    nextBytes = p.fromClient.data() + nextAt;
            } catch (const DecodeError&) {
            }
        }
        if (!clientMessage(p, h, p.fromClient.data() + at, size, nextBytes ? &next : nullptr,
                           nextBytes))
            return;
        at += size;
    }
    if (p.ending)
        p.fromClient.clear();
    else
        p.fromClient.erase(p.fromClient.begin(), p.fromClient.begin() + long(at));
    // Waiting for the banner, a client that sends more than one message's worth is
    // held at that much: it is not read further.
}

bool GuardImpl::clientMessage(Pair& p, const Header& h, const uint8_t* aBytes, size_t aSize,
                              const Header* aNext, const uint8_t* aNextBytes)
{
    if (h.type < kData || h.type > kNack) {
        rejectClient(p, "message of unknown type " + std::to_string(h.type));
        return false;
    }
    const double now = monotonic();
    const robotside::Freshness::Verdict fresh = p.fresh.arrived(h.timestamp, now, p.transport);
    const uint8_t* body = aBytes + kHeaderSize;
    const robotside::Motion motion = robotside::motionOf(h, body);
    if (motion != robotside::Motion::None)
        return motionCommand(p, h, aBytes, aSize, motion, fresh, aNext, aNextBytes);
    Line line("message", p.id);
    line.number("type", h.type).number("interf", h.interf).number("index", h.index);
    line.number("subtype", h.subtype);
    record(line);
    if (h.interf == kPlayerInterface && h.type == kRequest && h.subtype == kPlayerReqDev) {
        p.open.clientRequest(h, body);
        // Closing a device it commands: the lease frees, and a robot it left moving stops
        // before the close goes up.
        try {
            const DeviceRequest r = decodeDeviceRequest(body, h.size);
            const robotside::Device d{r.interf, r.index};
            if (r.access == kAccessClose && commanders.closed(d, p.id))
                queueStops(p, {d}, "device closed");
        } catch (const DecodeError&) {
        }
    }
    p.toServer.push(std::vector<uint8_t>(aBytes, aBytes + aSize), now);
    return true;
}

bool GuardImpl::motionCommand(Pair& p, const Header& h, const uint8_t* aBytes, size_t aSize,
                              robotside::Motion aMotion,
                              const robotside::Freshness::Verdict& aFresh, const Header* aNext,
                              const uint8_t* aNextBytes)
{
    const double now = monotonic();
    std::vector<uint8_t> bytes(aBytes, aBytes + aSize);
    uint8_t* body = bytes.data() + kHeaderSize;
    Line line("message", p.id);
    line.number("type", h.type).number("interf", h.interf).number("index", h.index);
    line.number("subtype", h.subtype);
    if (h.subtype == kPosition2dCmdVel && h.size == kVelocityBodySize) {
        const Velocity v = decodeVelocity(body, h.size);
        line.number("px", v.px).number("py", v.py).number("pa", v.pa).number("state", v.state);
    }
    record(line);
    // Every position2d command decodes, with numbers that are finite; then its speeds
    // are cut to the limits.
    const Limits& limits = options.limits;
    std::string why;
    if (robotside::checkMotion(h, body, {limits.maxSpeed, limits.maxTurn}, &why) ==
        robotside::MotionCheck::Refused) {
        rejectClient(p, why);
        return false;
    }
    const robotside::Device device{kPosition2dInterface, h.index};
    const bool moving = aMotion == robotside::Motion::Moving;
    // A device the client has not opened takes no moving command from it; anyone may
    // stop.
    auto sendHeld = [&] {
        if (!p.heldZero.empty())
            p.toServer.push(std::move(p.heldZero), now);
        p.heldZero.clear();
    };
    if (moving && !p.open.isOpen(device)) {
        if (p.open.firstRefusal(device))
            record(Line("not opened", p.id).number("index", h.index));
        sendHeld();
        return true;
    }
    const bool stale = moving && aFresh.stale;
    if (commanders.take(device, p.id, moving && !stale) ==
        robotside::Commanders::Take::NotCommander) {
        if (commanders.firstRefusal(device, p.id))
            record(Line("not the commander", p.id)
                       .number("index", h.index)
                       .number("commander", uint32_t(commanders.commander(device))));
        sendHeld();
        return true;
    }
    Pair::Commanded& mine = p.commanded[device];
    mine.address = DeviceAddress{h.host, h.robot, h.interf, h.index};
    if (stale) {
        record(Line("stale command", p.id)
                   .number("index", h.index)
                   .number("late", std::round(aFresh.lateness * 1000) / 1000));
        sendHeld();
        p.toServer.push(robotside::zeroVelocity(mine.address, h.timestamp), now);
        scheduleReading(p);
        return true;
    }
    if (p.copyAt >= 0 && p.copyFor == device)
        p.copyAt = -1; // a newer command for the device
    if (moving) {
        // The press behind a held release drives: the release is not sent.
        const bool zeroWithIt = !p.heldZero.empty();
        p.heldZero.clear();
        // The same move again right after its release, the release sent before.
        const bool again = h.subtype == kPosition2dCmdVel && !mine.lastMove.empty() &&
                           std::equal(mine.lastMove.begin(), mine.lastMove.end(),
                                      aBytes + kHeaderSize, aBytes + aSize);
        if (!zeroWithIt && again && mine.stoppedAt >= 0 && mine.stoppedIn != p.reads &&
            now - mine.stoppedAt < kAfterStop) {
            p.copy = bytes;
            p.copyFor = device;
            p.copyAt = now + kCopyAfter;
        }
        mine.stoppedAt = -1;
        if (h.subtype == kPosition2dCmdVel)
            mine.lastMove.assign(aBytes + kHeaderSize, aBytes + aSize);
        else
            mine.lastMove.clear();
    } else if (aNext && robotside::sameMove(h, *aNext, aNextBytes + kHeaderSize, mine.lastMove)) {
        // A release with the same press right behind it (an auto-repeat): held until the
        // press is judged; every other stop goes at once.
        sendHeld();
        p.heldZero = std::move(bytes);
        return true;
    }
    sendHeld();
    if (!moving) {
        mine.stoppedAt = now;
        mine.stoppedIn = p.reads;
    }
    p.toServer.push(std::move(bytes), now);
    scheduleReading(p);
    return true;
}

void GuardImpl::readServer(Pair& p)
{
    uint8_t buf[kReadChunk];
    size_t total = 0;
    while (total < kMaxReadPerWakeup && (!p.ending || p.closesOwed > 0) &&
           p.toClient.pending() < kHighWater) {
        const ssize_t n = ::recv(p.server.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                serverFailed(p, "server failed: " + os::errorText(errno));
            return;
        }
        if (n == 0)
            return serverFailed(p, "server closed");
        total += size_t(n);
        p.fromServer.insert(p.fromServer.end(), buf, buf + n);
        serverMessages(p);
    }
}

void GuardImpl::serverMessages(Pair& p)
{
    size_t at = 0;
    const double now = monotonic();
    const bool closing = p.ending && p.closesOwed > 0;
    while ((!p.ending || closing) && p.fromServer.size() - at >= kHeaderSize) {
        Header h;
        try {
            h = decodeHeader(p.fromServer.data() + at);
        } catch (const DecodeError& e) {
            return serverFailed(p, std::string("server sent a bad message: ") + e.what());
        }
        if (h.type < kData || h.type > kNack)
            return serverFailed(p,
                                "server sent a message of unknown type " + std::to_string(h.type));
        if (h.size > kMaxServerBody)
            return serverFailed(p, "server sent a " + limitText("message", h.size, kMaxServerBody));
        const size_t size = kHeaderSize + h.size;
        if (p.fromServer.size() - at < size)
            break;
        const uint8_t* bytes = p.fromServer.data() + at;
        const bool devReply = h.interf == kPlayerInterface && h.subtype == kPlayerReqDev &&
                              (h.type == kAck || h.type == kNack);
        if (p.ending) {
            // A departed client's connection, closing what it shared.
            if (devReply && p.closesOwed > 0) {
                --p.closesOwed;
                if (!p.closing.empty()) {
                    const robotside::Device d = p.closing.front();
                    p.closing.erase(p.closing.begin());
                    restoreDevice(d, p.id);
                }
            }
            at += size;
            continue;
        }
        if (devReply && p.swallowReplies > 0) {
            --p.swallowReplies; // the reply to the guard's own reopening
            at += size;
            continue;
        }
        if (devReply) {
            p.open.serverReply(h, bytes + kHeaderSize);
            // The client closed a device others still have open: theirs again.
            if (h.type == kAck) {
                try {
                    const DeviceRequest r = decodeDeviceRequest(bytes + kHeaderSize, h.size);
                    if (r.access == kAccessClose && !options.limits.sharedControl)
                        restoreDevice({r.interf, r.index}, p.id);
                } catch (const DecodeError&) {
                }
            }
        }
        std::vector<uint8_t> message(bytes, bytes + size);
        if (h.type == kData && p.transform)
            p.transform->transform(h, message);
        p.toClient.push(std::move(message), now);
        at += size;
    }
    if (p.ending && !closing)
        p.fromServer.clear();
    else
        p.fromServer.erase(p.fromServer.begin(), p.fromServer.begin() + long(at));
}

void GuardImpl::writePair(Pair& p)
{
    const double now = monotonic();
    if (p.client && p.toClient.pending() > 0) {
        const int error = p.toClient.writeTo(p.client.get(), now);
        if (error != 0) {
            p.toClient.clear();
            clientGone(p, clientFailure(error));
        }
    }
    if (p.server && p.stage == Stage::Relaying && p.toServer.pending() > 0) {
        const int error = p.toServer.writeTo(p.server.get(), now);
        if (error != 0) {
            p.toServer.clear();
            serverFailed(p, "server failed: " + os::errorText(error));
        }
    }
}

void GuardImpl::endPair(Pair& p, const std::string& aReason)
{
    if (p.ending)
        return;
    p.ending = true;
    p.reason = aReason;
    p.endBy = monotonic() + kFlushWithin;
    p.fromClient.clear();
    p.fromServer.clear();
}

void GuardImpl::serverFailed(Pair& p, const std::string& aWhy)
{
    if (!p.server && p.ending)
        return;
    record(Line("server failed", p.id).text("reason", aWhy));
    p.server.reset();
    p.toServer.clear();
    // Nothing can stop its robots any more through this connection.
    commanders.release(p.id);
    endPair(p, "server failed");
}

void GuardImpl::rejectClient(Pair& p, const std::string& aWhy)
{
    record(Line("rejected", p.id).text("reason", aWhy));
    clientGone(p, "rejected");
}

void GuardImpl::clientGone(Pair& p, const std::string& aWhy)
{
    if (!p.client)
        return;
    p.client.reset();
    p.toClient.clear();
    if (!p.heldZero.empty() && p.server && p.stage == Stage::Relaying)
        p.toServer.push(std::move(p.heldZero), monotonic());
    p.heldZero.clear();
    // The client is gone: each device it still commands and left moving gets a zero.
    const std::vector<robotside::Device> moving = commanders.release(p.id);
    if (p.server && p.stage == Stage::Relaying)
        queueStops(p, moving, aWhy);
    if (p.ending) {
        p.reason = aWhy; // the client went while its server's end was being written
        return;
    }
    endPair(p, aWhy);
}

void GuardImpl::queueStops(Pair& p, const std::vector<robotside::Device>& aDevices,
                           const std::string& aWhy)
{
    for (const robotside::Device& d : aDevices) {
        const auto it = p.commanded.find(d);
        const DeviceAddress address =
            it != p.commanded.end() ? it->second.address : DeviceAddress{0, 0, d.interf, d.index};
        p.toServer.push(robotside::zeroVelocity(address, wallClock()), monotonic());
        record(Line("robot stopped", p.id).number("index", d.index).text("reason", aWhy));
    }
}

void GuardImpl::scheduleReading(Pair& p)
{
    // While the client drives, its link is read often enough for the stop time; else
    // only as the drop time would run out, and whenever it wakes the loop anyway.
    p.nextReading = commanders.drives(p.id) ? p.link.nextReading(options.limits.stopAfter)
                                            : p.link.lastSignOfLife() + options.limits.dropAfter;
}

void GuardImpl::watchLink(Pair& p, double aNow)
{
    if (!p.client || p.ending)
        return;
    p.link.observe(p.client.get(), aNow);
    const double silent = p.link.silentFor(aNow);
    if (silent >= options.limits.dropAfter)
        return clientGone(p, "client silent");
    if (silent >= options.limits.stopAfter && commanders.drives(p.id) && p.server &&
        p.stage == Stage::Relaying) {
        queueStops(p, commanders.stopSilent(p.id), "commander silent");
        // What it wrote during the outage is judged as such when it comes.
        p.fresh.silentStop();
    }
    scheduleReading(p);
}

int GuardImpl::buildPollSet(std::vector<pollfd>& fds)
{
    int timeout = -1;
    fds.clear();
    fds.push_back({wakeRead.get(), POLLIN, 0});
    const double now = monotonic();
    const bool acceptPaused = now < acceptPausedUntil;
    fds.push_back({listener.get(), short(acceptPaused ? 0 : POLLIN), 0});
    auto wakeAt = [&](double t) {
        const int ms = int(std::clamp((t - now) * 1000.0 + 0.999, 0.0, 3600e3));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (acceptPaused)
        wakeAt(acceptPausedUntil);
    for (const auto& pp : pairs) {
        const Pair& p = *pp;
        short clientEvents = 0;
        short serverEvents = 0;
        if (!p.ending) {
            if (p.toServer.pending() < kHighWater &&
                p.fromClient.size() < kHeaderSize + kMaxClientBody)
                clientEvents |= POLLIN;
            if (p.stage == Stage::Connecting)
                serverEvents |= POLLOUT;
            else if (p.toClient.pending() < kHighWater)
                serverEvents |= POLLIN;
            if (p.stage != Stage::Relaying)
                wakeAt(p.serverBy);
        } else {
            if (p.closesOwed > 0 && p.server)
                serverEvents |= POLLIN; // the replies to its closing
            wakeAt(p.endBy);
        }
        if (p.toClient.pending() > 0) {
            clientEvents |= POLLOUT;
            wakeAt(std::max(now + 1.0, p.toClient.waitingSince() + options.limits.drainWithin));
        }
        if (p.toServer.pending() > 0 && p.stage == Stage::Relaying)
            serverEvents |= POLLOUT;
        if (p.client && !p.ending)
            wakeAt(p.nextReading);
        if (p.copyAt >= 0 && !p.ending)
            wakeAt(p.copyAt);
        fds.push_back({p.client ? p.client.get() : -1, clientEvents, 0});
        fds.push_back({p.server ? p.server.get() : -1, serverEvents, 0});
    }
    return timeout;
}

void GuardImpl::servePairs(const std::vector<pollfd>& fds)
{
    // Pairs accepted below are not in fds; they are polled from the next round.
    const size_t polled = pairs.size();
    for (size_t i = 0; i < polled; ++i) {
        Pair& p = *pairs[i];
        const short cev = fds[2 + 2 * i].revents;
        const short sev = fds[3 + 2 * i].revents;
        if (p.server && sev) {
            if (p.stage == Stage::Connecting)
                serverConnected(p);
            if (p.server && p.stage == Stage::Banner && (sev & (POLLIN | POLLHUP | POLLERR)))
                readBanner(p);
            else if (p.server && p.stage == Stage::Relaying && (sev & (POLLIN | POLLHUP | POLLERR)))
                readServer(p);
        }
        if (p.client && (cev & (POLLIN | POLLHUP | POLLERR)))
            readClient(p);
        if (p.client && (cev || monotonic() >= p.nextReading))
            watchLink(p, monotonic());
        writePair(p);
    }
    if (fds[1].revents & POLLIN)
        acceptClients();
}

void GuardImpl::enforceOutputBudget()
{
    const size_t budget = options.limits.outputBudget > 0 ? options.limits.outputBudget
                                                          : (64u << 20) + 8 * kMaxFrameBytes;
    size_t total = 0;
    for (const auto& p : pairs)
        total += p->toClient.pending() + p->toServer.pending();
    while (total > budget) {
        // The client whose output has waited longest is the likeliest not to read.
        Pair* oldest = nullptr;
        for (auto& p : pairs)
            if (p->client && p->toClient.waitingSince() >= 0 &&
                (!oldest || p->toClient.waitingSince() < oldest->toClient.waitingSince()))
                oldest = p.get();
        if (!oldest)
            return;
        total -= oldest->toClient.pending();
        rejectClient(*oldest, "not reading: over the output budget of all clients (" +
                                  std::to_string(oldest->toClient.pending()) + " bytes waiting)");
    }
}

void GuardImpl::checkPairs()
{
    const double now = monotonic();
    const Limits& limits = options.limits;
    for (auto& pp : pairs) {
        Pair& p = *pp;
        if (p.copyAt >= 0 && now >= p.copyAt) {
            p.copyAt = -1;
            if (!p.ending && p.server)
                p.toServer.push(std::move(p.copy), now);
            p.copy.clear();
        }
        if (!p.ending && p.stage != Stage::Relaying && now >= p.serverBy)
            serverFailed(p,
                         p.stage == Stage::Connecting
                             ? "cannot connect to " + serverName + " within " +
                                   robotside::secondsText(limits.serverWithin)
                             : "no banner within " + robotside::secondsText(limits.serverWithin));
        const double since = p.toClient.waitingSince();
        // A client without a sign of life is not drained because it is silent, not because
        // it does not read: the link's rules decide about it.
        if (p.client && !p.ending && since >= 0 && now >= since + limits.drainWithin)
            p.link.observe(p.client.get(), now);
        if (p.client && !p.ending && since >= 0 && now >= since + limits.drainWithin &&
            p.link.silentFor(now) < limits.drainWithin)
            rejectClient(p, "not reading: output not drained for " +
                                robotside::secondsText(limits.drainWithin) + " (" +
                                std::to_string(p.toClient.pending()) + " bytes waiting)");
    }
    enforceOutputBudget();
}

void GuardImpl::removeFinished()
{
    const double now = monotonic();
    for (size_t i = pairs.size(); i-- > 0;) {
        Pair& p = *pairs[i];
        if (!p.ending)
            continue;
        const bool owesClient = p.client && p.toClient.pending() > 0;
        const bool owesServer = p.server && p.toServer.pending() > 0;
        if ((owesClient || owesServer) && now < p.endBy)
            continue;
        if (!p.unsubscribed && unsubscribeShared(p))
            continue;
        if (p.closesOwed > 0 && now < p.endBy)
            continue;
        record(Line("disconnect", p.id).text("reason", p.reason));
        commanders.release(p.id);
        byId.erase(p.id);
        pairs.erase(pairs.begin() + long(i));
    }
    clientCount = pairs.size();
}

bool GuardImpl::unsubscribeShared(Pair& p)
{
    p.unsubscribed = true;
    if (!p.server || p.stage != Stage::Relaying || options.limits.sharedControl)
        return false;
    for (const robotside::Device& d : p.open.devices()) {
        bool shared = false;
        for (const auto& other : pairs)
            shared = shared || (other.get() != &p && !other->ending && other->client &&
                                other->stage == Stage::Relaying && other->open.isOpen(d));
        if (!shared)
            continue;
        DeviceRequest r;
        r.robot = options.serverPort;
        r.interf = d.interf;
        r.index = d.index;
        r.access = kAccessClose;
        std::vector<uint8_t> body;
        encode(body, r);
        p.toServer.push(message(makeHeader({0, options.serverPort, kPlayerInterface, 0}, kRequest,
                                           kPlayerReqDev, wallClock()),
                                body),
                        monotonic());
        p.closing.push_back(d);
        ++p.closesOwed;
    }
    if (p.closesOwed == 0)
        return false;
    p.endBy = monotonic() + kFlushWithin;
    return true;
}

void GuardImpl::restoreDevice(const robotside::Device& d, int aDeparted)
{
    // The commander's connection if it has it open, else another's with no request of
    // its own unanswered (the reply to ours is then the next one).
    auto fits = [&](const Pair& q) {
        return q.id != aDeparted && !q.ending && q.client && q.server &&
               q.stage == Stage::Relaying && q.open.isOpen(d) && q.open.unanswered() == 0;
    };
    Pair* q = nullptr;
    const auto holder = byId.find(commanders.commander(d));
    if (holder != byId.end() && fits(*holder->second))
        q = holder->second;
    for (size_t i = 0; !q && i < pairs.size(); ++i)
        if (fits(*pairs[i]))
            q = pairs[i].get();
    if (!q)
        return;
    const auto mine = q->commanded.find(d);
    const DeviceAddress address = mine != q->commanded.end()
                                      ? mine->second.address
                                      : DeviceAddress{0, options.serverPort, d.interf, d.index};
    DeviceRequest r;
    r.host = address.host;
    r.robot = address.robot;
    r.interf = d.interf;
    r.index = d.index;
    r.access = kAccessOpen;
    std::vector<uint8_t> body;
    encode(body, r);
    const double now = monotonic();
    q->toServer.push(message(makeHeader({address.host, address.robot, kPlayerInterface, 0},
                                        kRequest, kPlayerReqDev, wallClock()),
                             body),
                     now);
    ++q->swallowReplies;
    const bool drives = commanders.commander(d) == q->id && commanders.moving(d) &&
                        mine != q->commanded.end() && !mine->second.lastMove.empty();
    if (drives)
        q->toServer.push(message(makeHeader(address, kCommand, kPosition2dCmdVel, wallClock()),
                                 mine->second.lastMove),
                         now);
    record(Line("device reopened", q->id)
               .number("interf", d.interf)
               .number("index", d.index)
               .text("reason", drives ? "another client left: its last command again"
                                      : "another client left"));
}

void GuardImpl::loop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        haveLoopClock = pthread_getcpuclockid(pthread_self(), &loopClock) == 0;
    }
    std::vector<pollfd> fds;
    while (!stopRequested.load()) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            timeout = buildPollSet(fds);
        }
        const int rc = ::poll(fds.data(), fds.size(), timeout);
        if (rc < 0 && errno != EINTR)
            break;
        std::lock_guard<std::mutex> lock(mutex);
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wakeRead.get(), drain, sizeof drain) > 0) {
            }
        }
        servePairs(fds);
        checkPairs();
        // What the checks queued (a stop) goes out at once.
        for (auto& p : pairs)
            writePair(*p);
        removeFinished();
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& p : pairs) {
        if (p->client)
            clientGone(*p, "guard stopped");
        if (p->server) // the stops, as far as the socket takes them
            p->toServer.writeTo(p->server.get(), monotonic());
        record(Line("disconnect", p->id).text("reason", "guard stopped"));
    }
    pairs.clear();
    byId.clear();
    commanders.clear();
    clientCount = 0;
    haveLoopClock = false;
}

// --- Guard -------------------------------------------------------------------------

Guard::Guard(Options options) : d(std::make_unique<GuardImpl>(std::move(options))) {}

Guard::~Guard()
{
    stop();
}

void Guard::start()
{
    if (d->thread.joinable())
        throw std::logic_error("the guard is already running");
    if (!d->listener) {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->bindAndListen();
    }
    d->stopRequested = false;
    d->thread = std::thread([this] { d->loop(); });
}

void Guard::run()
{
    if (!d->listener) {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->bindAndListen();
    }
    d->loop();
}

void Guard::requestStop() noexcept
{
    d->stopRequested = true;
    d->wake();
}

void Guard::stop()
{
    requestStop();
    if (d->thread.joinable())
        d->thread.join();
}

uint16_t Guard::port() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->port;
}

std::string Guard::address() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->listening;
}

std::vector<std::string> Guard::events() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->events;
}

bool Guard::waitForEvent(const std::vector<std::string>& aParts,
                         std::chrono::milliseconds aTimeout) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->changed.wait_for(lock, aTimeout, [&] {
        for (const std::string& e : d->events) {
            bool all = true;
            for (const std::string& part : aParts)
                all = all && e.find(part) != std::string::npos;
            if (all)
                return true;
        }
        return false;
    });
}

int Guard::clientCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return int(d->clientCount);
}

std::chrono::nanoseconds Guard::loopCpuTime() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    timespec ts{};
    if (!d->haveLoopClock || clock_gettime(d->loopClock, &ts) != 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

} // namespace guard
