// The robot-side serving loop of tovrin-sim and tovrin-guard: one poll over the wake-up
// pipe, the listener, every client (and what the program polls beside them), on a thread
// of its own between start() and stop() or on the caller's in run().
//
// The loop owns: listening and accepting (the client limit, a rest when descriptors run
// out), each client's socket and output queue, writing, the per-client drain time and the
// output budget of all clients (the not-reading drop), the kernel's watch on each link and
// the rules' clock (a commander silent for stopAfter, a client silent for dropAfter), the
// flush of what a closing connection is owed, the event log and its reopening.
// A program supplies a Program (what happens at accept, its own descriptors and timers)
// and one Connection per client (its bytes in, its per-message code, its rules' actions).
// Everything the hooks touch is guarded by mutex(); the loop holds it while it calls them.
#ifndef TOVRIN_SERVING_LOOP_H
#define TOVRIN_SERVING_LOOP_H

#include "os/Fd.h"
#include "robotside/Link.h"
#include "serving/EventLog.h"
#include "serving/Limits.h"
#include "serving/Queue.h"
#include "serving/Reason.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace serving {

class Loop;

// When the loop is to wake next: the earliest of the times given, none without one.
class Deadline
{
public:
    explicit Deadline(double now) : mNow(now) {}
    void at(double t)
    {
        if (t < mEarliest)
            mEarliest = t;
    }
    double now() const { return mNow; }
    double earliest() const { return mEarliest; } // infinity: none
    int timeoutMs() const;                        // -1: none

private:
    double mNow;
    double mEarliest = std::numeric_limits<double>::infinity();
};

// One client connection. The program derives its per-client state from it; the loop calls
// the hooks on its thread under its lock.
class Connection
{
public:
    virtual ~Connection() = default;

    int id() const { return mId; }
    int fd() const { return mFd.get(); } // -1 once the client's socket is closed
    bool connected() const { return bool(mFd); }
    bool ending() const { return mEnding; }
    Reason reason() const { return mReason; }
    const std::string& detail() const { return mDetail; }
    robotside::Link& link() { return mLink; }
    // Whether the client's socket had events in this round.
    bool polledNow() const;
    // Something of this connection changed outside its own events and times (its queues
    // call it): the loop serves, checks and writes it in this round and polls it anew.
    // A connection that had no events, none of whose times came and that was not touched
    // is left as it was in a round.
    void touch();
    // A queue of its (Queue::setOwner) went from `before` to `after` bytes: touched, and
    // counted in the loop's total of queued bytes.
    void queueChanged(size_t before, size_t after);

    // Ends the connection: nothing more is read; what the client and the program's own
    // side are owed goes out within Options::flushWithin, then closed() says why.
    void end(Reason reason, const std::string& detail = {});
    // Closes the client's socket now (what it was owed is dropped) and ends the
    // connection; the reason replaces that of an end already under way.
    void drop(Reason reason, const std::string& detail = {});

