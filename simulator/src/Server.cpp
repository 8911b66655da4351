/*
 * Runs the simulator as a network server: a serving::Loop owns the connections and calls back into
 * ServerImpl and Client, which pass the work on to one shared Simulation. Bytes a client sends go
 * into its Session, whose queue the loop writes out, and after serving the input ServerImpl
 * publishes new steps and answers owed rounds. Connects, faults, placements and disconnects meet
 * in record(), which feeds both the log and the list that received() and waitFor() read. The
 * Server methods at the end are the outside face: most take the loop's mutex, which guards all
 * this state, and then read or change it.
 */
#include "simulator/Server.h"

#include "ControlFile.h"
#include "EventLog.h"
#include "robotside/Collision.h"
#include "robotside/Words.h"
#include "serving/Loop.h"
#include "simulator/Session.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <stdexcept>

namespace sim {

namespace {

// The record kept for received() stops growing here; the oldest half is dropped.
constexpr size_t kMaxRecord = 1u << 20;

} // namespace

// Client and ServerImpl need each other: a Client keeps a reference to its server, and ServerImpl
// creates Clients. Client methods that use the server's members are therefore defined below the
// full ServerImpl class.
class ServerImpl;

namespace {

// One client: the loop's connection and the client's Session.
class Client : public serving::Connection
{
public:
    Client(ServerImpl& aServer, std::unique_ptr<Session> aSession)
        : s(aServer), session(std::move(aSession))
    {
    }

    // The session's own queue is the connection's output, so whatever the session queues is what
    // the loop sends; nothing is copied between two buffers here.
    serving::Queue& output() override { return session->queue(); }
    void opened(const std::string& from) override;
    void received(const uint8_t* data, size_t size) override
    {
        session->renewTransport(fd());
        // The reason is read after feed() has run, so a rejection caused by these very bytes is
        // already known to the session and ends the connection as Rejected.
        if (!session->feed(data, size))
            end(closingReason());
    }
    // A closing session takes no further input; it stays connected just for its last output.
    bool wantsInput() const override { return !session->closing(); }
    void peerClosed() override
    {
        // What it is owed still gets its last write.
        end(session->closing() ? closingReason() : Reason::ClientClosed);
    }
    void addPollFds(std::vector<pollfd>& fds, serving::Deadline& wake) override;
    void check(double now) override;
    bool watched() const override;
    bool drives() const override { return session->drives(); }
    void commanderSilent() override { session->commanderSilent(); }
    void notReading(const std::string& why) override { session->refuseOutput(why); }
    void closed(Reason reason, const std::string& detail) override;

    // Why a session that is closing closes.
    Reason closingReason() const
    {
        // The order decides when several causes hold: a client that was rejected and also stopped
        // reading is reported as NotReading. With neither a reading problem nor a reject reason,
        // CloseAfterFault is what remains.
        if (session->notReading())
            return Reason::NotReading;
        return session->rejectReason().empty() ? Reason::CloseAfterFault : Reason::Rejected;
    }

    // Stays valid for the client's whole life, as the loop and its connections are destroyed
    // before the other members of ServerImpl.
    ServerImpl& s;
    std::unique_ptr<Session> session;
    double firstMessageBy = 0; // server clock: closed unless a complete message came by then
};

} // namespace

// The simulator's part of the serving loop: a Session per client, the world's steps
// (PUSH publications, owed PULL rounds), the control file.
class ServerImpl : public serving::Program
{
public:
    // The simulation must be declared, and so built, before the loop: loopOptions() runs in the
    // loop's initialiser and reads sim.options(). The loop also receives *this while the object is
    // still under construction.
    explicit ServerImpl(const Options& options) : sim(options), loop(loopOptions(), *this)
    {
        // The callback reaches record(), which changes state guarded by the loop's mutex, so
        // whoever moves the world on must hold that mutex, as the Server methods calling
        // sim.advance() do.
        sim.onCollisionStop = [this](uint32_t robot, int client, double distance) {
            Received r;
            r.client = client;
            r.event = Event::RobotStopped;
            r.index = robot;
            r.reason = Reason::CollisionStop;
            r.detail = robotside::metresText(distance);
            record(r);
        };
        // A lease contested: its holder's link is read now. The connections are kept in
        // the order of their numbers.
        sim.commanders().setSilenceHook(
            [this](robotside::ClientId id) {
                const auto& all = loop.connections();
                // Finds the first connection whose number is not below the wanted one. Among 2, 5
                // and 9 a search for 6 lands on 9, which is why the number is compared again
                // before the result is used.
                const auto it = std::lower_bound(all.begin(), all.end(), id,
                                                 [](const std::unique_ptr<serving::Connection>& c,
                                                    robotside::ClientId n) { return c->id() < n; });
                if (it == all.end() || (*it)->id() != id || !(*it)->connected())
                    return 1e9;
                serving::Connection& c = **it;
                const double now = sim.now();
                // The link is observed first and asked second, with the same time for both, so the
                // answer reflects its state at this moment and not at the loop's last look.
                c.link().observe(c.fd(), now);
                return c.link().silentFor(now);
            },
            options.limits.stopAfter);
    }

