#include "simulator/Server.h"

#include "ControlFile.h"
#include "EventLog.h"
#include "os/ErrorText.h"
#include "os/Fd.h"
#include "os/LinkWatch.h"
#include "os/SocketAddress.h"
#include "robotside/Link.h"
#include "robotside/Words.h"
#include "simulator/Session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h> // struct tcp_info with tcpi_snd_wnd
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <time.h>

namespace sim {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxReadPerWakeup = 1024 * 1024; // fairness between clients
constexpr int kMaxIovecs = 64;
constexpr double kAcceptPause = 0.1; // s
// The record kept for received() stops growing here; the oldest half is dropped.
constexpr size_t kMaxRecord = 1u << 20;

struct Client
{
    os::Fd fd;
    std::unique_ptr<Session> session;
    bool peerClosed = false;    // end of stream seen; what it is owed is still written
    Reason gone = Reason::None; // why the connection failed; None while it works
    double firstMessageBy = 0;  // server clock: closed unless a complete message came by then
    // Its signs of life, read while it commands a moving robot.
    robotside::Link link;
};

// The recorded reason for a socket error.
Reason failureReason(int error)
{
    switch (error) {
    case ETIMEDOUT: // keepalive or unacknowledged data: the peer stopped answering
    case EHOSTUNREACH:
    case ENETUNREACH:
        return Reason::ClientSilent;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
        return Reason::ClientReset;
    default:
        return Reason::ConnectionError;
    }
}

// True when the peer's last advertised receive window was zero: it stopped reading.
bool peerWindowClosed(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
           len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd &&
           info.tcpi_snd_wnd == 0;
}

// Seconds since the kernel last heard anything from the peer: a segment with data, or
// an ACK (of data, or of a keepalive probe, or on a re-sent copy). 0 when the kernel
// cannot say. Whether output is being drained, not a sign of life for the robot's rules.
double heardWithin(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv)
        return 0;
    return std::min(info.tcpi_last_data_recv, info.tcpi_last_ack_recv) / 1000.0;
}

// A socket error ends the connection. The kernel also gives up (ETIMEDOUT) on a peer
// that acknowledges but keeps its receive window closed: that one is not reading.
void fail(Client& c, int error, double linkTimeout)
{
    if (error == ETIMEDOUT && peerWindowClosed(c.fd.get()))
        c.session->refuseOutput("receive window closed for " + robotside::secondsText(linkTimeout) +
                                " (" + std::to_string(c.session->pending()) + " bytes waiting)");
    else
        c.gone = failureReason(error);
    c.fd.reset();
}

// Why a client that is still connected is let go.
Reason dropReason(const Client& c)
{
    if (c.gone != Reason::None)
        return c.gone;
    if (c.session->closing() && c.session->notReading())
        return Reason::NotReading;
    if (c.session->closing())
        return c.session->rejectReason().empty() ? Reason::CloseAfterFault : Reason::Rejected;
    return Reason::ClientClosed;
}

} // namespace

class ServerImpl
{
public:
    explicit ServerImpl(const Options& options) : sim(options)
    {
        // A lease contested: its holder's link is read now.
        sim.commanders().setSilenceHook(
            [this](robotside::ClientId id) {
                // The clients are kept in the order of their numbers.
                const auto it = std::lower_bound(
                    clients.begin(), clients.end(), id,
                    [](const Client& c, robotside::ClientId n) { return c.session->id() < n; });
                if (it == clients.end() || it->session->id() != id || !it->fd)
                    return 1e9;
                const double now = sim.now();
                it->link.observe(it->fd.get(), now);
                return it->link.silentFor(now);
            },
            options.limits.commanderSilentAfter);
    }

    void bindAndListen();
    void loop();
    void wake();
    void record(const Received& r);

    // Everything below is guarded by mutex, except the descriptors the loop owns.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Simulation sim;
    std::vector<Received> records;
    EventLog log;
    int nextClient = 1;
    size_t clientCount = 0;
    bool closeAllPending = false;
    bool running = false;
    bool haveLoopClock = false;
    clockid_t loopClock{};

    os::Fd listener;
    std::string listening; // "127.0.0.1:6665", "[::1]:6665"
    os::Fd wakeRead, wakeWrite;
    std::vector<Client> clients;
    std::atomic<bool> stopRequested{false};
    std::thread thread;
    uint64_t lastPushStep = 0; // the world's step of the last PUSH publication
    double acceptPausedUntil = 0;

