#include "guard/Guard.h"

#include "CameraJpeg.h"
#include "Intake.h"
#include "os/ErrorText.h"
#include "os/Fd.h"
#include "os/LinkWatch.h"
#include "os/SocketAddress.h"
#include "robotside/Commanders.h"
#include "robotside/LateCommands.h"
#include "robotside/Link.h"
#include "robotside/Motion.h"
#include "robotside/Words.h"
#include "serving/EventLog.h"
#include "serving/Loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace guard {

using namespace protocol;
using serving::Line;
using serving::Reason;

namespace {

constexpr size_t kMaxReadPerWakeup = 1024 * 1024; // fairness between connections
// A side is not read while more than this waits to go out to the other: a slow reader
// slows its sender down instead of piling up output here.
constexpr size_t kHighWater = 4u << 20;
// A connection that is closing gets this long to write what it still owes.
constexpr double kFlushWithin = 2.0;
// The lines kept for events(); the oldest half is dropped beyond.
constexpr size_t kMaxEvents = 1u << 16;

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

class GuardImpl;

namespace {

// One client (the loop's connection) and its own connection to the server.
class Pair : public serving::Connection
{
public:
    explicit Pair(GuardImpl& aGuard);

    serving::Queue& output() override { return toClient; }
    void opened(const std::string& aFrom) override;
    Room room() override;
    void filled(size_t aSize) override;
    bool wantsInput() const override;
    void addPollFds(std::vector<pollfd>& fds, serving::Deadline& wake) override;
    void polled(const pollfd* fds) override;
    void check(double aNow) override;
    size_t flushOwn(double aNow) override;
    size_t ownPending() const override { return toServer.pending(); }
    bool drives() const override;
    void commanderSilent() override;
    void notReading(const std::string& aWhy) override;
    void leaving(Reason aReason, const std::string& aDetail) override;
    void closed(Reason aReason, const std::string& aDetail) override;

    GuardImpl& g;
    os::Fd server;
    Stage stage = Stage::Connecting;
    double serverBy = 0;         // connected and greeted by then, or the client's connection closes
    std::vector<uint8_t> banner; // the server's, while it comes
    // Read where they leave from: the client's bytes, and the server's after its banner.
    Intake fromClient, fromServer;
    std::vector<uint8_t> scratch; // a body that straddles two blocks, gathered
    serving::Queue toClient, toServer;
    std::unique_ptr<ServerDataTransform> transform;
    // The rules: the client's late commands, and how it addressed each device it
    // commanded (the zero velocity's address).
    robotside::LateCommands late;
    std::map<robotside::Device, DeviceAddress> addresses;
};

} // namespace

// The guard's part of the serving loop: at accept a Pair and its connection to the
// server; the per-message code of both directions.
class GuardImpl : public serving::Program
{
public:
    explicit GuardImpl(Options aOptions)
        : options(std::move(aOptions)), loop(loopOptions(options), *this)
    {
        if (!options.makeTransform)
            options.makeTransform = cameraJpegTransforms(options.cameraJpeg);
    }

    static serving::Options loopOptions(const Options& o)
    {
        serving::Options lo;
        lo.bindAddress = o.bindAddress;
        lo.port = o.port;
        lo.logPath = o.logPath;
        lo.limits = o.limits;
        lo.outputBudget = (64u << 20) + 8 * kMaxFrameBytes;
        lo.flushWithin = kFlushWithin;
        lo.stopReason = Reason::GuardStopped;
        lo.heartbeat = o.heartbeat;
        lo.name = "guard";
        return lo;
    }

    // Finds the server's address, then listens (under the loop's mutex).
    void bindAndListen();
    double now() const { return loop.now(); }
    // aJournal false: a client message, which Options::onEvent does not get.
    void record(const Line& aLine, bool aJournal = true);

    std::unique_ptr<serving::Connection> accepted(int) override
    {
        return std::make_unique<Pair>(*this);
    }
    void refused(int aLimit) override
    {
        record(Line("refused").text("reason",
                                    serving::toText(Reason::ClientLimit, std::to_string(aLimit))));
    }

    void connectServer(Pair& p);
    void serverConnected(Pair& p);
    void readBanner(Pair& p);
    void readServer(Pair& p);
    // Handles the complete messages at the front of the client's bytes.
    void clientMessages(Pair& p);
    void serverMessages(Pair& p);
    // One whole message from the client; false once the client is rejected.
    bool clientMessage(Pair& p, const Message& m);
    // Whether the server's bytes are read now: not while the client's output is high.
    static bool readsServer(const Pair& p);
    // The server failed: the client's connection closes after what it was owed.
    void serverFailed(Pair& p, const std::string& aWhy);
    void rejectClient(Pair& p, const std::string& aWhy);
    // Queues a zero velocity upstream for each of aDevices, logged with aWhy.
    void queueStops(Pair& p, const std::vector<robotside::Device>& aDevices,
                    const std::string& aWhy);