    // Called before the loop exists, so it may touch the simulation but not the loop.
    serving::Options loopOptions()
    {
        const Options& o = sim.options();
        serving::Options lo;
        lo.bindAddress = o.bindAddress;
        lo.port = o.port;
        lo.logPath = o.logPath;
        lo.limits = o.limits;
        lo.outputBudget = sim.outputBudget();
        lo.flushWithin = 0; // a closing client goes after one last write
        lo.stopReason = Reason::ServerStopped;
        lo.heartbeat = o.heartbeat;
        // The loop runs on the simulation's clock. Deadlines such as firstMessageBy and
        // sim.nextStepAt() can therefore be handed to it, and the time it passes to check()
        // compared with them, without conversion.
        lo.now = [this] { return sim.now(); };
        return lo;
    }

    // Checks the options, listens and opens the control file (under the loop's mutex).
    void bindAndListen();
    void record(const Received& r);

    std::unique_ptr<serving::Connection> accepted(int id) override
    {
        // The session reports through record(), the same way as connects and operator actions, so
        // the log and the record hold them all in one order.
        return std::make_unique<Client>(
            *this, std::make_unique<Session>(sim, id, [this](const Received& r) { record(r); }));
    }
    void refused(int limit) override
    {
        // No Client is made for a refused connection, so the client number keeps its default and
        // the detail carries the limit that was reached.
        Received r;
        r.event = Event::Refused;
        r.reason = Reason::ClientLimit;
        r.detail = std::to_string(limit);
        record(r);
    }
    bool beforeRound() override;
    void addPollFds(std::vector<pollfd>& fds, serving::Deadline& wake) override;
    void polled(const std::vector<pollfd>& fds) override
    {
        if (control)
            control->read(fds);
    }
    void afterServe() override;

    // Everything below is guarded by the loop's mutex.
    Simulation sim;
    std::vector<Received> records;
    // Set by closeAllClients() on the caller's thread and cleared by beforeRound() in the loop,
    // which tells the waiting caller that the closing was done.
    bool closeAllPending = false;
    // True from just before the loop is started until run() returns or stop() has finished;
    // closeAllClients() returns at once when it is false, as no loop would answer it.
    bool running = false;
    uint64_t lastPushStep = 0;            // the world's step of the last PUSH publication
    std::unique_ptr<ControlFile> control; // with --control

    // The operator's actions, under the lock; each is recorded.
    bool placeRobot(int robot, double x, double y, double yaw, const std::string& by,
                    std::string* blocked = nullptr);
    bool placeObstacle(int obstacle, double x, double y, const std::string& by,
                       std::string* blocked = nullptr);
    void reset(const std::string& by);
    bool setPaused(bool paused, const std::string& by);
    void openControl(const std::string& path);