    std::unique_ptr<ControlFile> control; // with --control

    // The operator's actions, under the lock; each is recorded.
    bool placeRobot(int robot, double x, double y, double yaw, const std::string& by,
                    std::string* blocked = nullptr);
    bool placeObstacle(int obstacle, double x, double y, const std::string& by,
                       std::string* blocked = nullptr);
    void reset(const std::string& by);
    bool setPaused(bool paused, const std::string& by);
    void openControl(const std::string& path);
    // Appends the control file to the poll set (after the clients), if it is open.
    void pollControl(std::vector<pollfd>& fds)
    {
        if (control)
            control->addTo(fds);
    }
    void readControl(const std::vector<pollfd>& fds)
    {
        if (control)
            control->read(fds);
    }

private:
    void acceptClients();
    void readClient(Client& c);
    void writeClient(Client& c);
    void dropClient(size_t i, Reason reason);
    void pushData();
    // The PULL rounds owed to clients whose last round was in an earlier step.
    void serveOwedRounds();
    // The descriptors to wait on (wake-up pipe, listener, then one per client) and the
    // poll timeout in ms (-1: none).
    int buildPollSet(std::vector<pollfd>& fds);
    // Reads and writes what poll reported, accepts, and publishes when PUSH data is due.
    void serveClients(const std::vector<pollfd>& fds);
    // Removes the clients that are gone, rejected or stopped reading.
    void dropFinishedClients();
    // Reads the links of the clients that command a robot: stops the robots of every
    // commander without a sign of life for Limits::commanderSilentAfter (the connection
    // stays), and lets a commander without one for Limits::linkTimeout go.
    void stopSilentCommanders();
    // While all clients together have more output queued than the budget, drops the one
    // whose output has waited longest.
    void enforceOutputBudget();
};

void ServerImpl::record(const Received& r)
{
    log.write(r);
    if (!sim.options().recordReceived)
        return;
    if (records.size() >= kMaxRecord)
        records.erase(records.begin(), records.begin() + long(kMaxRecord / 2));
    records.push_back(r);
    changed.notify_all();
}

void ServerImpl::bindAndListen()
{
    const Options& o = sim.options();
    if (o.cameraWidth < 1 || o.cameraHeight < 1 || o.cameraWidth > kMaxCameraSide ||
        o.cameraHeight > kMaxCameraSide)
        throw std::runtime_error("camera size " + std::to_string(o.cameraWidth) + "x" +
                                 std::to_string(o.cameraHeight) + " is outside 1x1 to " +
                                 std::to_string(kMaxCameraSide) + "x" +
                                 std::to_string(kMaxCameraSide));
    if (!(o.rate >= kMinRate && o.rate <= kMaxRate))
        throw std::runtime_error("a rate of " + std::to_string(o.rate) +
                                 " steps a second is outside " + std::to_string(int(kMinRate)) +
                                 " to " + std::to_string(int(kMaxRate)));
    if (o.robots < 1 || o.robots > kMaxRobots)
        throw std::runtime_error(std::to_string(o.robots) + " robots are outside 1 to " +
                                 std::to_string(kMaxRobots));
    sockaddr_storage addr{};
    socklen_t addrLen =
        os::socketAddressOf(o.bindAddress, o.port, addr, "cannot listen on " + o.bindAddress);
    const std::string where = os::withPort(o.bindAddress, o.port);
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
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), addrLen, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        throw std::runtime_error("cannot name the address of " + where);
    const uint16_t port = uint16_t(std::strtoul(service, nullptr, 10));
    sim.setPort(port);
    listening = os::withPort(host, port);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create the wake-up pipe: " + os::errorText(errno));
    wakeRead = os::Fd(pipeFds[0]);
    wakeWrite = os::Fd(pipeFds[1]);
    if (!o.logPath.empty()) {
        log.open(o.logPath);
        log.writeListening(listening);
    }
    if (!o.controlPath.empty())
        openControl(o.controlPath);
    listener = std::move(fd);
}

