#include "guard/Guard.h"

#include "CameraJpeg.h"
#include "CollisionWatch.h"
#include "Intake.h"
#include "LineBudget.h"
#include "PeerCount.h"
#include "Screen.h"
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
#include "serving/EventLog.h"
#include "serving/Loop.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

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
// Behind Player + Stage, a press that reaches the server in a read of its own shortly after
// a stop (auto-repeat's release and press, split by the network) is often lost: the robot
// stands at the stop. A copy of the press a little later, in a write of its own, is taken.
constexpr double kAfterStop = 0.15;  // s: a press this soon after a stop is sent again
constexpr double kCopyAfter = 0.002; // s after the press
// The lines kept for events(); the oldest half is dropped beyond.
constexpr size_t kMaxEvents = 1u << 16;

std::string limitText(const char* aWhat, uint32_t aSize, uint32_t aLimit)
{
    return std::string(aWhat) + " size " + std::to_string(aSize) + " exceeds the limit of " +
           std::to_string(aLimit) + " bytes";
}

// A socket address's host alone, the key of the per-address count.
std::string hostOf(const sockaddr* aAddr, socklen_t aLen)
{
    char host[NI_MAXHOST] = "";
    if (::getnameinfo(aAddr, aLen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return "?";
    return host;
}

// A client holding more than this of a message not yet whole is the first to go when all
// connections together are over the budget.
constexpr size_t kPartialSuspect = 64 * 1024;

// Moves forward only. A connection that succeeds at once goes straight to Banner, and client
// messages are forwarded in Relaying alone.
enum class Stage
{
    Connecting, // the connection to the server is under way
    Banner,     // connected, its banner not yet all here
    Relaying,
};

} // namespace

std::string bindRefusal(const Options& aOptions)
{
    if (aOptions.allow.given())
        return {};
    sockaddr_storage addr{};
    const socklen_t len = os::socketAddressOf(aOptions.bindAddress, aOptions.port, addr,
                                              "cannot listen on " + aOptions.bindAddress);
    if (isLoopback(reinterpret_cast<const sockaddr*>(&addr), len))
        return {};
    return "will not listen on " +
           os::withPort(os::unbracketed(aOptions.bindAddress), aOptions.port) +
           " without --allow: anyone who reaches that address could drive the robot; give the "
           "networks of the operators (--allow CIDR[,CIDR...]), or --allow any on purpose";
}

// "[::1]:6665" gives "::1" and "6665". The outputs are written only on success, so a refused text
// leaves the defaults in place.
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
    // At most five digits, so no overflow: 99999 is converted and then refused. Port 0 is refused
    // because nothing can be reached there.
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
    // What it still waits for counts: the replies to the closing of what it shared.
    size_t ownPending() const override { return toServer.pending() + closesOwed; }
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
    // A body that straddles two blocks, gathered: the client's, the server's.
    std::vector<uint8_t> scratch, serverScratch;
    serving::Queue toClient, toServer;
    std::unique_ptr<ServerDataTransform> transform;
    // The rules: the freshness of the client's commands, the devices it opened, how it
    // addressed each device it commanded (the zero velocity's address) and the last
    // moving command each took from it.
    robotside::Freshness fresh;
    robotside::OpenDevices open;
    // Its devices whose driver is one of Options::stageDrivers (at most OpenDevices::kMax).
    std::vector<robotside::Device> stageDevices;
    bool behindStage(const robotside::Device& d) const
    {
        return std::find(stageDevices.begin(), stageDevices.end(), d) != stageDevices.end();
    }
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
    // The connection's transport figures, read at most once for each read of the client,
    // when a rule asks for them.
    robotside::TransportReading transport;
    // Leaving behind Player + Stage, which stops a device's robot and its data to every
    // client when any one client unsubscribes: the devices it shares with others are
    // closed first (closesOwed replies to wait for), then reopened on another client's
    // connection, whose replies to that are not passed on (swallowReplies).
    size_t closesOwed = 0;
    std::vector<robotside::Device> closing;
    size_t swallowReplies = 0;
    std::string host; // the client's address without its port (the per-address count)
    // Whether the server has granted it a device yet, and by when it must have one.
    bool hasOpened = false;
    double openBy = 0;
    LineBudget lines; // of its messages' log lines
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
        commanders.setSharedControl(options.limits.sharedControl);
        // A lease contested: its holder's link is read now.
        commanders.setSilenceHook(
            [this](robotside::ClientId c) {
                Pair* holder = pairOf(c);
                if (!holder || !holder->connected())
                    return 1e9;
                const double t = now();
                holder->link().observe(holder->fd(), t);
                return holder->link().silentFor(t);
            },
            options.limits.stopAfter);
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
        // A pair's ownPending() counts, beside its queue to the server, the replies it
        // waits for: one for each device it opened at most.
        lo.ownPendingBeyondQueues = robotside::OpenDevices::kMax;
        return lo;
    }

    // Finds the server's address, then listens (under the loop's mutex).
    void bindAndListen();
    double now() const { return loop.now(); }
    // aJournal false: a client message, which Options::onEvent does not get.
    void record(const Line& aLine, bool aJournal = true);

    std::unique_ptr<serving::Connection> accepted(int) override
    {
        auto p = std::make_unique<Pair>(*this);
        p->host = std::move(admittedHost);
        return p;
    }
    // --allow and --per-address, before a Pair exists: a refused peer is closed at once.
    bool admit(const sockaddr* aFrom, socklen_t aLength) override
    {
        const sockaddr_storage* from = reinterpret_cast<const sockaddr_storage*>(aFrom);
        if (!options.allow.allows(aFrom, aLength)) {
            record(Line("refused")
                       .text("from", os::nameOf(*from, aLength))
                       .text("reason", "address not allowed"));
            return false;
        }
        std::string host = hostOf(aFrom, aLength);
        if (!peers.take(host, options.limits.maxPerAddress)) {
            record(Line("refused")
                       .text("from", os::nameOf(*from, aLength))
                       .text("reason", "limit of " + std::to_string(options.limits.maxPerAddress) +
                                           " connections from one address reached"));
            return false;
        }
        admittedHost = std::move(host);
        return true;
    }
    // Half-received messages count against the budget of all connections together: a
    // peer that sends all but the last byte of large messages on many connections holds
    // memory as surely as one that does not read. No command or request of a working
    // client is anywhere near kPartialSuspect: the largest such holder goes first.
    void afterServe() override;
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
    // One whole message from the client; false once the client is rejected. aNext: the
    // message read with it right behind it, if any (its header, then its bytes).
    bool clientMessage(Pair& p, const Message& m, const Header* aNext, const uint8_t* aNextBytes);
    // A motion command (its body aBody, decoded once by the screen as aCommand, its motion
    // aMotion): the rules' verdict, what goes upstream in its place.
    bool motionCommand(Pair& p, const Message& m, const uint8_t* aBody, ClientBody& aCommand,
                       robotside::Motion aMotion, const robotside::Freshness::Verdict& aFresh,
                       const Header* aNext, const uint8_t* aNextBytes);
    // Whether the server's bytes are read now: not while the client's output is high.
    static bool readsServer(const Pair& p);
    // A DEV reply's driver: whether the device is one of Options::stageDrivers'.
    void noteDriver(Pair& p, const Header& h, const uint8_t* aBody);
    // The pair of client c (the loop keeps them in the order of their numbers); null.
    Pair* pairOf(int c) const;
    // The departing pair p closes upstream the devices other clients still have open.
    void unsubscribeShared(Pair& p);
    // Device d was closed upstream by a departing client: another client's connection
    // opens it again, and its commander's last moving command goes again.
    void restoreDevice(const robotside::Device& d, int aDeparted);
    // The server failed: the client's connection closes after what it was owed.
    void serverFailed(Pair& p, const std::string& aWhy);
    void rejectClient(Pair& p, const std::string& aWhy);
    // A line about one of p's messages: within its line budgets, else counted and left out;
    // to the journal too with aJournal.
    void messageLine(Pair& p, const Line& aLine, bool aJournal = true);
    // Refuses a message that did not pass the screen: a NACK for a request, one line.
    void refuseMessage(Pair& p, const Header& h, const std::string& aWhy);
    // Why a DEV request (decoded, null for another message) may not pass although it
    // decodes ("" when it may): a close of a device the client has not opened.
    static std::string closesUnopened(const Pair& p, const DeviceRequest* aRequest);
    // Queues a zero velocity upstream for each of aDevices, logged with aWhy.
    void queueStops(Pair& p, const std::vector<robotside::Device>& aDevices,
                    const std::string& aWhy);

    // With --collision-stop: the robots' range sensors and the commands judged by them
    // (CollisionWatch), its descriptors after the clients'.
    void startCollisionWatch();
    bool sendFromWatch(int aClient, uint32_t aIndex, std::vector<uint8_t> aMessage, bool aMoving);
    // The message h (a DEV request: aRequest, decoded) subscribes the watch to a robot.
    void watchDevice(const Header& h, const DeviceRequest* aRequest);
    void addPollFds(std::vector<pollfd>& fds, serving::Deadline& wake) override
    {
        watchFds = fds.size();
        if (watch)
            watch->pollSet(fds, [&wake](double t) { wake.at(t); });
    }
    void polled(const std::vector<pollfd>& fds) override
    {
        if (watch && fds.size() >= watchFds)
            watch->serve(fds.data() + watchFds, fds.size() - watchFds, now());
    }

    Options options;
    std::vector<std::string> events;
    std::string serverName; // "127.0.0.1:6665"
    sockaddr_storage serverAddr{};
    socklen_t serverAddrLen = 0;
    robotside::Commanders commanders;
    std::unique_ptr<CollisionWatch> watch;
    size_t watchFds = 0; // where the watch's descriptors start in the poll set
    PeerCount peers;
    std::string admittedHost; // from admit() to accepted()
    LineBudget allLines{LineBudget::kBurst * 10, LineBudget::kPerSecond * 10};
    // The blocks both sides of every pair read into.
    std::shared_ptr<BlockPool> blocks = std::make_shared<BlockPool>();
    size_t clientBuffered = 0; // bytes of the clients' read and not taken, of every pair
    serving::Loop loop;        // last: it goes first, with its connections
};

