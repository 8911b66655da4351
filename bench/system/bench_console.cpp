// The console program as the operator starts it: time from process start until its
// window is shown and its resident memory then, beside bare Qt widget programs built the
// same way (one of them showing the console's texts), taking turns; and the CPU time it uses while
// connected and idle. Nothing in the console is changed for this: "shown" is seen from outside,
// under the offscreen platform as the main thread's first wait in the event loop's poll, under Xvfb
// as the map of its top-level window.
#include "Ratios.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef TOVRIN_BENCH_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// ---- processes ---------------------------------------------------------------------------

std::vector<std::string> environmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& unset)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const std::string& s : set)
            drop = drop || s.substr(0, s.find('=')) == key;
        for (const std::string& u : unset)
            drop = drop || u == key;
        if (!drop)
            env.push_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

// A child process, ended with SIGTERM (then SIGKILL) when it goes out of scope. Its
// standard output goes to stdoutFd (or nowhere), its standard error nowhere.
class Child
{
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          int stdoutFd = -1, int keepFd = -1)
    {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (stdoutFd >= 0)
            posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
        else
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (keepFd >= 0 && keepFd != 3)
            posix_spawn_file_actions_adddup2(&fa, keepFd, 3);
        std::vector<char*> a, e;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (const std::string& s : env)
            e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        const int rc = posix_spawnp(&mPid, a[0], &fa, nullptr, a.data(), e.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return mPid; }
    bool running()
    {
        if (mPid <= 0)
            return false;
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            return false;
        }
        return true;
    }
    void stop()
    {
        if (mPid <= 0)
            return;
        ::kill(mPid, SIGTERM);
        const auto until = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(mPid, &status, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(mPid, SIGKILL);
                ::waitpid(mPid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        mPid = -1;
    }

private:
    pid_t mPid = -1;
};

std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// "VmRSS:" of /proc/<pid>/status, in kB.
double residentKb(pid_t pid)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6);
    return 0;
}

// utime + stime of the whole process, in clock ticks.
long cpuTicks(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return utime + stime;
}

// Voluntary context switches summed over the process's threads: each is a wake-up.
long wakeups(pid_t pid)
{
    long total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::istringstream in(readFile(dir + "/" + e->d_name + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::atol(line.c_str() + 24);
    }
    ::closedir(d);
    return total;
}

// True while the main thread sleeps in poll or ppoll: the event loop is waiting.
bool waitingInEventLoop(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = readFile(base + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S')
        return false;
    const std::string call = readFile(base + "/syscall");
    const long nr = std::atol(call.c_str());
    return call[0] != 'r' && call[0] != '-' && (nr == 7 || nr == 271); // poll, ppoll
}

// ---- Xvfb --------------------------------------------------------------------------------

#ifdef TOVRIN_BENCH_X11
// What a child writes to fd up to its first newline: less when it closes fd or aWithin
// passes first.
std::string firstLine(int fd, std::chrono::seconds aWithin)
{
    std::string text;
    const auto until = Clock::now() + aWithin;
    while (text.find('\n') == std::string::npos && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    return text;
}

// A private X server for the run, and a connection to it that watches top-level maps.
class XServer
{
public:
    XServer()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        mServer = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "3",
                                                                   "-screen", "0", "1280x1024x24",
                                                                   "-nolisten", "tcp"},
                                          environmentWith({}, {}), -1, fds[1]);
        ::close(fds[1]);
        const std::string number = firstLine(fds[0], std::chrono::seconds(10));
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos)
            throw std::runtime_error("Xvfb did not start");
        mName = ":" + number.substr(0, number.find('\n'));
        mDisplay = XOpenDisplay(mName.c_str());
        if (!mDisplay)
            throw std::runtime_error("cannot open display " + mName);
        XSelectInput(mDisplay, DefaultRootWindow(mDisplay), SubstructureNotifyMask);
        XSync(mDisplay, False);
        mPidAtom = XInternAtom(mDisplay, "_NET_WM_PID", False);
    }
    ~XServer()
    {
        if (mDisplay)
            XCloseDisplay(mDisplay);
    }

    const std::string& name() const { return mName; }
    Display* display() const { return mDisplay; }

    // Drops the events of earlier runs.
    void discardEvents()
    {
        XSync(mDisplay, False);
        while (XPending(mDisplay)) {
            XEvent e;
            XNextEvent(mDisplay, &e);
        }
    }

    // Waits for the map of a top-level window of process pid; returns it, or 0.
    Window waitForMap(pid_t pid, std::chrono::milliseconds timeout)
    {
        const auto until = Clock::now() + timeout;
        for (;;) {
            while (XPending(mDisplay)) {
                XEvent e;
                XNextEvent(mDisplay, &e);
                if (e.type == MapNotify && windowPid(e.xmap.window) == pid)
                    return e.xmap.window;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0)
                return 0;
            pollfd p{ConnectionNumber(mDisplay), POLLIN, 0};
            ::poll(&p, 1, int(left.count()));
        }
    }