void ServerImpl::openControl(const std::string& path)
{
    ControlFile::Actions actions;
    actions.placeRobot = [this](int robot, double x, double y, double yaw) {
        placeRobot(robot, x, y, yaw, "control");
    };
    actions.placeObstacle = [this](int obstacle, double x, double y) {
        placeObstacle(obstacle, x, y, "control");
    };
    actions.reset = [this] { reset("control"); };
    actions.setPaused = [this](bool paused) { return setPaused(paused, "control"); };
    actions.record = [this](const Received& r) { record(r); };
    control = std::make_unique<ControlFile>(path, sim.world(), std::move(actions));
}

namespace {

// Log figures: whole nanometres and nano-degrees, so 90 degrees reads 90.
double tidy(double v)
{
    return std::round(v * 1e9) / 1e9;
}

// The record of a placement: "moved", or "move refused" with what is in the way.
Received placement(const Blocker& b, const std::string& body, double x, double y,
                   const std::string& by)
{
    Received r;
    r.event = b ? Event::MoveRefused : Event::Moved;
    r.by = by;
    r.body = body;
    r.x = tidy(x);
    r.y = tidy(y);
    if (b)
        r.detail = b.kind == Blocker::Outside ? describe(b) : "overlaps " + describe(b);
    return r;
}

// True when the placement r records was done; false with *blocked saying what is in the way.
bool moved(const Received& r, std::string* blocked)
{
    if (r.event == Event::Moved)
        return true;
    if (blocked)
        *blocked = r.detail;
    return false;
}

} // namespace

bool ServerImpl::placeRobot(int robot, double x, double y, double yaw, const std::string& by,
                            std::string* blocked)
{
    Received r =
        placement(sim.placeRobot(robot, x, y, yaw), "robot " + std::to_string(robot), x, y, by);
    r.yaw = tidy(normalizeAngle(yaw) * 180 / kPi);
    r.hasYaw = true;
    record(r);
    return moved(r, blocked);
}

bool ServerImpl::placeObstacle(int obstacle, double x, double y, const std::string& by,
                               std::string* blocked)
{
    const Received r = placement(sim.placeObstacle(obstacle, x, y),
                                 "obstacle " + std::to_string(obstacle), x, y, by);
    record(r);
    return moved(r, blocked);
}

void ServerImpl::reset(const std::string& by)
{
    sim.reset();
    Received r;
    r.event = Event::Reset;
    r.by = by;
    record(r);
}

bool ServerImpl::setPaused(bool paused, const std::string& by)
{
    if (!(paused ? sim.pause() : sim.resume()))
        return false;
    Received r;
    r.event = paused ? Event::Paused : Event::Resumed;
    r.by = by;
    record(r);
    return true;
}

void ServerImpl::wake()
{
    // Async-signal-safe: a full pipe already means a wake-up is pending.
    const char c = 1;
    if (wakeWrite)
        (void)!::write(wakeWrite.get(), &c, 1);
}

void ServerImpl::acceptClients()
{
    for (;;) {
        os::Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            // Out of descriptors or memory: the pending connection stays readable, so
            // rest the listener a little instead of spinning on it.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptPausedUntil = sim.now() + kAcceptPause;
            return; // EAGAIN, or a connection that went away before we took it
        }
        const Limits& limits = sim.options().limits;
        if (clients.size() >= size_t(std::max(0, limits.maxClients))) {
            // Closed at once: the peer sees the end of the stream instead of a wait.
            Received r;
            r.event = Event::Refused;
            r.reason = Reason::ClientLimit;
            r.detail = std::to_string(limits.maxClients);
            record(r);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        os::watchLink(fd.get(), os::linkWatchSeconds(limits.linkTimeout));
        Client c;
        c.fd = std::move(fd);
        c.link = robotside::Link(sim.now());
        c.firstMessageBy = sim.now() + limits.firstMessageWithin;
        c.session =
            std::make_unique<Session>(sim, nextClient++, [this](const Received& r) { record(r); });
        Received r;
        r.client = c.session->id();
        r.event = Event::Connect;
        record(r);
        // The banner goes out in one write, first thing.
        c.session->open();
        clients.push_back(std::move(c));
        clientCount = clients.size();
        writeClient(clients.back());
    }
}