// --- Pair: the loop's hooks ------------------------------------------------------------

Pair::Pair(GuardImpl& aGuard)
    : g(aGuard), fromClient(kMaxClientBody, aGuard.blocks),
      fromServer(kMaxServerBody, aGuard.blocks)
{
    // What is queued for the server (by this pair or another's departure) brings the pair
    // into the loop's round.
    toServer.setOwner(this);
    fromClient.countIn(&aGuard.clientBuffered);
}

void Pair::opened(const std::string& aFrom)
{
    const Limits& limits = g.options.limits;
    fresh = robotside::Freshness(limits.staleAfter);
    serverBy = g.now() + limits.serverWithin;
    openBy = g.now() + limits.openWithin;
    lines.start(g.now());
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
    transport.renew(fd());
    ++reads;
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
        if (copyAt >= 0)
            wake.at(copyAt);
        if (!hasOpened)
            wake.at(openBy);
    } else if (closesOwed > 0) {
        events |= POLLIN; // the replies to its closing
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
    if (copyAt >= 0 && aNow >= copyAt) {
        copyAt = -1;
        if (!ending() && server)
            toServer.push(std::move(copy), aNow);
        copy.clear();
    }
    const double within = g.options.limits.serverWithin;
    if (!ending() && stage != Stage::Relaying && aNow >= serverBy)
        g.serverFailed(*this, stage == Stage::Connecting
                                  ? "cannot connect to " + g.serverName + " within " +
                                        robotside::secondsText(within)
                                  : "no banner within " + robotside::secondsText(within));
    if (!ending() && connected() && !hasOpened && aNow >= openBy)
        g.rejectClient(*this, "no device opened within " +
                                  robotside::secondsText(g.options.limits.openWithin));
}