    Options options;
    std::vector<std::string> events;
    std::string serverName; // "127.0.0.1:6665"
    sockaddr_storage serverAddr{};
    socklen_t serverAddrLen = 0;
    robotside::Commanders commanders;
    // The blocks both sides of every pair read into.
    std::shared_ptr<BlockPool> blocks = std::make_shared<BlockPool>();
    serving::Loop loop; // last: it goes first, with its connections
};

// --- Pair: the loop's hooks ------------------------------------------------------------

Pair::Pair(GuardImpl& aGuard)
    : g(aGuard), fromClient(kMaxClientBody, aGuard.blocks),
      fromServer(kMaxServerBody, aGuard.blocks)
{
}

void Pair::opened(const std::string& aFrom)
{
    const Limits& limits = g.options.limits;
    late = robotside::LateCommands(robotside::LateCommands::kWindow, limits.staleAfter);
    serverBy = g.now() + limits.serverWithin;
    if (g.options.makeTransform)
        transform =
            g.options.makeTransform({fd(), [this](const char* aEvent, const std::string& aWhy) {
                                         g.record(Line(aEvent, id()).text("reason", aWhy));
                                     }});
    g.record(Line("connect", id()).text("from", aFrom));
    g.connectServer(*this);
}

serving::Connection::Room Pair::room()
{
    const auto [data, size] = fromClient.room();
    return {data, size};
}

void Pair::filled(size_t aSize)
{
    fromClient.filled(aSize);
    g.clientMessages(*this);
}

bool Pair::wantsInput() const
{
    // Waiting for the banner, a client's first whole message holds its input there.
    return toServer.pending() < kHighWater && fromClient.canRead();
}

void Pair::addPollFds(std::vector<pollfd>& fds, serving::Deadline& wake)
{
    short events = 0;
    if (!ending()) {
        if (stage == Stage::Connecting)
            events |= POLLOUT;
        else if (GuardImpl::readsServer(*this))
            events |= POLLIN;
        if (stage != Stage::Relaying)
            wake.at(serverBy);
    }
    if (toServer.pending() > 0 && stage == Stage::Relaying)
        events |= POLLOUT;
    fds.push_back({server ? server.get() : -1, events, 0});
}

void Pair::polled(const pollfd* fds)
{
    const short sev = fds[0].revents;
    if (!server || !sev)
        return;
    if (stage == Stage::Connecting)
        g.serverConnected(*this);
    if (server && stage == Stage::Banner && (sev & (POLLIN | POLLHUP | POLLERR)))
        g.readBanner(*this);
    else if (server && stage == Stage::Relaying && (sev & (POLLIN | POLLHUP | POLLERR)))
        g.readServer(*this);
}

void Pair::check(double aNow)
{
    const double within = g.options.limits.serverWithin;
    if (!ending() && stage != Stage::Relaying && aNow >= serverBy)
        g.serverFailed(*this, stage == Stage::Connecting
                                  ? "cannot connect to " + g.serverName + " within " +
                                        robotside::secondsText(within)
                                  : "no banner within " + robotside::secondsText(within));
}

size_t Pair::flushOwn(double aNow)
{
    if (server && stage == Stage::Relaying && toServer.pending() > 0) {
        const int error = toServer.writeTo(server.get(), aNow);
        if (error != 0) {
            toServer.clear();
            g.serverFailed(*this, "server failed: " + os::errorText(error));
        }
    }
    return toServer.pending();
}

bool Pair::drives() const
{
    return g.commanders.drives(id());
}

void Pair::commanderSilent()
{
    if (server && stage == Stage::Relaying)
        g.queueStops(*this, g.commanders.stopSilent(id()),
                     serving::toText(Reason::CommanderSilent));
}

void Pair::notReading(const std::string& aWhy)
{
    g.record(Line("rejected", id()).text("reason", "not reading: " + aWhy));
}

void Pair::leaving(Reason aReason, const std::string& aDetail)
{
    // The client is gone: each device it still commands and left moving gets a zero.
    const std::vector<robotside::Device> moving = g.commanders.release(id());
    if (server && stage == Stage::Relaying)
        g.queueStops(*this, moving, serving::toText(aReason, aDetail));
    fromClient.clear();
    fromServer.clear();
    banner.clear();
}

void Pair::closed(Reason aReason, const std::string& aDetail)
{
    g.record(Line("disconnect", id()).text("reason", serving::toText(aReason, aDetail)));
    g.commanders.release(id());
}

// --- GuardImpl -------------------------------------------------------------------------

void GuardImpl::record(const Line& aLine, bool aJournal)
{
    const bool journal = aJournal && options.onEvent;
    if (!options.keepEvents && !journal) {
        loop.log().write(aLine);
        return;
    }
    std::string json = aLine.json();
    loop.log().write(json);
    if (journal)
        options.onEvent(json);
    if (!options.keepEvents)
        return;
    if (events.size() >= kMaxEvents)
        events.erase(events.begin(), events.begin() + long(kMaxEvents / 2));
    events.push_back(std::move(json));
    loop.changed().notify_all();
}

void GuardImpl::bindAndListen()
{
    serverAddrLen = os::socketAddressOf(options.serverHost, options.serverPort, serverAddr,
                                        "cannot find the server " + options.serverHost);
    serverName = os::nameOf(serverAddr, serverAddrLen);
    loop.listen();
    record(Line("listening").text("address", loop.address()).text("server", serverName));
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
    const size_t want = kBannerSize - p.banner.size();
    const ssize_t n = ::recv(p.server.get(), buf, want, 0);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            serverFailed(p, "server failed before its banner: " + os::errorText(errno));
        return;
    }
    if (n == 0)
        return serverFailed(p, "server closed before its banner");
    p.banner.insert(p.banner.end(), buf, buf + n);
    if (p.banner.size() < kBannerSize)
        return;
    if (!isPlayerBanner(p.banner.data(), p.banner.size()))
        return serverFailed(p, "not a Player server: no Player banner");
    p.toClient.push(std::move(p.banner), now());
    p.banner = {};
    p.stage = Stage::Relaying;
    // What the client sent before the banner came goes on now.
    clientMessages(p);
}