void ServerImpl::writeClient(Client& c)
{
    Session& s = *c.session;
    while (s.pending() > 0) {
        iovec iov[kMaxIovecs];
        int n = 0;
        size_t offset = s.firstChunkOffset();
        for (const Session::Chunk& chunk : s.output()) {
            if (n == kMaxIovecs)
                break;
            iov[n].iov_base = const_cast<uint8_t*>(chunk.bytes->data() + offset);
            iov[n].iov_len = chunk.bytes->size() - offset;
            offset = 0;
            ++n;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(n);
        const ssize_t w = ::sendmsg(c.fd.get(), &msg, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fail(c, errno, sim.options().limits.linkTimeout); // nothing more can be sent
            return;
        }
        s.consume(size_t(w));
    }
}

void ServerImpl::readClient(Client& c)
{
    uint8_t buf[kReadChunk];
    size_t total = 0;
    while (total < kMaxReadPerWakeup) {
        const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fail(c, errno, sim.options().limits.linkTimeout);
            return;
        }
        if (n == 0) {
            c.peerClosed = true;
            return;
        }
        total += size_t(n);
        c.session->setTransport(robotside::readTransport(c.fd.get()));
        if (!c.session->feed(buf, size_t(n)))
            return;
        // A short read took all there was: poll tells when more comes, without a recv that
        // only says EAGAIN.
        if (size_t(n) < sizeof buf)
            return;
    }
}

void ServerImpl::dropClient(size_t i, Reason reason)
{
    Received r;
    r.client = clients[i].session->id();
    r.event = Event::Disconnect;
    r.reason = reason;
    if (reason == Reason::NoFirstMessage)
        r.detail = robotside::secondsText(sim.options().limits.firstMessageWithin);
    record(r);
    // The robot it was driving stops as it goes.
    clients[i].session->leave(reason, r.detail);
    clients.erase(clients.begin() + long(i));
    clientCount = clients.size();
}

void ServerImpl::serveOwedRounds()
{
    bool advanced = false;
    for (Client& c : clients) {
        if (!c.fd || !c.session->owesRound())
            continue;
        if (!advanced) {
            sim.advance();
            advanced = true;
        }
        c.session->serveRound();
        if (c.session->pending() > 0)
            writeClient(c);
    }
}

void ServerImpl::pushData()
{
    for (Client& c : clients) {
        // A slow PUSH client misses publications instead of piling them up: it gets the
        // next one once the last one has gone out.
        if (c.session->wantsPush() && c.session->pending() == 0) {
            c.session->publish();
            writeClient(c);
        }
    }
}