size_t Pair::flushOwn(double aNow)
{
    if (closesOwed > 0 && !server)
        closesOwed = 0; // nobody left to answer
    if (server && stage == Stage::Relaying && toServer.pending() > 0) {
        const int error = toServer.writeTo(server.get(), aNow);
        if (error != 0) {
            toServer.clear();
            g.serverFailed(*this, "server failed: " + os::errorText(error));
        }
    }
    return toServer.pending() + closesOwed;
}

bool Pair::drives() const
{
    return g.commanders.drives(id());
}

void Pair::commanderSilent()
{
    if (server && stage == Stage::Relaying) {
        g.queueStops(*this, g.commanders.stopSilent(id()),
                     serving::toText(Reason::CommanderSilent));
        // What it wrote during the outage is judged as such when it comes.
        fresh.silentStop();
    }
}

void Pair::notReading(const std::string& aWhy)
{
    g.record(Line("rejected", id()).text("reason", "not reading: " + aWhy));
}

void Pair::leaving(Reason aReason, const std::string& aDetail)
{
    if (!heldZero.empty() && server && stage == Stage::Relaying)
        toServer.push(std::move(heldZero), g.now());
    heldZero.clear();
    copyAt = -1;
    // The client is gone: each device it still commands and left moving gets a zero.
    const std::vector<robotside::Device> moving = g.commanders.release(id());
    if (server && stage == Stage::Relaying) {
        g.queueStops(*this, moving, serving::toText(aReason, aDetail));
        g.unsubscribeShared(*this);
    }
    if (g.watch)
        g.watch->forget(id());
    fromClient.clear();
    fromServer.clear();
    banner.clear();
}