void GuardImpl::clientMessages(Pair& p)
{
    while (!p.ending()) {
        Header h;
        try {
            if (!p.fromClient.header(&h))
                break;
        } catch (const DecodeError& e) {
            return rejectClient(p, e.what());
        }
        if (h.size > kMaxClientBody)
            return rejectClient(p, limitText("message", h.size, kMaxClientBody));
        if (!p.fromClient.complete())
            break; // the rest of the body is still on its way
        if (p.stage != Stage::Relaying)
            break; // held until the server has greeted; the client is not read further
        if (!clientMessage(p, p.fromClient.take()))
            return;
    }
    if (p.ending())
        p.fromClient.clear();
}

bool GuardImpl::clientMessage(Pair& p, const Message& m)
{
    const Header& h = m.header;
    if (h.type < kData || h.type > kNack) {
        rejectClient(p, "message of unknown type " + std::to_string(h.type));
        return false;
    }
    const double t = now();
    const double lateness = p.late.arrived(h.timestamp, t);
    Line line("message", p.id());
    line.number("type", h.type).number("interf", h.interf).number("index", h.index);
    line.number("subtype", h.subtype);
    // The body where it lies, decoded once: the rules, the checks and the log read that.
    const uint8_t* body = m.body(&p.scratch);
    const robotside::MotionCommand command = robotside::decodeMotion(h, body);
    const robotside::Motion motion = command.motion;
    if (motion == robotside::Motion::None) {
        record(line, false);
        m.pushTo(p.toServer, t);
        return true;
    }
    // A motion command (every position2d command is one to the rules). The kinds whose
    // layout is known must decode, with speeds and poses that are numbers.
    if (command.kind == robotside::MotionCommand::Kind::Velocity && command.error.empty()) {
        const Velocity& v = command.velocity;
        line.number("px", v.px).number("py", v.py).number("pa", v.pa);
        line.number("state", v.state);
    }
    record(line, false);
    if (!command.error.empty()) {
        rejectClient(p, command.error);
        return false;
    }
    if (!command.finite()) {
        rejectClient(p, "motion command with a value that is not finite");
        return false;
    }
    const robotside::Device device{kPosition2dInterface, h.index};
    const DeviceAddress address{h.host, h.robot, h.interf, h.index};
    p.addresses[device] = address;
    const bool stale = motion == robotside::Motion::Moving && p.late.stale(lateness);
    // The last motion command a device took names its commander; a stale one is taken
    // as a zero velocity.
    commanders.commanded(device, p.id(), motion == robotside::Motion::Moving && !stale);
    if (stale) {
        record(Line("stale command", p.id())
                   .number("index", h.index)
                   .number("late", std::round(lateness * 1000) / 1000));
        p.toServer.push(robotside::zeroVelocity(address, h.timestamp), t);
    } else {
        m.pushTo(p.toServer, t);
    }
    return true;
}

