#include "serving/Loop.h"

#include "os/ErrorText.h"
#include "os/LinkWatch.h"
#include "os/SocketAddress.h"
#include "robotside/Words.h"

#include <fcntl.h>
#include <linux/tcp.h> // struct tcp_info with tcpi_snd_wnd
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <stdexcept>

namespace serving {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxReadPerWakeup = 1024 * 1024; // fairness between clients
constexpr double kAcceptPause = 0.1;              // s
// The heartbeat's period, and so the longest poll while there is one.
constexpr double kBeatEvery = 0.5; // s

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

} // namespace

int Deadline::timeoutMs() const
{
    if (mEarliest == std::numeric_limits<double>::infinity())
        return -1;
    return int(std::clamp((mEarliest - mNow) * 1000.0 + 0.999, 0.0, 3600e3));
}

// --- Connection ------------------------------------------------------------------------

bool Connection::polledNow() const
{
    return mLoop && mSlot < mLoop->mSlots.size() && mLoop->mSlots[mSlot].served && mRevents != 0;
}

void Connection::queueChanged(size_t before, size_t after)
{
    touch();
    mQueued += after - before; // modulo: a queue that shrank subtracts
    if (mLoop)
        mLoop->mQueuedTotal += after - before;
}

void Connection::touch()
{
    // A connection not in the poll set yet is served anyway.
    if (mLoop && mSlot < mLoop->mSlots.size())
        mLoop->mSlots[mSlot].touched = true;
}

void Connection::startEnding(Reason reason, const std::string& detail)
{
    touch();
    mEnding = true;
    mReason = reason;
    mDetail = detail;
    mEndBy = mLoop->now() + mLoop->options().flushWithin;
    if (!mLeft) {
        mLeft = true;
        leaving(reason, detail);
    }
}

void Connection::end(Reason reason, const std::string& detail)
{
    if (!mEnding)
        startEnding(reason, detail);
}

void Connection::drop(Reason reason, const std::string& detail)
{
    if (!mFd) {
        end(reason, detail);
        return;
    }
    touch();
    mFd.reset();
    output().clear();
    if (!mEnding) {
        startEnding(reason, detail);
        return;
    }
    // The client went while what the other side was owed was being written.
    mReason = reason;
    mDetail = detail;
}

void Connection::fail(int error)
{
    // The kernel also gives up (ETIMEDOUT) on a peer that acknowledges but keeps its
    // receive window closed: that one is not reading.
    if (error == ETIMEDOUT && peerWindowClosed(mFd.get())) {
        notReading("receive window closed for " +
                   robotside::secondsText(mLoop->options().limits.dropAfter) + " (" +
                   std::to_string(output().pending()) + " bytes waiting)");
        drop(Reason::NotReading);
    } else {
        drop(socketFailure(error));
    }
}

// --- Loop ------------------------------------------------------------------------------

Loop::Loop(Options options, Program& program) : mOptions(std::move(options)), mProgram(program)
{
    if (!mOptions.now)
        mOptions.now = steadySeconds;
}

Loop::~Loop()
{
    stop();
}

void Loop::listen()
{
    sockaddr_storage addr{};
    socklen_t addrLen = os::socketAddressOf(mOptions.bindAddress, mOptions.port, addr,
                                            "cannot listen on " + mOptions.bindAddress);
    const std::string where = os::withPort(os::unbracketed(mOptions.bindAddress), mOptions.port);
    os::Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        throw std::runtime_error("cannot create a socket: " + os::errorText(errno));
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // An address that is not up yet (at boot) is listened on for when it comes.
    ::setsockopt(fd.get(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0)
        throw std::runtime_error("cannot listen on " + where + ": " + os::errorText(errno));
    addrLen = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &addrLen);
    mAddress = os::nameOf(addr, addrLen);
    mPort = addr.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create the wake-up pipe: " + os::errorText(errno));
    mWakeRead = os::Fd(pipeFds[0]);
    mWakeWrite = os::Fd(pipeFds[1]);
    if (!mOptions.logPath.empty())
        mLog.open(mOptions.logPath);
    mListener = std::move(fd);
}

void Loop::start()
{
    if (mThread.joinable())
        throw std::logic_error(std::string("the ") + mOptions.name + " is already running");
    if (!mListener)
        throw std::logic_error("start() before listen()");
    mStopRequested = false;
    mThread = std::thread([this] { loop(); });
}