void Pair::closed(Reason aReason, const std::string& aDetail)
{
    g.record(Line("disconnect", id()).text("reason", serving::toText(aReason, aDetail)));
    g.commanders.release(id());
    g.peers.release(host);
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

void GuardImpl::messageLine(Pair& p, const Line& aLine, bool aJournal)
{
    const double t = now();
    // Each client's budget, and one of all clients together against floods over many
    // connections.
    if (!p.lines.take(t) || !allLines.take(t))
        return;
    if (const uint32_t skipped = allLines.skipped())
        record(Line("lines left out").number("lines", skipped));
    if (const uint32_t skipped = p.lines.skipped())
        record(Line("lines left out", p.id()).number("lines", skipped));
    record(aLine, aJournal);
}

void GuardImpl::refuseMessage(Pair& p, const Header& h, const std::string& aWhy)
{
    messageLine(p, Line("refused message", p.id())
                       .number("interf", h.interf)
                       .number("index", h.index)
                       .number("type", h.type)
                       .number("subtype", h.subtype)
                       .text("reason", aWhy));
    if (h.type == kRequest)
        p.toClient.push(nackFor(h), now());
}

std::string GuardImpl::closesUnopened(const Pair& p, const DeviceRequest* aRequest)
{
    if (!aRequest)
        return {};
    const DeviceRequest& r = *aRequest;
    if (r.access != kAccessClose || p.open.isOpen({r.interf, r.index}))
        return {};
    // Player would count the close against the device's subscriptions all the same, and
    // its driver stop for the clients that did open it.
    return "close of " + std::to_string(r.interf) + ":" + std::to_string(r.index) +
           ", a device this client has not opened";
}

void GuardImpl::afterServe()
{
    if (watch)
        watch->check(now());
    const size_t budget =
        options.limits.outputBudget > 0 ? options.limits.outputBudget : loop.options().outputBudget;
    // The loop counts both queues of every pair: within the budget, no walk over them.
    if (loop.queuedBytes() + clientBuffered <= budget)
        return;
    size_t total = 0;
    for (const auto& c : loop.connections()) {
        const Pair& p = static_cast<const Pair&>(*c);
        total += p.toClient.pending() + p.toServer.pending() + p.fromClient.buffered();
    }
    while (total > budget) {
        Pair* partial = nullptr;
        for (const auto& c : loop.connections()) {
            Pair& p = static_cast<Pair&>(*c);
            if (p.connected() && !p.ending() && p.fromClient.buffered() > kPartialSuspect &&
                (!partial || p.fromClient.buffered() > partial->fromClient.buffered()))
                partial = &p;
        }
        if (!partial)
            return; // what remains is output: the loop's budget sees to it
        const size_t held = partial->fromClient.buffered();
        total -= held;
        rejectClient(*partial, "over the memory budget of all clients: " + std::to_string(held) +
                                   " bytes of a message half received");
    }
}

void GuardImpl::bindAndListen()
{
    serverAddrLen = os::socketAddressOf(options.serverHost, options.serverPort, serverAddr,
                                        "cannot find the server " + options.serverHost);
    serverName = os::nameOf(serverAddr, serverAddrLen);
    if (const std::string why = bindRefusal(options); !why.empty())
        throw std::runtime_error(why);
    loop.listen();
    record(Line("listening").text("address", loop.address()).text("server", serverName));
    startCollisionWatch();
}

void GuardImpl::startCollisionWatch()
{
    if (!options.collision.on || watch)
        return;
    CollisionWatch::Hooks hooks;
    hooks.record = [this](const Line& aLine) { record(aLine); };
    hooks.send = [this](int aClient, uint32_t aIndex, std::vector<uint8_t> aMessage, bool aMoving) {
        return sendFromWatch(aClient, aIndex, std::move(aMessage), aMoving);
    };
    watch = std::make_unique<CollisionWatch>(options.collision, serverAddr, serverAddrLen,
                                             options.serverPort, std::move(hooks));
}

bool GuardImpl::sendFromWatch(int aClient, uint32_t aIndex, std::vector<uint8_t> aMessage,
                              bool aMoving)
{
    Pair* p = pairOf(aClient);
    if (!p || !p->server || p->stage != Stage::Relaying || p->ending())
        return false;
    p->toServer.push(std::move(aMessage), now());
    commanders.commanded({kPosition2dInterface, aIndex}, aClient, aMoving);
    return true;
}

void GuardImpl::watchDevice(const Header& h, const DeviceRequest* aRequest)
{
    // A robot is watched from the first message to its position2d: its subscription.
    if (h.interf == kPosition2dInterface)
        watch->want(h.index, now());
    else if (aRequest && aRequest->interf == kPosition2dInterface &&
             aRequest->access == kAccessOpen)
        watch->want(aRequest->index, now());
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
    // EINPROGRESS is the normal answer of a non-blocking socket; the pair stays in Connecting
    // until poll finds the socket writable.
    if (rc != 0 && errno != EINPROGRESS)
        return serverFailed(p, "cannot connect to " + serverName + ": " + os::errorText(errno));
    p.server = std::move(fd);
    if (rc == 0)
        p.stage = Stage::Banner;
}

void GuardImpl::serverConnected(Pair& p)
{
    // A writable socket says only that the attempt is over; SO_ERROR tells whether it succeeded.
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
        const Message m = p.fromClient.take();
        // The message right behind it, when it came with it.
        Header next;
        const uint8_t* nextBytes = p.fromClient.peek(&next);
        if (nextBytes && next.size > kMaxClientBody)
            nextBytes = nullptr;
        if (!clientMessage(p, m, nextBytes ? &next : nullptr, nextBytes))
            return;
    }
    if (p.ending())
        p.fromClient.clear();
}

