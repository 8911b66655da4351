#include "guard/Guard.h"

#include "CameraJpeg.h"
#include "EventLog.h"
#include "LineBudget.h"
#include "PeerCount.h"
#include "Queue.h"
#include "Screen.h"
#include "os/ErrorText.h"
#include "os/Fd.h"
#include "os/LinkWatch.h"
#include "os/SocketAddress.h"
#include "robotside/Commanders.h"
#include "robotside/LateCommands.h"
#include "robotside/Link.h"
#include "robotside/Motion.h"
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
#include <set>
#include <stdexcept>
#include <thread>
#include <time.h>
#include <tuple>

namespace guard {

using namespace protocol;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxReadPerWakeup = 1024 * 1024; // fairness between connections
// A side is not read while more than this waits to go out to the other: a slow reader
// slows its sender down instead of piling up output here.
constexpr size_t kHighWater = 4u << 20;
constexpr double kAcceptPause = 0.1; // s
// A client holding more than this of a message not yet whole is the first to go when all
// connections together are over the budget.
constexpr size_t kPartialSuspect = 64 * 1024;
// A connection that is closing gets this long to write what it still owes.
constexpr double kFlushWithin = 2.0;
// The lines kept for events(); the oldest half is dropped beyond.
constexpr size_t kMaxEvents = 1u << 16;

// position2d's motion commands whose layout the guard checks besides CMD_VEL.
constexpr uint32_t kCmdPos = 2;
constexpr uint32_t kCmdCar = 3;
constexpr size_t kCmdPosBodySize = 52; // pose, velocity (three doubles each), state
constexpr size_t kCmdCarBodySize = 16; // velocity, angle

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

// A socket address's host alone, the key of the per-address count.
std::string hostOf(const sockaddr_storage& aAddr, socklen_t aLen)
{
    char host[NI_MAXHOST] = "";
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&aAddr), aLen, host, sizeof host, nullptr,
                      0, NI_NUMERICHOST) != 0)
        return "?";
    return host;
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
    std::string host; // the client's address, without its port
    os::Fd client, server;
    Stage stage = Stage::Connecting;
    double serverBy = 0; // connected and greeted by then, or the client's connection closes
    std::vector<uint8_t> fromClient, fromServer;
    Queue toClient, toServer;
    std::unique_ptr<ServerDataTransform> transform;
    // The rules: the client's signs of life, when to read them next, its late commands,
    // and how it addressed each device it commanded (the zero velocity's address).
    robotside::Link link;
    double nextReading = 0;
    robotside::LateCommands late;
    std::map<robotside::Device, DeviceAddress> addresses;
    // Whether the server has granted it a device yet, and by when it must have one; the
    // devices it has open now, as the server's replies said.
    bool opened = false;
    std::set<std::pair<uint32_t, uint32_t>> openDevices;
    double openBy = 0;
    LineBudget lines; // of its messages' log lines
    // Once set, neither side is read; what each is owed is written, then both close.
    bool ending = false;
    double endBy = 0;
    std::string reason; // of the disconnect line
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
    // A line about one of p's messages: within its line budget, else counted and left out.
    void messageLine(Pair& p, const Line& aLine);
    // Refuses a message that did not pass the screen: a NACK for a request, one line.
    void refuseMessage(Pair& p, const Header& h, const std::string& aWhy);
    void noteOpened(Pair& p, const Header& h, const uint8_t* aBody);
    // Why a DEV request may not pass although it decodes ("" when it may).
    std::string closesUnopened(const Pair& p, const Header& h, const uint8_t* aBody) const;
    void acceptClients();
    void connectServer(Pair& p);
    void serverConnected(Pair& p);
    void readClient(Pair& p);
    void readServer(Pair& p);
    void readBanner(Pair& p);
    // Handles the complete messages at the front of the client's bytes.
    void clientMessages(Pair& p);
    void serverMessages(Pair& p);
    // One whole message from the client; false once the client is rejected.
    bool clientMessage(Pair& p, const Header& h, const uint8_t* aBytes, size_t aSize);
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

    std::vector<std::unique_ptr<Pair>> pairs;
    PeerCount peers;
    LineBudget allLines{LineBudget::kBurst * 10, LineBudget::kPerSecond * 10};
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

void GuardImpl::messageLine(Pair& p, const Line& aLine)
{
    const double now = monotonic();
    // Each client's budget, and one of all clients together against floods over many
    // connections.
    if (!p.lines.take(now) || !allLines.take(now))
        return;
    if (const uint32_t skipped = allLines.skipped())
        record(Line("lines left out").number("lines", skipped));
    if (const uint32_t skipped = p.lines.skipped())
        record(Line("lines left out", p.id).number("lines", skipped));
    record(aLine);
}