int ServerImpl::buildPollSet(std::vector<pollfd>& fds)
{
    int timeout = -1;
    fds.clear();
    fds.push_back({wakeRead.get(), POLLIN, 0});
    const double now = sim.now();
    const bool acceptPaused = now < acceptPausedUntil;
    fds.push_back({listener.get(), short(acceptPaused ? 0 : POLLIN), 0});
    // No timer while nobody waits for anything: only the earliest deadline wakes the loop.
    auto wakeAt = [&](double t) {
        const int ms = int(std::clamp((t - now) * 1000.0 + 0.999, 0.0, 3600e3));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (acceptPaused)
        wakeAt(acceptPausedUntil);
    bool push = false;
    const bool rules = sim.options().limits.robotRules;
    const double stopAfter = sim.options().limits.commanderSilentAfter;
    const double dropAfter = sim.options().limits.linkTimeout;
    bool owed = false;
    for (const Client& c : clients) {
        short events = c.session->closing() || c.peerClosed ? 0 : POLLIN;
        if (c.session->pending() > 0)
            events |= POLLOUT;
        fds.push_back({c.fd.get(), events, 0});
        push = push || c.session->wantsPush();
        owed = owed || (c.fd && c.session->owesRound());
        if (c.session->messages() == 0)
            wakeAt(c.firstMessageBy);
        if (c.session->waitingSince() >= 0) {
            // Past the drain limit with a silent client, the next look is a second away:
            // its silence ends unseen by poll().
            const double due = c.session->waitingSince() + sim.options().limits.drainWithin;
            wakeAt(due > now ? due : now + 1.0);
        }
        // A deadline only while the client commands a robot: the stop's while it moves,
        // the drop's after.
        if (c.fd && rules && c.session->commands())
            wakeAt(c.link.nextReading(c.session->drives() ? stopAfter : dropAfter));
    }
    // A timer runs only while some client wants pushed data or waits for a round: the
    // world's next step. Without PUSH subscribers the next one publishes a step from now.
    if (!push)
        lastPushStep = sim.stepNumber();
    if (push || owed)
        wakeAt(sim.nextStepAt());
    pollControl(fds);
    return timeout;
}

void ServerImpl::serveClients(const std::vector<pollfd>& fds)
{
    // Clients accepted below are not in fds; they are polled from the next round.
    const size_t polled = clients.size();
    for (size_t i = 0; i < polled; ++i) {
        Client& c = clients[i];
        const short ev = fds[i + 2].revents;
        if (ev & (POLLIN | POLLHUP | POLLERR))
            readClient(c);
        if (c.fd && c.session->pending() > 0)
            writeClient(c);
    }
    if (fds[1].revents & POLLIN)
        acceptClients();
    const uint64_t step = sim.stepNumber();
    if (step != lastPushStep) {
        lastPushStep = step;
        sim.advance();
        pushData();
    }
    serveOwedRounds();
}

void ServerImpl::enforceOutputBudget()
{
    size_t total = 0;
    for (const Client& c : clients)
        if (c.fd)
            total += c.session->pending();
    const size_t budget = sim.outputBudget();
    while (total > budget) {
        // The client whose output has waited longest is the likeliest not to read.
        Client* oldest = nullptr;
        for (Client& c : clients)
            if (c.fd && c.session->waitingSince() >= 0 &&
                (!oldest || c.session->waitingSince() < oldest->session->waitingSince()))
                oldest = &c;
        if (!oldest)
            return;
        total -= oldest->session->pending();
        oldest->session->refuseOutput("over the output budget of all clients (" +
                                      std::to_string(oldest->session->pending()) +
                                      " bytes waiting)");
        oldest->fd.reset();
    }
}

void ServerImpl::stopSilentCommanders()
{
    const Limits& limits = sim.options().limits;
    if (!limits.robotRules)
        return;
    const double now = sim.now();
    for (Client& c : clients) {
        if (!c.fd || !c.session->commands())
            continue;
        const bool drives = c.session->drives();
        if (now < c.link.nextReading(drives ? limits.commanderSilentAfter : limits.linkTimeout))
            continue;
        c.link.observe(c.fd.get(), now);
        if (drives && c.link.silentFor(now) >= limits.commanderSilentAfter)
            c.session->commanderSilent();
        // Client gone: the kernel would not count a client that keeps re-sending its
        // command into a dead return path as silent.
        if (c.link.silentFor(now) >= limits.linkTimeout) {
            c.gone = Reason::ClientSilent;
            c.fd.reset();
        }
    }
}

void ServerImpl::dropFinishedClients()
{
    enforceOutputBudget();
    const double now = sim.now();
    const Limits& limits = sim.options().limits;
    for (size_t i = clients.size(); i-- > 0;) {
        Client& c = clients[i];
        if (c.fd && c.gone == Reason::None && c.session->messages() == 0 &&
            now >= c.firstMessageBy) {
            c.gone = Reason::NoFirstMessage;
            c.fd.reset();
        }
        const double since = c.session->waitingSince();
        // A client the kernel has not heard from is not drained because it is silent, not
        // because it does not read: the link timeout decides about it.
        if (c.fd && since >= 0 && now >= since + limits.drainWithin &&
            heardWithin(c.fd.get()) < limits.drainWithin) {
            c.session->refuseOutput("output not drained for " +
                                    robotside::secondsText(limits.drainWithin) + " (" +
                                    std::to_string(c.session->pending()) + " bytes waiting)");
            c.fd.reset();
        }
        if (c.fd && !c.session->withinOutputBound())
            c.fd.reset(); // stopped reading: nothing more is sent to it
        // A closing client goes after one last write of what it was owed.
        if (!c.fd || c.peerClosed || c.session->closing())
            dropClient(i, dropReason(c));
    }
}

void ServerImpl::loop()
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
        if (closeAllPending) {
            while (!clients.empty())
                dropClient(clients.size() - 1, Reason::ServerClosed);
            closeAllPending = false;
            changed.notify_all();
            continue;
        }
        serveClients(fds);
        stopSilentCommanders();
        readControl(fds);
        dropFinishedClients();
    }
    std::lock_guard<std::mutex> lock(mutex);
    while (!clients.empty())
        dropClient(clients.size() - 1, Reason::ServerStopped);
    haveLoopClock = false; // the thread's clock goes with the thread
}

// --- Server -------------------------------------------------------------------------

Server::Server(Options options) : d(std::make_unique<ServerImpl>(options)) {}