bool GuardImpl::clientMessage(Pair& p, const Message& m, const Header* aNext,
                              const uint8_t* aNextBytes)
{
    const Header& h = m.header;
    if (h.type < kData || h.type > kNack) {
        rejectClient(p, "message of unknown type " + std::to_string(h.type));
        return false;
    }
    // The body where it lies (gathered only when it straddles two blocks), decoded once by
    // the screen: the rules, the checks, the relay and the log read what it decoded.
    const uint8_t* body = m.body(&p.scratch);
    Screening screening = screenClientMessage(h, body, options.unknownInterfaces);
    ClientBody& decoded = screening.body;
    const robotside::Motion motion = robotside::motionOf(h, decoded);
    const auto* device =
        h.interf == kPlayerInterface && h.type == kRequest && h.subtype == kPlayerReqDev
            ? std::get_if<DeviceRequest>(&decoded)
            : nullptr;
    if (!screening.refused) {
        screening.why = closesUnopened(p, device);
        screening.refused = !screening.why.empty();
    }
    if (screening.refused) {
        refuseMessage(p, h, screening.why);
        if (!p.heldZero.empty()) // a release held for the press behind it goes now
            p.toServer.push(std::move(p.heldZero), now());
        p.heldZero.clear();
        // A motion command that does not decode also ends the connection, as before: its
        // sender is broken or hostile, and its robots stop.
        if (motion == robotside::Motion::None)
            return true;
        rejectClient(p, screening.why);
        return false;
    }
    const double t = now();
    const robotside::Freshness::Verdict fresh = p.fresh.arrived(h.timestamp, t, p.transport);
    if (watch)
        watchDevice(h, device);
    if (motion != robotside::Motion::None)
        return motionCommand(p, m, body, decoded, motion, fresh, aNext, aNextBytes);
    Line line("message", p.id());
    line.number("type", h.type).number("interf", h.interf).number("index", h.index);
    line.number("subtype", h.subtype);
    messageLine(p, line, false);
    if (device) {
        p.open.clientRequest(*device);
        // Closing a device it commands: the lease frees, and a robot it left moving stops
        // before the close goes up.
        const robotside::Device d{device->interf, device->index};
        if (device->access == kAccessClose && commanders.closed(d, p.id()))
            queueStops(p, {d}, "device closed");
    }
    m.pushTo(p.toServer, t); // from where it was read
    return true;
}