private:
    pid_t windowPid(Window w)
    {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        pid_t pid = -1;
        if (XGetWindowProperty(mDisplay, w, mPidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &after, &data) == Success &&
            data && items == 1 && format == 32)
            pid = pid_t(*reinterpret_cast<unsigned long*>(data));
        if (data)
            XFree(data);
        return pid;
    }

    std::unique_ptr<Child> mServer;
    std::string mName;
    Display* mDisplay = nullptr;
    Atom mPidAtom = 0;
};

std::unique_ptr<XServer> gX;
std::string gXError;

XServer* xServer()
{
    if (!gX && gXError.empty()) {
        try {
            gX = std::make_unique<XServer>();
        } catch (const std::exception& e) {
            gXError = e.what();
        }
    }
    return gX.get();
}
#endif

// ---- start until shown --------------------------------------------------------------------

enum class Platform
{
    Offscreen,
    Xvfb,
};

// Every start's time until shown and resident memory then, by program and platform
// ("tovrin/offscreen") and ABBA block.
struct Start
{
    double seconds, rssKb;
};
std::map<std::string, std::map<int, std::vector<Start>>> gStarts;

// Starts the program, waits until its window is shown, notes the time and the memory.
void startUntilShown(benchmark::State& state, const std::vector<std::string>& command,
                     Platform platform, const std::string& key, int block)
{
    double rssTotal = 0;
    for (auto _ : state) {
        std::vector<std::string> env;
        if (platform == Platform::Offscreen) {
            env = environmentWith({"QT_QPA_PLATFORM=offscreen"}, {});
        } else {
#ifdef TOVRIN_BENCH_X11
            XServer* x = xServer();
            if (!x) {
                state.SkipWithError(("no X server: " + gXError).c_str());
                break;
            }
            x->discardEvents();
            env = environmentWith({"DISPLAY=" + x->name()}, {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY"});
#else
            state.SkipWithError("built without Xlib");
            break;
#endif
        }
        const Clock::time_point start = Clock::now();
        Child child(command, env);
        bool shown = false;
        if (platform == Platform::Offscreen) {
            const auto until = start + std::chrono::seconds(20);
            while (!(shown = waitingInEventLoop(child.pid())) && Clock::now() < until &&
                   child.running())
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        } else {
#ifdef TOVRIN_BENCH_X11
            shown = xServer()->waitForMap(child.pid(), std::chrono::seconds(20)) != 0;
#endif
        }
        const Clock::time_point seen = Clock::now();
        if (!shown) {
            state.SkipWithError("the window was not shown within 20 s");
            break;
        }
        const double rss = residentKb(child.pid());
        const double seconds = std::chrono::duration<double>(seen - start).count();
        rssTotal += rss;
        gStarts[key][block].push_back({seconds, rss});
        state.SetIterationTime(seconds);
        state.PauseTiming();
        child.stop();
        state.ResumeTiming();
    }
    if (state.iterations() > 0)
        state.counters["rss_kB"] = rssTotal / double(state.iterations());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One start figure (time or memory) of key over its yardstick: per ABBA block the ratio of
// the two programs' medians in that block, printed as min / median / max over the blocks.
void printBlockRatios(const char* what, const std::string& key, const std::string& yardstick,
                      bool memory, const char* target)
{
    const auto a = gStarts.find(key), b = gStarts.find(yardstick);
    if (a == gStarts.end() || b == gStarts.end()) {
        std::printf("%-52s n/a (%s or %s did not run)\n", what, key.c_str(), yardstick.c_str());
        return;
    }
    std::vector<double> ratios, all[2];
    for (const auto& [block, starts] : a->second) {
        const auto other = b->second.find(block);
        if (other == b->second.end())
            continue;
        double m[2];
        for (int side = 0; side < 2; ++side) {
            std::vector<double> v;
            for (const Start& s : side == 0 ? starts : other->second)
                v.push_back(memory ? s.rssKb / 1024 : s.seconds * 1000);
            all[side].insert(all[side].end(), v.begin(), v.end());
            m[side] = median(v);
        }
        if (m[1] > 0)
            ratios.push_back(m[0] / m[1]);
    }
    if (ratios.empty())
        return;
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-52s %.3f / %.3f / %.3fx  (%.1f vs %.1f %s; target %s)\n", what, ratios.front(),
                median(ratios), ratios.back(), median(all[0]), median(all[1]), memory ? "MB" : "ms",
                target);
}

// ---- connected and idle -----------------------------------------------------------------------

// The console against tovrin-sim under Xvfb: Connect by Alt+C, then 10 s of nothing.
void idleConnected(benchmark::State& state)
{
#ifdef TOVRIN_BENCH_X11
    XServer* x = xServer();
    if (!x) {
        state.SkipWithError(("no X server: " + gXError).c_str());
        return;
    }
    char dirName[] = "/tmp/tovrin-idle-XXXXXX";
    if (!::mkdtemp(dirName)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string log = std::string(dirName) + "/sim.log";
    for (auto _ : state) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        Child sim({TOVRIN_SIM_PROGRAM, "--port", "0", "--log", log}, environmentWith({}, {}),
                  out[1]);
        ::close(out[1]);
        const std::string banner = firstLine(out[0], std::chrono::seconds(10));
        ::close(out[0]);
        const size_t colon = banner.rfind(':');
        if (banner.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
            state.SkipWithError("tovrin-sim did not start");
            break;
        }
        const std::string port = std::to_string(std::atoi(banner.c_str() + colon + 1));

        x->discardEvents();
        const std::vector<std::string> env =
            environmentWith({"DISPLAY=" + x->name()}, {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY"});
        Child console({TOVRIN_PROGRAM, "-h", "127.0.0.1", "-p", port}, env);
        const Window w = x->waitForMap(console.pid(), std::chrono::seconds(20));
        if (!w) {
            state.SkipWithError("the console window was not shown");
            break;
        }
        // No window manager here: give the window the focus directly, then type Alt+C.
        XSetInputFocus(x->display(), w, RevertToParent, CurrentTime);
        XSync(x->display(), False);
        {
            Child key({"xdotool", "key", "--clearmodifiers", "alt+c"}, env);
            const auto keyUntil = Clock::now() + std::chrono::seconds(10);
            while (key.running() && Clock::now() < keyUntil)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Connected once the camera has been opened.
        bool connected = false;
        const auto connectUntil = Clock::now() + std::chrono::seconds(10);
        while (!(connected = readFile(log).find("\"dev_interf\":40") != std::string::npos) &&
               Clock::now() < connectUntil)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!connected) {
            state.SkipWithError("Alt+C did not connect the console (is xdotool installed?)");
            break;
        }
        // Let the repaint after connecting finish, then watch.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long ticks0 = cpuTicks(console.pid());
        const long wakes0 = wakeups(console.pid());
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const long ticks1 = cpuTicks(console.pid());
        const long wakes1 = wakeups(console.pid());
        state.SetIterationTime(10.0);
        state.counters["cpu_ticks"] = double(ticks1 - ticks0);
        state.counters["wakeups"] = double(wakes1 - wakes0);
        state.counters["tick_ms"] = 1000.0 / double(::sysconf(_SC_CLK_TCK));
    }
    ::unlink(log.c_str());
    ::rmdir(dirName);
#else
    state.SkipWithError("built without Xlib");
#endif
}

} // namespace

int main(int argc, char** argv)
{
    using benchmark::RegisterBenchmark;
    struct Program
    {
        const char* name;
        std::vector<std::string> command;
    };
    const Program programs[] = {{"tovrin", {TOVRIN_PROGRAM}},
                                {"minimal_qt_texts", {TOVRIN_MINIMAL_QT, "--texts"}},
                                {"minimal_qt", {TOVRIN_MINIMAL_QT}},
                                {"minimal_qt_text", {TOVRIN_MINIMAL_QT, "--text"}}};
    const std::pair<const char*, Platform> platforms[] = {{"offscreen", Platform::Offscreen},
                                                          {"xvfb", Platform::Xvfb}};
    // The programs take turns in blocks of A B C D D C B A, 3 starts a turn, so that a
    // machine getting busier or quieter during the run favours none of them.
    constexpr int kBlocks = 8;
    const size_t count = std::size(programs);
    for (const auto& platform : platforms)
        for (int block = 1; block <= kBlocks; ++block)
            for (size_t turn = 0; turn < 2 * count; ++turn) {
                const Program& p = programs[turn < count ? turn : 2 * count - 1 - turn];
                const std::string key = std::string(p.name) + "/" + platform.first;
                RegisterBenchmark(("start/" + key).c_str(),
                                  [p, platform, key, block](benchmark::State& s) {
                                      startUntilShown(s, p.command, platform.second, key, block);
                                  })
                    ->UseManualTime()
                    ->Iterations(3)
                    ->Unit(benchmark::kMillisecond);
            }
    RegisterBenchmark("idle/tovrin_connected_10s", idleConnected)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // One untimed start of each, so that none pays for a cold file cache.
    for (const Program& p : programs) {
        Child warm(p.command, environmentWith({"QT_QPA_PLATFORM=offscreen"}, {}));
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (!waitingInEventLoop(warm.pid()) && Clock::now() < until && warm.running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nRatios, min / median / max over %d ABBA blocks of the blocks' medians "
                "(medians of all starts in brackets):\n",
                kBlocks);
    for (const auto& platform : platforms) {
        const std::string on = std::string("/") + platform.first;
        const std::string at = std::string(", ") + platform.first;
        printBlockRatios(("start until shown" + at).c_str(), "tovrin" + on, "minimal_qt_texts" + on,
                         false, "<= 1.2");
        printBlockRatios(("resident memory when shown" + at).c_str(), "tovrin" + on,
                         "minimal_qt_texts" + on, true, "information");
        // Against an empty window (no fonts loaded) and one with a single line of text.
        printBlockRatios(("  start, vs an empty window" + at).c_str(), "tovrin" + on,
                         "minimal_qt" + on, false, "information");
        printBlockRatios(("  memory, vs an empty window" + at).c_str(), "tovrin" + on,
                         "minimal_qt" + on, true, "information");
        printBlockRatios(("  start, vs a window with one text" + at).c_str(), "tovrin" + on,
                         "minimal_qt_text" + on, false, "information");
    }
    if (const auto* r = reporter.find("idle/tovrin_connected_10s")) {
        const auto ticks = r->counters.find("cpu_ticks");
        const auto wakes = r->counters.find("wakeups");
        std::printf("%-52s %8.0f ticks, %.0f wake-ups (target 0 ticks)\n",
                    "connected and idle for 10 s",
                    ticks == r->counters.end() ? -1.0 : ticks->second,
                    wakes == r->counters.end() ? -1.0 : wakes->second);
    }
#ifdef TOVRIN_BENCH_X11
    gX.reset();
#endif
    benchmark::Shutdown();
    return 0;
}