Server::~Server()
{
    stop();
}

void Server::start()
{
    if (d->thread.joinable())
        throw std::logic_error("the server is already running");
    if (!d->listener)
        d->bindAndListen();
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->running = true;
    }
    d->stopRequested = false;
    d->thread = std::thread([this] { d->loop(); });
}

void Server::run()
{
    if (!d->listener)
        d->bindAndListen();
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->running = true;
    }
    d->loop();
    std::lock_guard<std::mutex> lock(d->mutex);
    d->running = false;
    d->changed.notify_all();
}

void Server::requestStop() noexcept
{
    d->stopRequested = true;
    d->wake();
}

void Server::stop()
{
    requestStop();
    if (d->thread.joinable()) {
        d->thread.join();
        std::lock_guard<std::mutex> lock(d->mutex);
        d->running = false;
        d->changed.notify_all();
    }
}

uint16_t Server::port() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->sim.port();
}

std::string Server::address() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->listening;
}

std::vector<Received> Server::received() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->records;
}

bool Server::waitFor(const std::function<bool(const std::vector<Received>&)>& pred,
                     std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->changed.wait_for(lock, timeout, [&] { return pred(d->records); });
}

void Server::clearReceived()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->records.clear();
}

void Server::setFaults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->sim.faults() = faults;
}

void Server::closeAllClients()
{
    std::unique_lock<std::mutex> lock(d->mutex);
    if (!d->running)
        return;
    d->closeAllPending = true;
    d->wake();
    d->changed.wait_for(lock, std::chrono::seconds(5), [&] { return !d->closeAllPending; });
}

int Server::clientCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return int(d->clientCount);
}

std::chrono::nanoseconds Server::loopCpuTime() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    timespec ts{};
    if (!d->haveLoopClock || clock_gettime(d->loopClock, &ts) != 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

int Server::robotCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->sim.robotCount();
}

std::vector<RobotStatus> Server::robots() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->sim.advance();
    std::vector<RobotStatus> out;
    for (const RobotState& r : d->sim.world().robots())
        out.push_back({Pose{r.x, r.y, r.yaw}, r.motorsOn, r.stalled});
    return out;
}

Pose Server::odometry(int robot) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->sim.advance();
    if (robot < 0 || robot >= d->sim.robotCount())
        throw std::out_of_range("no robot " + std::to_string(robot));
    const Frame f = d->sim.odometry(robot);
    return Pose{f.x, f.y, f.yaw};
}

Pose Server::pose(int robot) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->sim.advance();
    const RobotState& r = d->sim.world().robots().at(size_t(robot));
    return Pose{r.x, r.y, r.yaw};
}

bool Server::motorsOn(int robot) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->sim.world().robots().at(size_t(robot)).motorsOn;
}

bool Server::stalled(int robot) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->sim.advance();
    return d->sim.world().robots().at(size_t(robot)).stalled;
}

std::vector<uint8_t> Server::cameraImage(int* width, int* height, int robot) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->sim.advance();
    if (robot < 0 || robot >= d->sim.robotCount())
        throw std::out_of_range("no robot " + std::to_string(robot));
    if (width)
        *width = d->sim.options().cameraWidth;
    if (height)
        *height = d->sim.options().cameraHeight;
    return d->sim.cameraPixels(robot);
}

bool Server::placeRobot(int robot, double x, double y, double yaw, const std::string& by,
                        std::string* blocked)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (robot < 0 || robot >= d->sim.robotCount())
        throw std::out_of_range("no robot " + std::to_string(robot));
    return d->placeRobot(robot, x, y, yaw, by, blocked);
}

bool Server::placeObstacle(int obstacle, double x, double y, const std::string& by,
                           std::string* blocked)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (obstacle < 0 || size_t(obstacle) >= d->sim.world().room().obstacles.size())
        throw std::out_of_range("no obstacle " + std::to_string(obstacle));
    return d->placeObstacle(obstacle, x, y, by, blocked);
}

void Server::reset(const std::string& by)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->reset(by);
}

bool Server::pause(const std::string& by)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->setPaused(true, by);
}

bool Server::resume(const std::string& by)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->setPaused(false, by);
}

bool Server::paused() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->sim.paused();
}

Room Server::room(uint64_t* layout) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (layout)
        *layout = d->sim.world().layout();
    return d->sim.world().room();
}

} // namespace sim