bool GuardImpl::motionCommand(Pair& p, const Message& m, const uint8_t* aBody, ClientBody& aCommand,
                              robotside::Motion aMotion,
                              const robotside::Freshness::Verdict& aFresh, const Header* aNext,
                              const uint8_t* aNextBytes)
{
    const Header& h = m.header;
    const double t = now();
    // A copy of its own: the rules may cut it to the limits, hold it or send it again.
    std::vector<uint8_t> bytes = m.copy();
    uint8_t* body = bytes.data() + kHeaderSize;
    Line line("message", p.id());
    line.number("type", h.type).number("interf", h.interf).number("index", h.index);
    line.number("subtype", h.subtype);
    if (const auto* v = std::get_if<Velocity>(&aCommand))
        line.number("px", v->px).number("py", v->py).number("pa", v->pa).number("state", v->state);
    messageLine(p, line, false);
    // Every position2d command decodes, with numbers that are finite; then its speeds
    // are cut to the limits, and a command cut is written anew into its copy.
    const Limits& limits = options.limits;
    std::string why;
    switch (robotside::checkMotion(h, aCommand, {limits.maxSpeed, limits.maxTurn}, &why)) {
    case robotside::MotionCheck::Refused:
        rejectClient(p, why);
        return false;
    case robotside::MotionCheck::Clamped:
        robotside::encodeMotion(aCommand, body);
        break;
    case robotside::MotionCheck::Pass:
        break;
    }
    const robotside::Device device{kPosition2dInterface, h.index};
    const bool moving = aMotion == robotside::Motion::Moving;
    // A device the client has not opened takes no motion command from it, not even a
    // stop: a peer has to open a device to act on it.
    auto sendHeld = [&] {
        if (!p.heldZero.empty())
            p.toServer.push(std::move(p.heldZero), t);
        p.heldZero.clear();
    };
    if (!p.open.isOpen(device)) {
        if (p.open.firstRefusal(device))
            record(Line("not opened", p.id()).number("index", h.index));
        sendHeld();
        return true;
    }
    const bool stale = moving && aFresh.stale;
    if (commanders.take(device, p.id(), moving && !stale) ==
        robotside::Commanders::Take::NotCommander) {
        if (commanders.firstRefusal(device, p.id()))
            record(Line("not the commander", p.id())
                       .number("index", h.index)
                       .number("commander", uint32_t(commanders.commander(device))));
        sendHeld();
        return true;
    }
    Pair::Commanded& mine = p.commanded[device];
    mine.address = DeviceAddress{h.host, h.robot, h.interf, h.index};
    if (stale) {
        messageLine(p, Line("stale command", p.id())
                           .number("index", h.index)
                           .number("late", std::round(aFresh.lateness * 1000) / 1000));
        sendHeld();
        p.toServer.push(robotside::zeroVelocity(mine.address, h.timestamp), t);
        if (watch)
            watch->stopped(h.index);
        return true;
    }
    // The collision stop judges what the other rules let through: a slower velocity, or
    // a zero in its place.
    if (watch && moving && !watch->judge(p.id(), h, aCommand, bytes, t)) {
        commanders.commanded(device, p.id(), false);
        watch->stopped(h.index);
        sendHeld();
        p.toServer.push(std::move(bytes), t);
        return true;
    }
    if (watch && !moving)
        watch->stopped(h.index);
    if (p.copyAt >= 0 && p.copyFor == device)
        p.copyAt = -1; // a newer command for the device
    if (moving) {
        // The press behind a held release drives: the release is not sent.
        const bool zeroWithIt = !p.heldZero.empty();
        p.heldZero.clear();
        // The same move again right after its release, the release sent before.
        const bool again =
            h.subtype == kPosition2dCmdVel && !mine.lastMove.empty() &&
            std::equal(mine.lastMove.begin(), mine.lastMove.end(), aBody, aBody + h.size);
        if (!zeroWithIt && again && p.behindStage(device) && mine.stoppedAt >= 0 &&
            mine.stoppedIn != p.reads && t - mine.stoppedAt < kAfterStop) {
            p.copy = bytes;
            p.copyFor = device;
            p.copyAt = t + kCopyAfter;
        }
        mine.stoppedAt = -1;
        if (h.subtype == kPosition2dCmdVel)
            mine.lastMove.assign(aBody, aBody + h.size);
        else
            mine.lastMove.clear();
    } else if (aNext && p.behindStage(device) &&
               robotside::sameMove(h, *aNext, aNextBytes + kHeaderSize, mine.lastMove)) {
        // A release with the same press right behind it (an auto-repeat): held until the
        // press is judged; every other stop goes at once.
        sendHeld();
        p.heldZero = std::move(bytes);
        return true;
    }
    sendHeld();
    if (!moving) {
        mine.stoppedAt = t;
        mine.stoppedIn = p.reads;
    }
    p.toServer.push(std::move(bytes), t);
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
    while (total < kMaxReadPerWakeup && (!p.ending() || p.closesOwed > 0) && readsServer(p)) {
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
    const bool closing = p.ending() && p.closesOwed > 0;
    while (!p.ending() || closing) {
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
        const bool devReply = h.interf == kPlayerInterface && h.subtype == kPlayerReqDev &&
                              (h.type == kAck || h.type == kNack);
        if (p.ending()) {
            // A departed client's connection, closing what it shared.
            if (devReply && p.closesOwed > 0) {
                --p.closesOwed;
                if (!p.closing.empty()) {
                    const robotside::Device d = p.closing.front();
                    p.closing.erase(p.closing.begin());
                    restoreDevice(d, p.id());
                }
            }
            continue;
        }
        if (devReply && p.swallowReplies > 0) {
            --p.swallowReplies; // the reply to the guard's own reopening
            continue;
        }
        if (devReply) {
            const uint8_t* body = m.body(&p.serverScratch);
            p.open.serverReply(h, body);
            if (h.type == kAck && !p.hasOpened) {
                try {
                    p.hasOpened = decodeDeviceRequest(body, h.size).access == kAccessOpen;
                } catch (const DecodeError&) {
                }
            }
            noteDriver(p, h, body);
            // The client closed a device others still have open: theirs again.
            if (h.type == kAck) {
                try {
                    const DeviceRequest r = decodeDeviceRequest(body, h.size);
                    if (r.access == kAccessClose && !options.limits.sharedControl &&
                        p.behindStage({r.interf, r.index}))
                        restoreDevice({r.interf, r.index}, p.id());
                } catch (const DecodeError&) {
                }
            }
        }
        std::optional<Replacement> r;
        if (h.type == kData && p.transform && p.transform->wants(h)) {
            std::vector<uint8_t> scratch;
            r = p.transform->transform(h, m.body(&scratch));
        }
        if (r && r->body) {
            // A header of its own, and the body that may be shared with other clients.
            r->header.size = uint32_t(r->body->size());
            std::vector<uint8_t> head(kHeaderSize);
            encodeHeader(head.data(), r->header);
            p.toClient.push(std::move(head), t);
            p.toClient.push(std::move(r->body), t);
        } else {
            m.pushTo(p.toClient, t); // from where it was read
        }
    }
    if (p.ending() && !closing)
        p.fromServer.clear();
}

void GuardImpl::serverFailed(Pair& p, const std::string& aWhy)
{
    if (!p.server && p.ending())
        return;
    record(Line("server failed", p.id()).text("reason", aWhy));
    p.server.reset();
    p.toServer.clear();
    p.closesOwed = 0;
    // Nothing can stop its robots any more through this connection.
    commanders.release(p.id());
    if (watch)
        watch->forget(p.id());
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
        const auto it = p.commanded.find(d);
        const DeviceAddress address =
            it != p.commanded.end() ? it->second.address : DeviceAddress{0, 0, d.interf, d.index};
        p.toServer.push(robotside::zeroVelocity(address, wallClock()), now());
        if (watch)
            watch->stopped(d.index);
        record(Line("robot stopped", p.id()).number("index", d.index).text("reason", aWhy));
    }
}

