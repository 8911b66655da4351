/*
 * Builds a network link in software and runs a simulator process on it. LinkEmulator::create()
 * joins three namespaces by two veth pairs and starts a thread that copies frames across the
 * middle one, delaying, dropping or cutting them. Simulator::start() forks a program into a
 * namespace, which must exist by then, and a second thread turns its log pipe into timed lines for
 * waitFor() to search. Callers and threads share state under mMutex, and each destructor stops its
 * thread with a byte on a pipe.
 */
#include "LinkEmulator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace netem {

namespace {

// Interface names, each only inside its namespace.
const char* const kClientIf = "c0";
const char* const kMiddleToClient = "m0";
const char* const kMiddleToServer = "m1";
const char* const kServerIf = "s0";
constexpr size_t kMaxFrame = 1514;    // an MTU of 1500 plus the Ethernet header
constexpr size_t kQueueLimit = 20000; // frames in flight a direction; beyond, tail drop

std::string output(const std::string& command)
{
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    return out;
}

// A packet socket that takes in and sends out whole frames on one interface (of the
// calling thread's namespace), without seeing its own sends.
int packetSocket(const char* interface)
{
    // Protocol 0 receives nothing until bind() names protocol and interface, so no frames from
    // other interfaces slip in first.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = int(::if_nametoindex(interface));
    const int one = 1, buffer = 4 << 20;
    ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (addr.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The command goes through the shell, so names put into it must be plain words. Only exit status 0
// gives true.
bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string unavailable()
{
    if (::geteuid() != 0)
        return "needs root for network namespaces and packet sockets";
    for (const char* tool : {"ip", "ethtool"})
        if (!run(std::string("command -v ") + tool))
            return std::string("needs the ") + tool + " command (packages iproute2, ethtool)";
    return "";
}

void removeStale(const std::string& prefix)
{
    std::istringstream list(output("ip netns list 2>/dev/null"));
    std::string name;
    while (list >> name) {
        // This also skips words such as "(id: 0)" that ip may print after a name.
        if (name.rfind(prefix, 0) != 0)
            continue;
        // strtol stops at the dash: "1234-a-cli" after the prefix gives 1234. Without a number it
        // gives 0, which must not reach kill(), where 0 means the caller's process group.
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // Signal 0 only asks whether the process exists. ESRCH alone proves it gone; EPERM would
        // mean it is alive, so its namespace stays.
        if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            run("ip netns del " + name);
    }
}

// Moves only the calling thread: the relay thread can enter the middle namespace while the rest of
// the process stays where it was.
bool enter(const std::string& ns)
{
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

// The parts may occur in any order; an empty list matches every line.
bool contains(const std::string& line, const std::vector<std::string>& parts)
{
    return std::all_of(parts.begin(), parts.end(),
                       [&](const std::string& p) { return line.find(p) != std::string::npos; });
}

// ---- LinkEmulator

struct LinkEmulator::Thread
{
    std::thread thread;
};

LinkEmulator::LinkEmulator(const std::string& tag)
{
    // Only names are made here. The process id follows the prefix directly, where removeStale()
    // looks for it.
    const std::string base = kNamespacePrefix + std::to_string(::getpid()) + "-" + tag;
    mClient = base + "-cli";
    mMiddle = base + "-mid";
    mServer = base + "-sim";
}

LinkEmulator::~LinkEmulator()
{
    // The byte wakes relay() from its poll. The join must come before the pipe is closed, because
    // the thread still polls its read end.
    if (mThread) {
        const char stop = 1;
        (void)!::write(mStopPipe[1], &stop, 1);
        mThread->thread.join();
    }
    for (int fd : mStopPipe)
        if (fd >= 0)
            ::close(fd);
    for (const std::string& ns : {mClient, mMiddle, mServer})
        run("ip netns del " + ns);
}

// Returns an empty string on success, otherwise the command or step that failed. Namespaces made
// before a failure stay until the destructor.
std::string LinkEmulator::create()
{
    std::vector<std::string> steps;
    for (const std::string& ns : {mClient, mMiddle, mServer}) {
        steps.push_back("ip netns add " + ns);
        steps.push_back("ip -n " + ns + " link set lo up");
    }
    // Nothing joins the two middle interfaces but relay(), so client and server share one /24 as
    // if on a single cable.
    steps.push_back("ip -n " + mMiddle + " link add " + kMiddleToClient + " type veth peer name " +
                    kClientIf + " netns " + mClient);
    steps.push_back("ip -n " + mMiddle + " link add " + kMiddleToServer + " type veth peer name " +
                    kServerIf + " netns " + mServer);
    steps.push_back("ip -n " + mClient + " addr add " + kClientAddress + "/24 dev " + kClientIf);
    steps.push_back("ip -n " + mServer + " addr add " + kServerAddress + "/24 dev " + kServerIf);
    for (const auto& [ns, dev] :
         {std::pair{mClient, kClientIf}, std::pair{mMiddle, kMiddleToClient},
          std::pair{mMiddle, kMiddleToServer}, std::pair{mServer, kServerIf}}) {
        // With offloads on, the kernel could pass merged frames above kMaxFrame, which relay()
        // drops, or frames whose checksums are not yet filled in.
        steps.push_back("ip netns exec " + ns + " ethtool -K " + dev +
                        " rx off tx off sg off tso off gso off gro off");
        steps.push_back("ip -n " + ns + " link set " + dev + " up");
    }
    // Frames carry the far end's hardware address, so the middle interfaces must accept frames
    // meant for others.
    for (const char* dev : {kMiddleToClient, kMiddleToServer})
        steps.push_back("ip -n " + mMiddle + " link set " + dev + " promisc on");
    for (const std::string& s : steps)
        if (!run(s))
            return s;

    if (::pipe2(mStopPipe, O_CLOEXEC) != 0)
        return "pipe";
    std::promise<std::string> ready;
    std::future<std::string> started = ready.get_future();
    mThread = std::make_unique<Thread>();
    mThread->thread = std::thread([this, &ready] {
        if (!enter(mMiddle)) {
            ready.set_value("entering " + mMiddle);
            return;
        }
        const int a = packetSocket(kMiddleToClient);
        const int b = packetSocket(kMiddleToServer);
        if (a < 0 || b < 0) {
            ready.set_value(std::string("packet socket: ") + std::strerror(errno));
        } else {
            ready.set_value("");
            relay(a, b);
        }
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
    });
    // Waits for the thread's report: after an empty result both sockets are bound.
    return started.get();
}

// Applies to frames that arrive from now on. Queued ones keep their due time, and after the delay
// is lowered new ones still wait behind them.
void LinkEmulator::setShape(const Shape& shape)
{
    std::lock_guard lock(mMutex);
    mShape = shape;
}

void LinkEmulator::setCut(bool cut)
{
    setCut(cut, cut);
}

void LinkEmulator::setCut(bool toServer, bool toClient)
{
    std::lock_guard lock(mMutex);
    // The indices match relay()'s directions: 0 is client to server, 1 is the way back.
    mCut[0] = toServer;
    mCut[1] = toClient;
}

LinkEmulator::Stats LinkEmulator::stats() const
{
    std::lock_guard lock(mMutex);
    return mStats;
}

std::vector<LinkEmulator::Passage> LinkEmulator::passages() const
{
    std::lock_guard lock(mMutex);
    // Oldest first. Once the ring is full, mNextPassage marks the oldest entry; before that it is
    // 0 and the second range is empty. With room for 4, six passages are stored as 5, 6, 3, 4 with
    // mNextPassage 2, and come out as 3, 4, 5, 6.
    std::vector<Passage> out(mPassages.begin() + long(mNextPassage), mPassages.end());
    out.insert(out.end(), mPassages.begin(), mPassages.begin() + long(mNextPassage));
    return out;
}

// Runs until the stop pipe wakes it or polling fails. fdA faces the client and fdB the server. The
// queues and the random generator belong to this thread alone; the shape, cuts, statistics and
// passages need the lock.
void LinkEmulator::relay(int fdA, int fdB)
{
    struct Frame
    {
        Clock::time_point in, due;
        std::vector<uint8_t> bytes;
    };
    const int in[2] = {fdA, fdB}, out[2] = {fdB, fdA};
    std::deque<Frame> queue[2];
    // The default seed repeats the same draws in each run, but both directions share them, so
    // which frame gets which draw depends on arrival order.
    uint64_t seed = 17;
    if (const char* s = std::getenv("TOVRIN_NETEM_SEED"))
        seed = std::strtoull(s, nullptr, 10);
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<uint8_t> buf(65536);

    for (;;) {
        // Sleep until a frame is due or one arrives.
        Clock::time_point next = Clock::time_point::max();
        for (const auto& q : queue)
            if (!q.empty())
                next = std::min(next, q.front().due);
        timespec timeout{};
        timespec* wait = nullptr;
        if (next != Clock::time_point::max()) {
            // Only the fronts matter, as due times never decrease within a queue. An overdue frame
            // gives a zero wait; 1.5 s becomes tv_sec 1 and tv_nsec 500000000. With both queues
            // empty, wait stays null and ppoll() sleeps until input.
            const auto left = std::max(Clock::duration::zero(), next - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = time_t(ns / 1000000000);
            timeout.tv_nsec = long(ns % 1000000000);
            wait = &timeout;
        }
        pollfd p[3] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
        if (::ppoll(p, 3, wait, nullptr) < 0 && errno != EINTR)
            return;
        if (p[2].revents)
            return;

        for (int dir = 0; dir < 2; ++dir) {
            if (!(p[dir].revents & POLLIN))
                continue;
            for (;;) {
                sockaddr_ll from{};
                socklen_t fromLen = sizeof from;
                const ssize_t n = ::recvfrom(in[dir], buf.data(), buf.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n < 0)
                    break;
                // The outgoing test also covers a kernel that refuses PACKET_IGNORE_OUTGOING;
                // without it, relayed frames could come back. An Ethernet header alone takes 14
                // bytes.
                if (from.sll_pkttype == PACKET_OUTGOING || n < 14 || size_t(n) > kMaxFrame)
                    continue;
                const Clock::time_point now = Clock::now();
                std::lock_guard lock(mMutex);
                if (mCut[dir]) {
                    ++mStats.cut;
                    continue;
                }
                // The draw is below 1, so 0 percent loses nothing and 100 percent loses every
                // frame.
                if (unit(random) * 100.0 < mShape.lossPercent) {
                    ++mStats.lost;
                    continue;
                }
                auto& q = queue[dir];
                if (q.size() >= kQueueLimit) {
                    ++mStats.lost;
                    continue;
                }
                // With delay 50, jitter 10 and a draw of 0.25 the frame waits 50 + (0.5 - 1) * 10
                // = 45 ms. A negative sum becomes 0.
                const double ms =
                    std::max(0.0, mShape.delayMs + (2 * unit(random) - 1) * mShape.jitterMs);
                Clock::time_point due = now + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double, std::milli>(ms));
                // If the frame ahead is due at 60 ms and this one at 55, both go at 60.
                if (!q.empty())
                    due = std::max(due, q.back().due); // one queue: no reordering
                q.push_back({now, due, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
            }
        }

        const Clock::time_point now = Clock::now();
        for (int dir = 0; dir < 2; ++dir) {
            auto& q = queue[dir];
            while (!q.empty() && q.front().due <= now) {
                bool cut;
                {
                    // The lock ends before the write, so sending does not hold up setters and
                    // readers.
                    std::lock_guard lock(mMutex);
                    cut = mCut[dir];
                    ++(cut ? mStats.cut : mStats.forwarded);
                    if (!cut) {
                        const Passage passage{dir == 0, q.front().bytes.size(), q.front().in, now};
                        if (mPassages.size() < kPassages) {
                            mPassages.push_back(passage);
                        } else {
                            mPassages[mNextPassage] = passage;
                            mNextPassage = (mNextPassage + 1) % kPassages;
                        }
                    }
                }
                if (!cut) // a frame still in flight when the link is cut is lost too
                    (void)!::write(out[dir], q.front().bytes.data(), q.front().bytes.size());
                q.pop_front();
            }
        }
    }
}

// ---- Simulator

struct Simulator::Thread
{
    std::thread thread;
    int stop[2] = {-1, -1};
};

Simulator::Simulator(const std::string& executable, const std::string& ns, uint16_t port,
                     const std::vector<std::string>& extraArgs)
    : mExecutable(executable), mNamespace(ns), mPort(port), mExtra(extraArgs)
{
}

Simulator::~Simulator()
{
    // The process ends first, while the thread still drains its output, so a full pipe does not
    // block its shutdown. It gets 50 waits of 20 ms, about a second, before SIGKILL.
    if (mPid > 0) {
        ::kill(mPid, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(mPid, nullptr, WNOHANG) == mPid) {
                mPid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    if (mThread) {
        const char stop = 1;
        (void)!::write(mThread->stop[1], &stop, 1);
        mThread->thread.join();
        ::close(mThread->stop[0]);
        ::close(mThread->stop[1]);
    }
}

std::string Simulator::start()
{
    int logPipe[2], outPipe[2];
    if (::pipe2(logPipe, O_CLOEXEC) != 0)
        return "pipe";
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(logPipe[0]);
        ::close(logPipe[1]);
        return "pipe";
    }
    // Everything the child needs is made before fork: after it only system calls.
    const std::string nsPath = "/run/netns/" + mNamespace;
    std::vector<std::string> args = {mExecutable,           "--bind", kServerAddress, "--port",
                                     std::to_string(mPort), "--log",  "/dev/fd/3"};
    args.insert(args.end(), mExtra.begin(), mExtra.end());
    // The pointers lead into args, which must stay unchanged until execv().
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();

    mPid = ::fork();
    if (mPid < 0)
        return "fork";
    if (mPid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is tied to the thread that forked: when that thread ends, the simulator
        // is killed. A parent gone before prctl() would send no signal, so the child checks for
        // that here.
        if (::getppid() != parent)
            ::_exit(127);
        const int nsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0)
            ::_exit(127);
        ::dup2(outPipe[1], 1);
        ::dup2(logPipe[1], 3); // dup2 clears close-on-exec on the copy
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(logPipe[1]);
    ::close(outPipe[1]);

    mThread = std::make_unique<Thread>();
    if (::pipe2(mThread->stop, O_CLOEXEC) != 0)
        return "pipe";
    // Standard output is read for "listening on" and then drained, so the simulator never
    // blocks on it.
    auto listening = std::make_shared<std::promise<bool>>();
    // The thread shares ownership of the promise, so it can still answer after start() has timed
    // out and returned.
    std::future<bool> listens = listening->get_future();
    mThread->thread = std::thread([this, logFd = logPipe[0], outFd = outPipe[0], listening] {
        std::string pending[2];
        bool told = false;
        pollfd p[3] = {{logFd, POLLIN, 0}, {outFd, POLLIN, 0}, {mThread->stop[0], POLLIN, 0}};
        char buf[8192];
        // Index 0 is the log, 1 is standard output. A finished stream gets descriptor -1, which
        // poll() ignores.
        while (p[0].fd >= 0 || p[1].fd >= 0) {
            if (::poll(p, 3, -1) < 0 && errno != EINTR)
                break;
            if (p[2].revents)
                break;
            for (int i = 0; i < 2; ++i) {
                if (!p[i].revents)
                    continue;
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(p[i].fd);
                    p[i].fd = -1;
                    if (i == 0) {
                        std::lock_guard lock(mMutex);
                        // Lets waitFor() give up early, as no more lines can come.
                        mLogEnded = true;
                        mChanged.notify_all();
                    } else if (!told) {
                        // told keeps the promise to one answer, as a second set_value() would
                        // throw. Output that ends first, as when execv() fails, counts as a failed
                        // start.
                        told = true;
                        listening->set_value(false);
                    }
                    continue;
                }
                const Clock::time_point at = Clock::now();
                pending[i].append(buf, size_t(n));
                // Only whole lines are taken: from "abc", a newline and "de", the line "abc" goes
                // out and "de" waits for more. Lines completed by one read share its time.
                for (size_t nl; (nl = pending[i].find('\n')) != std::string::npos;) {
                    std::string line = pending[i].substr(0, nl);
                    pending[i].erase(0, nl + 1);
                    if (i == 0) {
                        std::lock_guard lock(mMutex);
                        mLog.push_back({at, std::move(line)});
                        mChanged.notify_all();
                    } else if (!told && line.rfind("listening on", 0) == 0) {
                        told = true;
                        listening->set_value(true);
                    }
                }
                if (pending[i].size() > (1u << 20)) // no line that long: keep memory bounded
                    pending[i].clear();
            }
        }
        for (int i = 0; i < 2; ++i)
            if (p[i].fd >= 0)
                ::close(p[i].fd);
        if (!told)
            listening->set_value(false);
    });
    if (listens.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !listens.get())
        return "tovrin-sim did not start listening in " + mNamespace;
    return "";
}

std::vector<LogLine> Simulator::log() const
{
    std::lock_guard lock(mMutex);
    return mLog;
}

// Returns the index of the first match at or after from, or -1. Lines already logged count, so
// pass the last result plus one to find a later match.
long Simulator::waitFor(const std::vector<std::string>& parts, double secondsToWait,
                        size_t from) const
{
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(secondsToWait));
    std::unique_lock lock(mMutex);
    // i keeps its place across waits, so no line is searched twice. Waiting releases the lock,
    // which lets the thread add lines.
    for (size_t i = from;;) {
        for (; i < mLog.size(); ++i)
            if (contains(mLog[i].text, parts))
                return long(i);
        // A line may arrive just as the time runs out, so new lines are searched once more before
        // giving up.
        if (mLogEnded || mChanged.wait_until(lock, end) == std::cv_status::timeout) {
            for (; i < mLog.size(); ++i)
                if (contains(mLog[i].text, parts))
                    return long(i);
            return -1;
        }
    }
}

} // namespace netem