    // --- what the program supplies
    // The connection is in the loop, its socket set (fd()), accepted from `from`
    // ("ADDR:PORT"): what the program does first (log it, queue a banner, connect on).
    virtual void opened(const std::string& /*from*/) {}
    // The client's output.
    virtual Queue& output() = 0;
    // Where the next read from the client goes: the program's own buffer, so that bytes
    // it relays leave from where they were read; size 0 reads nothing now. Without one
    // (data null) the loop reads into its own and hands received() the bytes.
    struct Room
    {
        uint8_t* data = nullptr;
        size_t size = 0;
    };
    virtual Room room() { return {}; }
    // size bytes were read into room().
    virtual void filled(size_t /*size*/) {}
    // Bytes from the client, read into the loop's buffer.
    virtual void received(const uint8_t* /*data*/, size_t /*size*/) {}
    // False holds the client's input where it is (the program cannot take more now).
    virtual bool wantsInput() const { return true; }
    // The client closed its end of the stream.
    virtual void peerClosed() { drop(Reason::ClientClosed); }
    // Descriptors of its own beside the client's socket (the guard's server side) and
    // its deadlines; polled() gets their results in the same order. Asked again only after
    // a round in which it was served (see touch()): what they depend on changes only
    // with its events, its times, or through its queues.
    virtual void addPollFds(std::vector<pollfd>& /*fds*/, Deadline& /*wake*/) {}
    virtual void polled(const pollfd* /*fds*/) {}
    // After a round in which it was served: the program's own time limits, each given to
    // addPollFds() as a deadline.
    virtual void check(double /*now*/) {}
    // Writes what it owes besides the client's output; its bytes waiting after that.
    virtual size_t flushOwn(double /*now*/) { return 0; }
    virtual size_t ownPending() const { return 0; }
    // The rules: whether its link is read for signs of life, whether it drives a robot
    // now (its link then read for the stop time), and the stop of its robots when it
    // falls silent (the connection stays).
    virtual bool watched() const { return true; }
    virtual bool drives() const { return false; }
    virtual void commanderSilent() {}
    // The client is not reading its output (why: how it showed); the program records
    // it; the loop then drops the client as not reading.
    virtual void notReading(const std::string& /*why*/) {}
    // Once, as the connection starts to end (end() or drop()): the client's robots stop.
    virtual void leaving(Reason /*reason*/, const std::string& /*detail*/) {}
    // The connection closes now: the program's last word about it.
    virtual void closed(Reason /*reason*/, const std::string& /*detail*/) {}

private:
    friend class Loop;
    void startEnding(Reason reason, const std::string& detail);
    void fail(int error);

    Loop* mLoop = nullptr;
    int mId = 0;
    os::Fd mFd;
    robotside::Link mLink;
    bool mEnding = false;
    bool mLeft = false;
    double mEndBy = 0;
    Reason mReason = Reason::None;
    std::string mDetail;
    short mRevents = 0;
    size_t mSlot = SIZE_MAX; // its place in the loop's poll set (Loop::Slot)
    size_t mQueued = 0;      // bytes in its queues (Queue::setOwner)
};

// What the program does around its connections.
class Program
{
public:
    virtual ~Program() = default;
    // The object of a client just accepted as connection `id`; the loop then gives it its
    // socket, calls opened() and writes what it queued.
    virtual std::unique_ptr<Connection> accepted(int id) = 0;
    // A connection refused past the client limit.
    virtual void refused(int limit) = 0;
    // Whether a client from this address is taken, asked before accepted(); a refused one
    // is closed at once (the program logs why).
    virtual bool admit(const sockaddr* /*from*/, socklen_t /*length*/) { return true; }
    // At the start of a round, before any client is served; false skips the round.
    virtual bool beforeRound() { return true; }
    // Its own descriptors after the clients' (tovrin-sim's control file) and timers;
    // polled() gets the whole poll set back, in which they keep their places.
    virtual void addPollFds(std::vector<pollfd>& /*fds*/, Deadline& /*wake*/) {}
    virtual void polled(const std::vector<pollfd>& /*fds*/) {}
    // After the clients were read and written, before the checks.
    virtual void afterServe() {}
    // When the loop ends, before the remaining connections close with the stop reason.
    virtual void stopping() {}
};

struct Options
{
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;
    std::string logPath{};
    Limits limits{};
    size_t outputBudget = 64u << 20; // used when limits.outputBudget is 0
    // A closing connection gets this long to write what it owes; 0: one last write.
    double flushWithin = 0;
    Reason stopReason = Reason::ServerStopped; // of the connections left at the end
    // The clock of every time the loop and the program use, s (steady).
    std::function<double()> now{};
    // Called on the loop's thread, outside the lock, at least once a second while the loop
    // turns (a service manager's watchdog).
    std::function<void()> heartbeat{};
    const char* name = "server"; // "the server is already running"
    // At most what a connection's ownPending() counts beyond the queues it gave an owner:
    // while the queues' total and this for each connection stay within the budget, the
    // budget's walk over every connection is not needed.
    size_t ownPendingBeyondQueues = 0;
};