    serving::Loop loop; // last: it goes first, with its connections

private:
    void pushData();
    // The PULL rounds owed to clients whose last round was in an earlier step.
    void serveOwedRounds();
};

// --- Client: the loop's hooks ----------------------------------------------------------

void Client::opened(const std::string& from)
{
    firstMessageBy = s.sim.now() + s.sim.options().limits.firstMessageWithin;
    Received r;
    r.client = id();
    r.event = Event::Connect;
    r.detail = from;
    // Recorded before the session opens, so Connect comes ahead of anything the session itself
    // reports.
    s.record(r);
    // The banner goes out in one write, first thing.
    session->open();
}

void Client::addPollFds(std::vector<pollfd>&, serving::Deadline& wake)
{
    // Asks the loop to wake in time for the first-message limit, which check() then enforces. Once
    // a complete message has come, or the connection is ending, the limit no longer applies and no
    // wake-up is requested.
    if (session->messages() == 0 && !ending())
        wake.at(firstMessageBy);
}

void Client::check(double now)
{
    if (!connected() || ending())
        return;
    const Limits& limits = s.sim.options().limits;
    // The comparison includes equality because the loop is asked to wake at exactly
    // firstMessageBy; waking right on time must already count as late.
    if (session->messages() == 0 && now >= firstMessageBy)
        return drop(Reason::NoFirstMessage, robotside::secondsText(limits.firstMessageWithin));
    if (!session->withinOutputBound())
        return drop(closingReason()); // stopped reading: nothing more is sent to it
    // Catches a session that began closing other than through received(), where the result of
    // feed() ends the connection directly.
    if (session->closing())
        end(closingReason());
}

bool Client::watched() const
{
    // A deadline only while the client commands a robot: the stop's while it moves, the
    // drop's after.
    return s.sim.options().limits.robotRules && session->commands();
}

void Client::closed(Reason reason, const std::string& detail)
{
    Received r;
    r.client = id();
    r.event = Event::Disconnect;
    r.reason = reason;
    r.detail = detail;
    // Disconnect is recorded before leave(), so whatever follows from the departure, such as a
    // robot being stopped, is recorded after its cause.
    s.record(r);
    // The robot it was driving stops as it goes.
    session->leave(reason, detail);
}

// --- ServerImpl ------------------------------------------------------------------------

void ServerImpl::record(const Received& r)
{
    if (loop.log().isOpen()) // every message of every client comes here: no line made for no log
        loop.log().write(lineOf(r));
    // With recordReceived off, the event goes to the log at most: nothing is stored and no waiter
    // is woken.
    if (!sim.options().recordReceived)
        return;
    // At 1,048,576 records the oldest 524,288 go in one erase, and the new one makes 524,289.
    // Erasing from the front moves all that remains, so dropping half at once makes that cost
    // rare. Positions in the list shift when it happens.
    if (records.size() >= kMaxRecord)
        records.erase(records.begin(), records.begin() + long(kMaxRecord / 2));
    records.push_back(r);
    loop.changed().notify_all();
}

void ServerImpl::bindAndListen()
{
    const Options& o = sim.options();
    // The options are checked before listen(), so a bad value throws with no port opened and with
    // running still false.
    if (o.cameraWidth < 1 || o.cameraHeight < 1 || o.cameraWidth > kMaxCameraSide ||
        o.cameraHeight > kMaxCameraSide)
        throw std::runtime_error("camera size " + std::to_string(o.cameraWidth) + "x" +
                                 std::to_string(o.cameraHeight) + " is outside 1x1 to " +
                                 std::to_string(kMaxCameraSide) + "x" +
                                 std::to_string(kMaxCameraSide));
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(o.rate >= kMinRate && o.rate <= kMaxRate))
        throw std::runtime_error("a rate of " + std::to_string(o.rate) +
                                 " steps a second is outside " + std::to_string(int(kMinRate)) +
                                 " to " + std::to_string(int(kMaxRate)));
    if (o.robots < 1 || o.robots > kMaxRobots)
        throw std::runtime_error(std::to_string(o.robots) + " robots are outside 1 to " +
                                 std::to_string(kMaxRobots));
    loop.listen();
    // The port is taken from the loop after listening, not from the options: when port 0 is asked
    // for, the system picks the number at bind time.
    sim.setPort(loop.port());
    loop.log().write(serving::Line("listening").text("address", loop.address()));
    if (!o.controlPath.empty())
        openControl(o.controlPath);
}

void ServerImpl::openControl(const std::string& path)
{
    // These actions call ServerImpl's methods, not the Server ones of the same name: those lock
    // the loop's mutex, which is not recursive and is already held here. Placement results are
    // dropped, so a refusal shows up through its record.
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
    // Computed angles carry rounding noise: 90.00000000000001 times 1e9 rounds to 90000000000,
    // which divides back to 90.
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
    // The position asked for, whether or not the body ended up there.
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
    // The text is written just on refusal; after a successful move the caller's string keeps its
    // old content.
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
    // The simulation gets the yaw in radians as given, while the record holds the normalised angle
    // in degrees: pi/2 is logged as 90.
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
    // When the simulation returns false, nothing is recorded and the caller gets false.
    if (!(paused ? sim.pause() : sim.resume()))
        return false;
    Received r;
    r.event = paused ? Event::Paused : Event::Resumed;
    r.by = by;
    record(r);
    return true;
}