void GuardImpl::refuseMessage(Pair& p, const Header& h, const std::string& aWhy)
{
    messageLine(p, Line("refused message", p.id)
                       .number("interf", h.interf)
                       .number("index", h.index)
                       .number("type", h.type)
                       .number("subtype", h.subtype)
                       .text("reason", aWhy));
    if (h.type == kRequest)
        p.toClient.push(nackFor(h), monotonic());
}

void GuardImpl::noteOpened(Pair& p, const Header& h, const uint8_t* aBody)
{
    if (h.type != kAck || h.interf != kPlayerInterface || h.subtype != kPlayerReqDev)
        return;
    try {
        const DeviceRequest r = decodeDeviceRequest(aBody, h.size);
        const std::pair<uint32_t, uint32_t> device{r.interf, r.index};
        if (r.access == kAccessOpen) {
            p.opened = true;
            p.openDevices.insert(device);
        } else if (r.access == kAccessClose) {
            p.openDevices.erase(device);
        }
    } catch (const DecodeError&) {
    }
}

std::string GuardImpl::closesUnopened(const Pair& p, const Header& h, const uint8_t* aBody) const
{
    if (h.type != kRequest || h.interf != kPlayerInterface || h.subtype != kPlayerReqDev)
        return {};
    const DeviceRequest r = decodeDeviceRequest(aBody, h.size); // the screen let it pass
    if (r.access != kAccessClose || p.openDevices.count({r.interf, r.index}) > 0)
        return {};
    // Player would count the close against the device's subscriptions all the same, and
    // its driver stop for the clients that did open it.
    return "close of " + std::to_string(r.interf) + ":" + std::to_string(r.index) +
           ", a device this client has not opened";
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
    if (!options.allow.given() && !isLoopback(reinterpret_cast<sockaddr*>(&addr), addrLen))
        throw std::runtime_error(
            "will not listen on " + where +
            " without --allow: anyone who reaches that address could drive the robot; give "
            "the networks of the operators (--allow CIDR[,CIDR...]), or --allow any on purpose");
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
        const sockaddr* peer = reinterpret_cast<const sockaddr*>(&from);
        if (!options.allow.allows(peer, fromLen)) {
            record(Line("refused")
                       .text("from", nameOf(from, fromLen))
                       .text("reason", "address not allowed"));
            continue;
        }
        const std::string host = hostOf(from, fromLen);
        if (!peers.take(host, limits.maxPerAddress)) {
            record(Line("refused")
                       .text("from", nameOf(from, fromLen))
                       .text("reason", "limit of " + std::to_string(limits.maxPerAddress) +
                                           " connections from one address reached"));
            continue;
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        os::watchLink(fd.get(), os::linkWatchSeconds(limits.dropAfter));
        auto p = std::make_unique<Pair>();
        const double now = monotonic();
        p->link = robotside::Link(now);
        p->late = robotside::LateCommands(robotside::LateCommands::kWindow, limits.staleAfter);
        p->id = nextClient++;
        p->host = host;
        p->openBy = now + limits.openWithin;
        p->lines.start(now);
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
        if (!clientMessage(p, h, p.fromClient.data() + at, size))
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

bool GuardImpl::clientMessage(Pair& p, const Header& h, const uint8_t* aBytes, size_t aSize)
{
    if (h.type < kData || h.type > kNack) {
        rejectClient(p, "message of unknown type " + std::to_string(h.type));
        return false;
    }
    Screening screening = screenClientMessage(h, aBytes + kHeaderSize, options.unknownInterfaces);
    if (!screening.refused) {
        screening.why = closesUnopened(p, h, aBytes + kHeaderSize);
        screening.refused = !screening.why.empty();
    }
    if (screening.refused) {
        refuseMessage(p, h, screening.why);
        // A motion command that does not decode also ends the connection, as before: its
        // sender is broken or hostile, and its robots stop.
        if (robotside::motionOf(h, aBytes + kHeaderSize) == robotside::Motion::None)
            return true;
        rejectClient(p, screening.why);
        return false;
    }
    const double now = monotonic();
    const double lateness = p.late.arrived(h.timestamp, now);
    Line line("message", p.id);
    line.number("type", h.type).number("interf", h.interf).number("index", h.index);
    line.number("subtype", h.subtype);
    const uint8_t* body = aBytes + kHeaderSize;
    const robotside::Motion motion = robotside::motionOf(h, body);
    if (motion == robotside::Motion::None) {
        messageLine(p, line);
        p.toServer.push(std::vector<uint8_t>(aBytes, aBytes + aSize), now);
        return true;
    }
    // A motion command (every position2d command is one to the rules). The kinds whose
    // layout is known must decode, with speeds and poses that are numbers.
    std::vector<double> values;
    try {
        if (h.subtype == kPosition2dCmdVel) {
            const Velocity v = decodeVelocity(body, h.size);
            values = {v.px, v.py, v.pa};
            line.number("px", v.px).number("py", v.py).number("pa", v.pa);
            line.number("state", v.state);
        } else if (h.subtype == kCmdPos) {
            if (h.size != kCmdPosBodySize)
                throw DecodeError("position command: body of " + std::to_string(h.size) +
                                  " bytes, expected " + std::to_string(kCmdPosBodySize));
            for (size_t i = 0; i < 6; ++i)
                values.push_back(getF64(body + 8 * i));
        } else if (h.subtype == kCmdCar) {
            if (h.size != kCmdCarBodySize)
                throw DecodeError("car command: body of " + std::to_string(h.size) +
                                  " bytes, expected " + std::to_string(kCmdCarBodySize));
            values = {getF64(body), getF64(body + 8)};
        }
    } catch (const DecodeError& e) {
        messageLine(p, line);
        rejectClient(p, e.what());
        return false;
    }
    messageLine(p, line);
    for (double v : values) {
        if (!std::isfinite(v)) {
            rejectClient(p, "motion command with a value that is not finite");
            return false;
        }
    }
    const robotside::Device device{kPosition2dInterface, h.index};
    const DeviceAddress address{h.host, h.robot, h.interf, h.index};
    p.addresses[device] = address;
    const bool stale = motion == robotside::Motion::Moving && p.late.stale(lateness);
    // The last motion command a device took names its commander; a stale one is taken
    // as a zero velocity.
    commanders.commanded(device, p.id, motion == robotside::Motion::Moving && !stale);
    if (stale) {
        messageLine(p, Line("stale command", p.id)
                           .number("index", h.index)
                           .number("late", std::round(lateness * 1000) / 1000));
        p.toServer.push(robotside::zeroVelocity(address, h.timestamp), now);
    } else {
        p.toServer.push(std::vector<uint8_t>(aBytes, aBytes + aSize), now);
    }
    scheduleReading(p);
    return true;
}

void GuardImpl::readServer(Pair& p)
{
    uint8_t buf[kReadChunk];
    size_t total = 0;
    while (total < kMaxReadPerWakeup && !p.ending && p.toClient.pending() < kHighWater) {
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
    while (!p.ending && p.fromServer.size() - at >= kHeaderSize) {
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
        noteOpened(p, h, bytes + kHeaderSize);
        std::vector<uint8_t> message(bytes, bytes + size);
        if (h.type == kData && p.transform)
            p.transform->transform(h, message);
        p.toClient.push(std::move(message), now);
        at += size;
    }
    if (p.ending)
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
        const auto it = p.addresses.find(d);
        const DeviceAddress address =
            it != p.addresses.end() ? it->second : DeviceAddress{0, 0, d.interf, d.index};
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
        p.stage == Stage::Relaying)
        queueStops(p, commanders.stopSilent(p.id), "commander silent");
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
            if (!p.opened)
                wakeAt(p.openBy);
        } else {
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
    // Half-received messages count too: a peer that sends all but the last byte of large
    // messages on many connections holds memory as surely as one that does not read.
    size_t total = 0;
    for (const auto& p : pairs)
        total += p->toClient.pending() + p->toServer.pending() + p->fromClient.size();
    while (total > budget) {
        // No command or request of a working client is anywhere near this: the largest
        // half-received message goes first.
        Pair* partial = nullptr;
        for (auto& p : pairs)
            if (p->client && !p->ending && p->fromClient.size() > kPartialSuspect &&
                (!partial || p->fromClient.size() > partial->fromClient.size()))
                partial = p.get();
        if (partial) {
            const size_t held = partial->fromClient.size();
            total -= held;
            rejectClient(*partial, "over the memory budget of all clients: " +
                                       std::to_string(held) + " bytes of a message half received");
            continue;
        }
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
        if (!p.ending && p.stage != Stage::Relaying && now >= p.serverBy)
            serverFailed(p,
                         p.stage == Stage::Connecting
                             ? "cannot connect to " + serverName + " within " +
                                   robotside::secondsText(limits.serverWithin)
                             : "no banner within " + robotside::secondsText(limits.serverWithin));
        if (p.client && !p.ending && !p.opened && now >= p.openBy)
            rejectClient(p, "no device opened within " + robotside::secondsText(limits.openWithin));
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
        record(Line("disconnect", p.id).text("reason", p.reason));
        commanders.release(p.id);
        peers.release(p.host);
        pairs.erase(pairs.begin() + long(i));
    }
    clientCount = pairs.size();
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
    peers.clear();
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
