// A slow, jittery, lossy link between two network namespaces, for tests and benchmarks.
//
// Three namespaces: the client's, the server's and one in the middle, joined by two veth
// pairs (client - middle - server). The client's side has 10.79.0.1, the server's
// 10.79.0.2, both only inside their namespaces; the middle one has no address. A relay
// thread in the middle takes every Ethernet frame off one veth with a packet socket and
// puts it on the other after the link's delay (plus a uniform jitter), unless it is lost;
// frames of one direction keep their order (a queue, as on a radio link), so jitter
// never reorders them. A cut drops every frame in both directions, or in one: nothing is
// refused, nothing arrives. The veth offloads are off (checksums, segmentation, GRO), so that the
// relay sees whole, checksummed frames of at most one MTU.
//
// Needs root, `ip` and `ethtool`. Namespace names carry the process id; the destructor
// removes them, and removeStale() removes those of processes that are gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace netem {

using Clock = std::chrono::steady_clock;

constexpr const char* kClientAddress = "10.79.0.1";
constexpr const char* kServerAddress = "10.79.0.2";

struct Shape
{
    double delayMs = 0;     // one way, each direction
    double jitterMs = 0;    // uniform in [-jitter, +jitter] around the delay
    double lossPercent = 0; // each frame, each direction
};

// Empty when this process can build links, else why not (for a skip message).
std::string unavailable();

// The prefix of the namespaces a LinkEmulator makes; the process id follows it.
constexpr const char* kNamespacePrefix = "tovrin-netem-";

// Runs a shell command with its output discarded; true when it succeeded.
bool run(const std::string& command);

// Removes the namespaces named prefix + process id (+ anything) of earlier runs whose
// process is gone.
void removeStale(const std::string& prefix = kNamespacePrefix);

// Moves the calling thread into a namespace: sockets it makes from then on live there.
bool enter(const std::string& ns);

class LinkEmulator
{
public:
    // tag tells apart several links of one process (letters and digits, short).
    explicit LinkEmulator(const std::string& tag = "a");
    ~LinkEmulator();
    LinkEmulator(const LinkEmulator&) = delete;
    LinkEmulator& operator=(const LinkEmulator&) = delete;

    // Makes the namespaces and starts the relay; empty on success, else what failed.
    std::string create();

    void setShape(const Shape& shape);
    void setCut(bool cut); // both directions
    // Each direction on its own: client to server, server to client.
    void setCut(bool toServer, bool toClient);

    const std::string& clientNamespace() const { return mClient; }
    const std::string& serverNamespace() const { return mServer; }

    struct Stats
    {
        uint64_t forwarded = 0, lost = 0, cut = 0;
    };
    Stats stats() const;

    // One frame that went through, client to server or back: when the relay took it in
    // and when it put it out. The last kPassages are kept.
    struct Passage
    {
        bool toServer = false;
        size_t bytes = 0;
        Clock::time_point in, out;
    };
    static constexpr size_t kPassages = 4096;
    std::vector<Passage> passages() const;

private:
    void relay(int fdA, int fdB);

    std::string mClient, mMiddle, mServer;
    mutable std::mutex mMutex;
    Shape mShape;
    bool mCut[2] = {false, false}; // client to server, server to client
    Stats mStats;
    std::vector<Passage> mPassages; // a ring of kPassages
    size_t mNextPassage = 0;
    int mStopPipe[2] = {-1, -1};
    struct Thread;
    std::unique_ptr<Thread> mThread;
};

// One line of the simulator's --log, with the time it was read (the simulator flushes
// each line as it writes it, so that is within microseconds of the event).
struct LogLine
{
    Clock::time_point at;
    std::string text;
};

// tovrin-sim in a namespace, listening on kServerAddress:port, with its --log read
// through a pipe. The destructor ends it (SIGTERM, then SIGKILL).
class Simulator
{
public:
    Simulator(const std::string& executable, const std::string& ns, uint16_t port,
              const std::vector<std::string>& extraArgs = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Empty once it listens, else what went wrong.
    std::string start();

    std::vector<LogLine> log() const;
    // Waits until a line from index `from` on contains every one of `parts`; returns its
    // index, or -1 when `seconds` pass first.
    long waitFor(const std::vector<std::string>& parts, double seconds, size_t from = 0) const;

private:
    void readLog(int fd);

    std::string mExecutable, mNamespace;
    uint16_t mPort;
    std::vector<std::string> mExtra;
    pid_t mPid = -1;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<LogLine> mLog;
    bool mLogEnded = false;
    struct Thread;
    std::unique_ptr<Thread> mThread;
};

// True when `line` holds every one of `parts`.
bool contains(const std::string& line, const std::vector<std::string>& parts);

} // namespace netem