bool GuardImpl::readsServer(const Pair& p)
{
    return p.toClient.pending() < kHighWater && p.fromServer.held() < kHighWater &&
           p.fromServer.canRead();
}

void GuardImpl::readServer(Pair& p)
{
    size_t total = 0;
    while (total < kMaxReadPerWakeup && !p.ending() && readsServer(p)) {
        const auto [into, room] = p.fromServer.room();
        const ssize_t n = ::recv(p.server.get(), into, room, 0);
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
        p.fromServer.filled(size_t(n));
        serverMessages(p);
        if (size_t(n) < room)
            return; // all there was: poll says when more comes
    }
}

void GuardImpl::serverMessages(Pair& p)
{
    const double t = now();
    while (!p.ending()) {
        Header h;
        try {
            if (!p.fromServer.header(&h))
                break;
        } catch (const DecodeError& e) {
            return serverFailed(p, std::string("server sent a bad message: ") + e.what());
        }
        if (h.type < kData || h.type > kNack)
            return serverFailed(p,
                                "server sent a message of unknown type " + std::to_string(h.type));
        if (h.size > kMaxServerBody)
            return serverFailed(p, "server sent a " + limitText("message", h.size, kMaxServerBody));
        if (!p.fromServer.complete())
            break;
        const Message m = p.fromServer.take();
        if (h.type == kData && p.transform && p.transform->wants(h)) {
            std::vector<uint8_t> message = m.copy();
            p.transform->transform(h, message);
            p.toClient.push(std::move(message), t);
        } else {
            m.pushTo(p.toClient, t); // from where it was read
        }
    }
    if (p.ending())
        p.fromServer.clear();
}

void GuardImpl::serverFailed(Pair& p, const std::string& aWhy)
{
    if (!p.server && p.ending())
        return;
    record(Line("server failed", p.id()).text("reason", aWhy));
    p.server.reset();
    p.toServer.clear();
    // Nothing can stop its robots any more through this connection.
    commanders.release(p.id());
    p.end(Reason::ServerFailed);
}

void GuardImpl::rejectClient(Pair& p, const std::string& aWhy)
{
    record(Line("rejected", p.id()).text("reason", aWhy));
    p.drop(Reason::Rejected);
}

void GuardImpl::queueStops(Pair& p, const std::vector<robotside::Device>& aDevices,
                           const std::string& aWhy)
{
    for (const robotside::Device& d : aDevices) {
        const auto it = p.addresses.find(d);
        const DeviceAddress address =
            it != p.addresses.end() ? it->second : DeviceAddress{0, 0, d.interf, d.index};
        p.toServer.push(robotside::zeroVelocity(address, wallClock()), now());
        record(Line("robot stopped", p.id()).number("index", d.index).text("reason", aWhy));
    }
}

// --- Guard -------------------------------------------------------------------------

Guard::Guard(Options options) : d(std::make_unique<GuardImpl>(std::move(options))) {}

Guard::~Guard()
{
    stop();
}

void Guard::start()
{
    if (!d->loop.listening()) {
        std::lock_guard<std::mutex> lock(d->loop.mutex());
        d->bindAndListen();
    }
    d->loop.start();
}

void Guard::run()
{
    if (!d->loop.listening()) {
        std::lock_guard<std::mutex> lock(d->loop.mutex());
        d->bindAndListen();
    }
    d->loop.run();
}

void Guard::requestStop() noexcept
{
    d->loop.requestStop();
}

void Guard::requestReopenLog() noexcept
{
    d->loop.requestReopenLog();
}

void Guard::stop()
{
    d->loop.stop();
}

uint16_t Guard::port() const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return d->loop.port();
}

std::string Guard::address() const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return d->loop.address();
}

std::vector<std::string> Guard::events() const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return d->events;
}

bool Guard::waitForEvent(const std::vector<std::string>& aParts,
                         std::chrono::milliseconds aTimeout) const
{
    std::unique_lock<std::mutex> lock(d->loop.mutex());
    return d->loop.changed().wait_for(lock, aTimeout, [&] {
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
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return int(d->loop.clientCount());
}

std::chrono::nanoseconds Guard::loopCpuTime() const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return d->loop.cpuTime();
}

} // namespace guard