bool ServerImpl::beforeRound()
{
    if (!closeAllPending)
        return true;
    // The flag is cleared after closeAll() and the notification comes last, so a caller woken in
    // closeAllClients() finds the closing already carried out.
    loop.closeAll(Reason::ServerClosed);
    closeAllPending = false;
    loop.changed().notify_all();
    return false;
}

void ServerImpl::addPollFds(std::vector<pollfd>& fds, serving::Deadline& wake)
{
    bool push = false;
    bool owed = false;
    for (const auto& c : loop.connections()) {
        // The cast holds because accepted() creates nothing but Clients.
        const Session& session = *static_cast<const Client&>(*c).session;
        push = push || session.wantsPush();
        owed = owed || (c->connected() && session.owesRound());
    }
    // A timer runs only while some client wants pushed data or waits for a round: the
    // world's next step. Without PUSH subscribers the next one publishes a step from now.
    if (!push)
        lastPushStep = sim.stepNumber();
    if (push || owed)
        wake.at(sim.nextStepAt());
    if (control)
        control->addTo(fds);
}

void ServerImpl::afterServe()
{
    const uint64_t step = sim.stepNumber();
    // Steps that passed unnoticed are not made up for: if the last publication was at step 41 and
    // the world is now due at 44, one publication goes out and lastPushStep becomes 44.
    if (step != lastPushStep) {
        lastPushStep = step;
        sim.advance();
        pushData();
    }
    serveOwedRounds();
}

void ServerImpl::serveOwedRounds()
{
    bool advanced = false;
    for (const auto& c : loop.connections()) {
        Session& session = *static_cast<Client&>(*c).session;
        if (!c->connected() || c->ending() || !session.owesRound())
            continue;
        // The world is advanced at most once per pass, just before the first owed round, and not
        // at all when no client is owed one.
        if (!advanced) {
            sim.advance();
            advanced = true;
        }
        session.serveRound();
        loop.write(*c);
    }
}

void ServerImpl::pushData()
{
    for (const auto& c : loop.connections()) {
        Session& session = *static_cast<Client&>(*c).session;
        // A slow PUSH client misses publications instead of piling them up: it gets the
        // next one once the last one has gone out.
        if (c->connected() && !c->ending() && session.wantsPush() && session.pending() == 0) {
            session.publish();
            loop.write(*c);
        }
    }
}

// --- Server -------------------------------------------------------------------------

Server::Server(Options options) : d(std::make_unique<ServerImpl>(options)) {}

Server::~Server()
{
    // The loop must have stopped before the members go, since a loop started by start() still uses
    // ServerImpl.
    stop();
}

void Server::start()
{
    {
        // The inner block releases the mutex before the loop starts, because the loop works under
        // the same one. A server that is already listening is not bound a second time.
        std::lock_guard<std::mutex> lock(d->loop.mutex());
        if (!d->loop.listening())
            d->bindAndListen();
        d->running = true;
    }
    d->loop.start();
}

void Server::run()
{
    {
        // Held for the setup alone: keeping the mutex through loop.run() would shut out every
        // method that locks it for as long as the server runs.
        std::lock_guard<std::mutex> lock(d->loop.mutex());
        if (!d->loop.listening())
            d->bindAndListen();
        d->running = true;
    }
    d->loop.run();
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    d->running = false;
    d->loop.changed().notify_all();
}

void Server::requestStop() noexcept
{
    // Leaves running untouched; run() clears it when the loop returns, or stop() does.
    d->loop.requestStop();
}

void Server::requestReopenLog() noexcept
{
    d->loop.requestReopenLog();
}

void Server::stop()
{
    // Called before the mutex is taken, because a loop finishing its round may still need it. A
    // second stop(), such as the destructor's after an explicit one, finds running false and
    // notifies nobody.
    d->loop.stop();
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    if (d->running) {
        d->running = false;
        d->loop.changed().notify_all();
    }
}

uint16_t Server::port() const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return d->sim.port();
}