void Loop::run()
{
    if (!mListener)
        throw std::logic_error("run() before listen()");
    loop();
}

void Loop::stop()
{
    requestStop();
    if (mThread.joinable())
        mThread.join();
}

void Loop::requestStop() noexcept
{
    mStopRequested = true;
    wake();
}

void Loop::requestReopenLog() noexcept
{
    mReopenRequested = true;
    wake();
}

void Loop::wake() noexcept
{
    // Async-signal-safe: a full pipe already means a wake-up is pending.
    const char c = 1;
    if (mWakeWrite)
        (void)!::write(mWakeWrite.get(), &c, 1);
}

std::chrono::nanoseconds Loop::cpuTime() const
{
    timespec ts{};
    if (!mHaveCpuClock || clock_gettime(mCpuClock, &ts) != 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void Loop::accept()
{
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        os::Fd fd(::accept4(mListener.get(), reinterpret_cast<sockaddr*>(&from), &fromLen,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            // Out of descriptors or memory: the pending connection stays readable, so
            // rest the listener a little instead of spinning on it.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                mAcceptPausedUntil = now() + kAcceptPause;
            return; // EAGAIN, or a connection that went away before we took it
        }
        const Limits& limits = mOptions.limits;
        if (mConnections.size() >= size_t(std::max(0, limits.maxClients))) {
            // Closed at once: the peer sees the end of the stream instead of a wait.
            mProgram.refused(limits.maxClients);
            continue;
        }
        if (!mProgram.admit(reinterpret_cast<const sockaddr*>(&from), fromLen))
            continue;
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        os::watchLink(fd.get(), os::linkWatchSeconds(limits.dropAfter));
        const int id = mNextId++;
        std::unique_ptr<Connection> c = mProgram.accepted(id);
        c->mLoop = this;
        mQueuedTotal += c->mQueued;
        c->mId = id;
        c->mFd = std::move(fd);
        c->mLink = robotside::Link(now());
        c->output().setOwner(c.get());
        mConnections.push_back(std::move(c));
        mClientCount = mConnections.size();
        mLayoutChanged = true;
        Connection& added = *mConnections.back();
        added.opened(os::nameOf(from, fromLen));
        write(added); // a banner goes out in one write, first thing
    }
}

void Loop::write(Connection& c)
{
    if (!c.connected() || c.output().pending() == 0)
        return;
    const int error = c.output().writeTo(c.fd(), now());
    if (error != 0)
        c.fail(error);
}

void Loop::flush(Connection& c)
{
    write(c);
    if (c.ownPending() > 0)
        c.flushOwn(now());
}

void Loop::read(Connection& c)
{
    uint8_t buf[kReadChunk];
    size_t total = 0;
    while (total < kMaxReadPerWakeup && c.connected() && !c.ending() && c.wantsInput()) {
        const Connection::Room own = c.room();
        const Connection::Room into = own.data ? own : Connection::Room{buf, sizeof buf};
        if (into.size == 0)
            return;
        const ssize_t n = ::recv(c.fd(), into.data, into.size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                c.fail(errno);
            return;
        }
        if (n == 0)
            return c.peerClosed();
        total += size_t(n);
        // New bytes are a sign of life: the counters need no reading for them.
        c.mLink.heard(now());
        if (own.data)
            c.filled(size_t(n));
        else
            c.received(buf, size_t(n));
        // A short read took all there was: poll tells when more comes, without a recv that
        // only says EAGAIN.
        if (size_t(n) < into.size)
            return;
    }
}

double Loop::nextReading(const Connection& c) const
{
    // While the client drives, its link is read often enough for the stop time; else for
    // the drop time.
    const Limits& l = mOptions.limits;
    return c.mLink.nextReading(c.drives() ? l.stopAfter : l.dropAfter);
}

void Loop::watchLink(Connection& c, double t)
{
    const Limits& l = mOptions.limits;
    c.mLink.observe(c.fd(), t);
    const double silent = c.mLink.silentFor(t);
    // Client gone: the kernel would not count a client that keeps re-sending its
    // command into a dead return path as silent.
    if (silent >= l.dropAfter)
        return c.drop(Reason::ClientSilent);
    if (silent >= l.stopAfter && c.drives())
        c.commanderSilent();
}

bool Loop::refresh(size_t i, double t, bool append)
{
    Connection& c = *mConnections[i];
    Slot& s = mSlots[i];
    s.touched = false;
    s.served = false;
    s.hadEvents = false;
    Deadline own(t);
    double drainAt = std::numeric_limits<double>::infinity();
    short events = 0;
    if (c.connected()) {
        if (!c.ending() && c.wantsInput())
            events |= POLLIN;
        const double since = c.output().waitingSince();
        if (since >= 0) {
            events |= POLLOUT;
            // Past the drain time with a silent client, the next look is a second
            // away: its silence ends unseen by poll().
            drainAt = since + mOptions.limits.drainWithin;
            own.at(std::max(t + 1.0, drainAt));
        }
        if (!c.ending() && c.watched())
            own.at(nextReading(c));
    }
    if (c.ending())
        own.at(c.mEndBy);
    std::vector<pollfd>& out = append ? mFds : mScratch;
    const size_t first = append ? mFds.size() : 0;
    if (!append)
        mScratch.clear();
    out.push_back({c.fd(), events, 0});
    c.addPollFds(out, own);
    const size_t count = out.size() - first;
    if (append) {
        s.fdIndex = first;
    } else {
        if (count != s.fdCount)
            return false;
        std::copy(mScratch.begin(), mScratch.end(), mFds.begin() + long(s.fdIndex));
    }
    s.fdCount = count;
    s.pollAt = own.earliest();
    s.wakeAt = std::min(own.earliest(), drainAt);
    c.mSlot = i;
    return true;
}

int Loop::buildPollSet()
{
    const double t = now();
    const bool acceptPaused = t < mAcceptPausedUntil;
    Deadline wake(t);
    // Only the connections served in the last round (or touched since) are asked again;
    // the others keep their entries and times.
    bool whole = mLayoutChanged || mSlots.size() != mConnections.size();
    if (!whole) {
        mFds.resize(mClientsEnd);
        for (size_t i = 0; i < mSlots.size() && !whole; ++i) {
            Slot& s = mSlots[i];
            if ((s.served || s.touched) && !refresh(i, t, false))
                whole = true; // its descriptors changed in number
            wake.at(s.pollAt);
        }
    }
    if (whole) {
        wake = Deadline(t);
        mFds.clear();
        mFds.push_back({mWakeRead.get(), POLLIN, 0});
        mFds.push_back({mListener.get(), 0, 0});
        mSlots.assign(mConnections.size(), Slot{});
        for (size_t i = 0; i < mConnections.size(); ++i) {
            refresh(i, t, true);
            wake.at(mSlots[i].pollAt);
        }
        mLayoutChanged = false;
    }
    mFds[1].events = short(acceptPaused ? 0 : POLLIN);
    if (acceptPaused)
        wake.at(mAcceptPausedUntil);
    mClientsEnd = mFds.size();
    mProgram.addPollFds(mFds, wake);
    return wake.timeoutMs();
}

void Loop::serve()
{
    // Connections accepted below are not in the poll set; they are polled from the next
    // round.
    // Most connections are idle in a round: the clock is read once for all of them, and
    // a connection without events, times due or changes is not visited.
    const double t = now();
    const size_t polled = mSlots.size();
    for (size_t i = 0; i < polled; ++i) {
        Slot& s = mSlots[i];
        short any = 0;
        for (size_t k = s.fdIndex; k < s.fdIndex + s.fdCount; ++k)
            any |= mFds[k].revents;
        s.hadEvents = any != 0;
        s.served = s.hadEvents || s.touched || t >= s.wakeAt;
        if (!s.served)
            continue;
        Connection& c = *mConnections[i];
        c.mRevents = mFds[s.fdIndex].revents;
        c.polled(mFds.data() + s.fdIndex + 1);
        if (c.connected() && (c.mRevents & (POLLIN | POLLHUP | POLLERR)))
            read(c);
        // The counters are read when the rules' clock asks: a client that keeps sending
        // needs none (its bytes were its signs of life).
        if (c.connected() && !c.ending() && c.watched() && t >= nextReading(c))
            watchLink(c, now());
        flush(c);
    }
    if (mFds[1].revents & POLLIN)
        accept();
    mProgram.polled(mFds);
    mProgram.afterServe();
}

void Loop::check()
{
    const double t = now();
    const double drainWithin = mOptions.limits.drainWithin;
    for (size_t i = 0; i < mConnections.size(); ++i) {
        if (!serves(i))
            continue; // none of its times came
        Connection& c = *mConnections[i];
        c.check(t);
        const double since = c.output().waitingSince();
        if (!c.connected() || c.ending() || since < 0 || t < since + drainWithin)
            continue;
        // A client without a sign of life is not drained because it is silent, not because
        // it does not read: the link's rules decide about it.
        c.mLink.observe(c.fd(), t);
        if (c.mLink.silentFor(t) < drainWithin) {
            c.notReading("output not drained for " + robotside::secondsText(drainWithin) + " (" +
                         std::to_string(c.output().pending()) + " bytes waiting)");
            c.drop(Reason::NotReading);
        }
    }
    enforceOutputBudget();
}

void Loop::enforceOutputBudget()
{
    const size_t budget =
        mOptions.limits.outputBudget > 0 ? mOptions.limits.outputBudget : mOptions.outputBudget;
    // Within the budget however the connections count: no walk over them.
    if (mQueuedTotal + mConnections.size() * mOptions.ownPendingBeyondQueues <= budget)
        return;
    size_t total = 0;
    for (const auto& c : mConnections)
        total += (c->connected() ? c->output().pending() : 0) + c->ownPending();
    while (total > budget) {
        // The client whose output has waited longest is the likeliest not to read.
        Connection* oldest = nullptr;
        for (const auto& c : mConnections)
            if (c->connected() && c->output().waitingSince() >= 0 &&
                (!oldest || c->output().waitingSince() < oldest->output().waitingSince()))
                oldest = c.get();
        if (!oldest)
            return;
        total -= oldest->output().pending();
        oldest->notReading("over the output budget of all clients (" +
                           std::to_string(oldest->output().pending()) + " bytes waiting)");
        oldest->drop(Reason::NotReading);
    }
}

void Loop::close(size_t i)
{
    Connection& c = *mConnections[i];
    c.closed(c.reason(), c.detail());
    mQueuedTotal -= c.mQueued;
    mConnections.erase(mConnections.begin() + long(i));
    if (i < mSlots.size())
        mSlots.erase(mSlots.begin() + long(i));
    mLayoutChanged = true;
    mClientCount = mConnections.size();
}

void Loop::removeFinished()
{
    const double t = now();
    for (size_t i = mConnections.size(); i-- > 0;) {
        if (!serves(i))
            continue;
        Connection& c = *mConnections[i];
        if (!c.ending())
            continue;
        const bool owes = (c.connected() && c.output().pending() > 0) || c.ownPending() > 0;
        if (!owes || t >= c.mEndBy)
            close(i);
    }
}

void Loop::closeAll(Reason reason)
{
    while (!mConnections.empty()) {
        Connection& c = *mConnections.back();
        c.drop(reason);
        c.mReason = reason;
        c.mDetail.clear();
        c.flushOwn(now()); // the stops, as far as the socket takes them
        close(mConnections.size() - 1);
    }
}

void Loop::loop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHaveCpuClock = pthread_getcpuclockid(pthread_self(), &mCpuClock) == 0;
    }
    try {
        while (!mStopRequested.load()) {
            if (mOptions.heartbeat && (mLastBeat < 0 || now() - mLastBeat >= kBeatEvery)) {
                mLastBeat = now();
                mOptions.heartbeat();
            }
            int timeout = -1;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                timeout = buildPollSet();
            }
            if (mOptions.heartbeat && (timeout < 0 || timeout > int(kBeatEvery * 1000)))
                timeout = int(kBeatEvery * 1000);
            const int rc = ::poll(mFds.data(), mFds.size(), timeout);
            if (rc < 0 && errno != EINTR)
                break;
            std::lock_guard<std::mutex> lock(mMutex);
            if (mFds[0].revents & POLLIN) {
                char drain[64];
                while (::read(mWakeRead.get(), drain, sizeof drain) > 0) {
                }
            }
            if (mReopenRequested.exchange(false))
                mLog.reopen();
            if (!mProgram.beforeRound())
                continue;
            serve();
            check();
            // What the checks queued (a stop) goes out at once.
            for (size_t i = 0; i < mConnections.size(); ++i)
                if (serves(i))
                    flush(*mConnections[i]);
            removeFinished();
        }
    } catch (...) {
        // A fatal error (out of memory): the program's stops still go out, then it ends.
        std::lock_guard<std::mutex> lock(mMutex);
        mProgram.stopping();
        closeAll(mOptions.stopReason);
        mHaveCpuClock = false;
        throw;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mProgram.stopping();
    closeAll(mOptions.stopReason);
    mHaveCpuClock = false; // the thread's clock goes with the thread
}

} // namespace serving