void GuardImpl::noteDriver(Pair& p, const Header& h, const uint8_t* aBody)
{
    if (h.type != kAck)
        return;
    try {
        const DeviceRequest r = decodeDeviceRequest(aBody, h.size);
        const robotside::Device d{r.interf, r.index};
        const auto& drivers = options.stageDrivers;
        if (r.access == kAccessOpen && !p.behindStage(d) &&
            p.stageDevices.size() < robotside::OpenDevices::kMax &&
            std::find(drivers.begin(), drivers.end(), r.driverName) != drivers.end())
            p.stageDevices.push_back(d);
    } catch (const DecodeError&) {
    }
}

Pair* GuardImpl::pairOf(int c) const
{
    const auto& all = loop.connections();
    const auto it = std::lower_bound(
        all.begin(), all.end(), c,
        [](const std::unique_ptr<serving::Connection>& x, int n) { return x->id() < n; });
    if (it == all.end() || (*it)->id() != c)
        return nullptr;
    return static_cast<Pair*>(it->get());
}

void GuardImpl::unsubscribeShared(Pair& p)
{
    if (!p.server || p.stage != Stage::Relaying || options.limits.sharedControl)
        return;
    for (const robotside::Device& d : p.open.devices()) {
        if (!p.behindStage(d))
            continue;
        bool shared = false;
        for (const auto& c : loop.connections()) {
            const Pair& other = static_cast<const Pair&>(*c);
            shared = shared || (&other != &p && !other.ending() && other.connected() &&
                                other.stage == Stage::Relaying && other.open.isOpen(d));
        }
        if (!shared)
            continue;
        p.toServer.push(
            deviceRequestMessage({0, options.serverPort, d.interf, d.index}, kAccessClose), now());
        p.closing.push_back(d);
        ++p.closesOwed;
    }
}