std::string Server::address() const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return d->loop.address();
}

std::vector<Received> Server::received() const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    // Returned as a copy made under the lock, so the caller can go through it while the loop adds
    // more.
    return d->records;
}

bool Server::waitFor(const std::function<bool(const std::vector<Received>&)>& pred,
                     std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(d->loop.mutex());
    // The predicate is tested once before waiting and again at each wake-up, and its last result
    // is returned on timeout. It runs with the mutex held, so it must not call Server methods that
    // lock it.
    return d->loop.changed().wait_for(lock, timeout, [&] { return pred(d->records); });
}

void Server::clearReceived()
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    d->records.clear();
}

void Server::setFaults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    d->sim.faults() = faults;
}

void Server::closeAllClients()
{
    std::unique_lock<std::mutex> lock(d->loop.mutex());
    if (!d->running)
        return;
    d->closeAllPending = true;
    d->loop.wake();
    // Waiting releases the mutex, which lets the loop reach beforeRound(). After five seconds the
    // caller gives up, but the request stays pending for the next round. Calling this from the
    // loop's own thread would hold up the very round it waits for.
    d->loop.changed().wait_for(lock, std::chrono::seconds(5), [&] { return !d->closeAllPending; });
}

int Server::clientCount() const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return int(d->loop.clientCount());
}

std::chrono::nanoseconds Server::loopCpuTime() const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return d->loop.cpuTime();
}

int Server::robotCount() const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return d->sim.robotCount();
}

std::vector<RobotStatus> Server::robots() const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    // The loop sets no step timer while no client wants data, so the world may lag behind the
    // clock; it is brought forward before being read. This works in a const method because
    // constness does not extend to what d points to.
    d->sim.advance();
    std::vector<RobotStatus> out;
    for (const RobotState& r : d->sim.world().robots())
        out.push_back({Pose{r.x, r.y, r.yaw}, r.motorsOn, r.stalled});
    return out;
}

Pose Server::odometry(int robot) const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    d->sim.advance();
    if (robot < 0 || robot >= d->sim.robotCount())
        throw std::out_of_range("no robot " + std::to_string(robot));
    const Frame f = d->sim.odometry(robot);
    return Pose{f.x, f.y, f.yaw};
}

Pose Server::pose(int robot) const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    d->sim.advance();
    // A bad index ends in std::out_of_range here too: a negative one becomes a huge size_t, which
    // at() refuses.
    const RobotState& r = d->sim.world().robots().at(size_t(robot));
    return Pose{r.x, r.y, r.yaw};
}

bool Server::motorsOn(int robot) const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return d->sim.world().robots().at(size_t(robot)).motorsOn;
}

bool Server::stalled(int robot) const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    d->sim.advance();
    return d->sim.world().robots().at(size_t(robot)).stalled;
}

std::vector<uint8_t> Server::cameraImage(int* width, int* height, int robot) const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    d->sim.advance();
    // Checked before the outputs are filled, so width and height stay untouched when this throws.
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
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    // An unknown robot throws here, before ServerImpl::placeRobot() is reached, so it leaves no
    // record; a blocked move returns false and is recorded.
    if (robot < 0 || robot >= d->sim.robotCount())
        throw std::out_of_range("no robot " + std::to_string(robot));
    return d->placeRobot(robot, x, y, yaw, by, blocked);
}

bool Server::placeObstacle(int obstacle, double x, double y, const std::string& by,
                           std::string* blocked)
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    if (obstacle < 0 || size_t(obstacle) >= d->sim.world().room().obstacles.size())
        throw std::out_of_range("no obstacle " + std::to_string(obstacle));
    return d->placeObstacle(obstacle, x, y, by, blocked);
}

void Server::reset(const std::string& by)
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    d->reset(by);
}

bool Server::pause(const std::string& by)
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return d->setPaused(true, by);
}

bool Server::resume(const std::string& by)
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return d->setPaused(false, by);
}

bool Server::paused() const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    return d->sim.paused();
}

Room Server::room(uint64_t* layout) const
{
    std::lock_guard<std::mutex> lock(d->loop.mutex());
    // The layout number is read under the same lock as the room is copied, so the two belong
    // together.
    if (layout)
        *layout = d->sim.world().layout();
    return d->sim.world().room();
}

} // namespace sim