class Loop
{
public:
    Loop(Options options, Program& program);
    ~Loop(); // stops
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Binds and listens, opens the log; throws std::runtime_error when it cannot.
    void listen();
    bool listening() const { return bool(mListener); }
    void start();
    void run();
    void stop();
    // Async-signal-safe (a flag and a pipe): the loop ends soon / reopens its log file.
    void requestStop() noexcept;
    void requestReopenLog() noexcept;
    // Wakes the loop for a new round (from another thread).
    void wake() noexcept;

    std::mutex& mutex() const { return mMutex; }
    std::condition_variable& changed() const { return mChanged; }
    // Under mutex():
    uint16_t port() const { return mPort; }
    const std::string& address() const { return mAddress; }
    size_t clientCount() const { return mClientCount; }
    EventLog& log() { return mLog; }
    const Options& options() const { return mOptions; }
    double now() const { return mOptions.now(); }
    std::chrono::nanoseconds cpuTime() const;
    // Bytes in every connection's queues that have an owner (Queue::setOwner).
    size_t queuedBytes() const { return mQueuedTotal; }
    // The connections, oldest first; on the loop's thread.
    const std::vector<std::unique_ptr<Connection>>& connections() const { return mConnections; }
    // Writes what c's client is owed, as far as its socket takes it.
    void write(Connection& c);
    // Closes every connection now with reason (under mutex(), on the loop's thread).
    void closeAll(Reason reason);

private:
    friend class Connection;
    // Where a connection is in the poll set and what it waits for, in the order of the
    // connections: each round reads these instead of every connection.
    struct Slot
    {
        size_t fdIndex = 0;  // its socket's entry in mFds; its own descriptors follow
        size_t fdCount = 0;  // its socket and its own descriptors
        double wakeAt = 0;   // its earliest time: a deadline of its, a drain, its end
        double pollAt = 0;   // the same as the poll's timeout counts it
        bool touched = true; // changed since its entries were made
        bool served = false; // served in this round
        bool hadEvents = false;
    };
    void loop();
    int buildPollSet();
    // Its entries and times anew; false when its descriptors are not as many as before.
    bool refresh(size_t i, double now, bool append);
    // Whether connection i is served, checked and written in this round.
    bool serves(size_t i) const
    {
        return i >= mSlots.size() || mSlots[i].served || mSlots[i].touched;
    }
    void serve();
    void accept();
    void read(Connection& c);
    // Writes what c's client and the program's own side are owed.
    void flush(Connection& c);
    void watchLink(Connection& c, double now);
    double nextReading(const Connection& c) const;
    void check();
    void enforceOutputBudget();
    void removeFinished();
    void close(size_t i);

    Options mOptions;
    Program& mProgram;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    EventLog mLog;
    os::Fd mListener, mWakeRead, mWakeWrite;
    std::atomic<bool> mStopRequested{false};
    std::atomic<bool> mReopenRequested{false};
    std::thread mThread;
    uint16_t mPort = 0;
    std::string mAddress;
    size_t mClientCount = 0;
    bool mHaveCpuClock = false;
    clockid_t mCpuClock{};
    std::vector<std::unique_ptr<Connection>> mConnections;
    std::vector<pollfd> mFds;
    std::vector<Slot> mSlots;   // of mConnections, while mLayoutChanged is false
    bool mLayoutChanged = true; // connections came or went: the poll set is made anew
    size_t mClientsEnd = 0;     // where the program's own descriptors start in mFds
    std::vector<pollfd> mScratch;
    size_t mQueuedTotal = 0;
    int mNextId = 1;
    double mAcceptPausedUntil = 0;
    double mLastBeat = -1;
};

} // namespace serving

#endif