void GuardImpl::restoreDevice(const robotside::Device& d, int aDeparted)
{
    // The commander's connection if it has it open, else another's with no request of
    // its own unanswered (the reply to ours is then the next one).
    auto fits = [&](const Pair& q) {
        return q.id() != aDeparted && !q.ending() && q.connected() && q.server &&
               q.stage == Stage::Relaying && q.open.isOpen(d) && q.open.unanswered() == 0;
    };
    Pair* q = pairOf(commanders.commander(d));
    if (q && !fits(*q))
        q = nullptr;
    for (const auto& c : loop.connections()) {
        if (q)
            break;
        Pair& other = static_cast<Pair&>(*c);
        if (fits(other))
            q = &other;
    }
    if (!q)
        return;
    const auto mine = q->commanded.find(d);
    const DeviceAddress address = mine != q->commanded.end()
                                      ? mine->second.address
                                      : DeviceAddress{0, options.serverPort, d.interf, d.index};
    const double t = now();
    q->toServer.push(
        deviceRequestMessage({address.host, address.robot, d.interf, d.index}, kAccessOpen), t);
    ++q->swallowReplies;
    const bool drives = commanders.commander(d) == q->id() && commanders.moving(d) &&
                        mine != q->commanded.end() && !mine->second.lastMove.empty();
    if (drives)
        q->toServer.push(message(makeHeader(address, kCommand, kPosition2dCmdVel, wallClock()),
                                 mine->second.lastMove),
                         t);
    record(Line("device reopened", q->id())
               .number("interf", d.interf)
               .number("index", d.index)
               .text("reason", drives ? "another client left: its last command again"
                                      : "another client left"));
}

// --- Guard -------------------------------------------------------------------------

Guard::Guard(Options options) : d(std::make_unique<GuardImpl>(std::move(options))) {}

// The loop must have ended before d goes, since it uses it, and destroying a thread that was not
// joined would end the program.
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
