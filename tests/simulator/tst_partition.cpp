// A silent network partition between the client layer and the simulator, in two network
// namespaces this test makes (a veth pair, 10.77.0.1 and 10.77.0.2 only inside them),
// with nftables dropping every packet that arrives over the veth on either side.
// It checks that the robot stops on its own within 3.5 s (the simulator's "commander
// silent" rule; the connection stays), as a watching client on the simulator's side sees
// it; that the layer reports the dead link 20 to 25 s after the cut (a PlayerError from
// SetSpeed) and the simulator drops the connection as "client silent"; and that a new
// connection works once the partition is lifted. It prints the measured times.
//
// Needs root, `ip` and `nft`; otherwise it exits with status 77, which CTest counts as
// skipped. The namespaces are removed on exit, and ones left by a killed run are
// removed at the next start.
#include "Checks.h"
#include "LinkEmulator.h"
#include "SimClient.h"
#include "simulator/Server.h"

#include <libplayerc++/playerc++.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

using namespace protocol;
using namespace simtest;
using netem::run;
using Clock = std::chrono::steady_clock;

namespace {

using checks::check;
using checks::failures;
using checks::kSkip;
using checks::since;

// Bounds in s: the robot's stop; the layer's report (the kernel's 20 s user timeout,
// then the next command); hang guards for the waits.
constexpr double kStopBound = 3.5;
constexpr double kReportFrom = 20.0;
constexpr double kReportBound = 25.0;
constexpr double kHang = 40.0;
const std::string kSimAddress = "10.77.0.1";
const std::string kPrefix = "tovrin-part-";

// The two namespaces and the veth pair between them; removed in the destructor.
class Network
{
public:
    Network()
    {
        const std::string id = std::to_string(::getpid());
        sim = kPrefix + id + "-sim";
        cli = kPrefix + id + "-cli";
        simIf = "tvs" + id;
        cliIf = "tvc" + id;
    }
    ~Network()
    {
        run("ip netns del " + sim);
        run("ip netns del " + cli);
    }
    // Empty on success, else what failed.
    std::string create()
    {
        const std::string steps[] = {
            "ip netns add " + sim,
            "ip netns add " + cli,
            "ip -n " + sim + " link set lo up",
            "ip -n " + cli + " link set lo up",
            "ip -n " + sim + " link add " + simIf + " type veth peer name " + cliIf + " netns " +
                cli,
            "ip -n " + sim + " addr add " + kSimAddress + "/24 dev " + simIf,
            "ip -n " + cli + " addr add 10.77.0.2/24 dev " + cliIf,
            "ip -n " + sim + " link set " + simIf + " up",
            "ip -n " + cli + " link set " + cliIf + " up",
        };
        for (const std::string& s : steps)
            if (!run(s))
                return s;
        return "";
    }
    // Every packet arriving over the veth is dropped, on both sides: nothing is refused,
    // nothing arrives. The simulator's side is cut first; *aClientCutAt (when given) is
    // when the client's side is cut too. One nft transaction a side keeps the two close.
    bool partition(bool on, Clock::time_point* aClientCutAt = nullptr)
    {
        bool ok = true;
        for (const auto& [ns, dev] : {std::pair{sim, simIf}, std::pair{cli, cliIf}}) {
            const std::string nft = "ip netns exec " + ns + " nft ";
            ok = run(nft + (on ? "'add table inet tovrin_partition ; add chain inet "
                                 "tovrin_partition in { type filter hook input priority 0 ; } "
                                 "; add rule inet tovrin_partition in iifname " +
                                     dev + " drop'"
                               : std::string("delete table inet tovrin_partition"))) &&
                 ok;
        }
        if (aClientCutAt)
            *aClientCutAt = Clock::now();
        return ok;
    }
    std::string sim, cli, simIf, cliIf;
};

// The commanded speed in the watcher's next data round; -1 when the round failed.
double watchedSpeed(RawClient& watcher)
{
    const std::vector<Message> round = watcher.dataRound();
    if (round.size() != 3 || round[1].header.interf != kPosition2dInterface)
        return -1;
    return decodePosition2dState(round[1].body.data(), round[1].body.size()).vx;
}

bool waitForSpeed(RawClient& watcher, double speed, double seconds, double* took = nullptr)
{
    const auto t0 = Clock::now();
    while (since(t0) < seconds) {
        if (watchedSpeed(watcher) == speed) {
            if (took)
                *took = since(t0);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Runs in the simulator's namespace from here; returns the exit status.
int partitionTest(Network& net)
{
    if (!netem::enter(net.sim)) {
        std::puts("skipped: cannot enter a network namespace (setns)");
        return kSkip;
    }
    // The listener is made here, in the simulator's namespace; the watcher reaches it over
    // that namespace's loopback, which the partition does not touch.
    sim::Server server(sim::Options{.bindAddress = "0.0.0.0", .port = 0});
    server.start();
    const uint16_t port = server.port();
    RawClient watcher(port);
    watcher.setUp(true, false);

    // The client layer on its own thread, in the other namespace.
    std::atomic<bool> driving{false}, partitioned{false}, gaveUp{false}, reconnected{false},
        looked{false};
    std::atomic<double> reportAfter{-1};
    std::string report;
    // The robot's stop counts from the start of the partition, the layer's report from
    // when the client's side is cut (the commands it sends die from then on).
    Clock::time_point partitionAt, clientCutAt;
    std::thread client([&] {
        if (!netem::enter(net.cli))
            return;
        try {
            PlayerCc::PlayerClient c(kSimAddress, port);
            PlayerCc::Position2dProxy position(&c, 0);
            position.SetMotorEnable(true);
            position.SetSpeed(0.3, 0);
            driving = true;
            while (!partitioned)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Commands go on into the dead link until the layer reports it.
            while (since(clientCutAt) < kHang) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                try {
                    position.SetSpeed(0.3, 0);
                } catch (const PlayerCc::PlayerError& e) {
                    reportAfter = since(clientCutAt);
                    report = e.GetErrorStr();
                    return;
                }
            }
        } catch (const PlayerCc::PlayerError& e) {
            report = "before the partition: " + e.GetErrorStr();
        }
        gaveUp = !driving;
    });

    const auto t0 = Clock::now();
    while (!driving && !gaveUp && since(t0) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    check(driving && waitForSpeed(watcher, 0.3, 5), "the robot drives at 0.3 m/s");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    partitionAt = Clock::now();
    const bool cut = net.partition(true, &clientCutAt);
    partitioned = true;
    check(cut, "the partition is in place");
    std::printf("both sides cut %.2f s after the start\n",
                std::chrono::duration<double>(clientCutAt - partitionAt).count());
    double stopAfter = -1;
    const bool stopped = waitForSpeed(watcher, 0.0, kHang, &stopAfter);
    std::printf("partition to robot stopped (seen by the watcher): %.2f s\n", stopAfter);
    check(stopped && stopAfter <= kStopBound, "the robot stops within 3.5 s of the partition");
    std::string reason;
    bool droppedBeforeStop = false;
    for (const sim::Received& r : server.received()) {
        if (r.event == sim::Event::RobotStopped)
            reason = sim::toText(r.reason, r.detail);
        droppedBeforeStop =
            droppedBeforeStop || (r.event == sim::Event::Disconnect && reason.empty());
    }
    check(reason == "commander silent",
          "the stop is logged as \"commander silent\" (" + reason + ")");
    check(!droppedBeforeStop, "the connection stays when the robot stops");
    client.join();
    std::printf("partition to the layer's report: %.2f s (%s)\n", reportAfter.load(),
                report.c_str());
    check(reportAfter >= kReportFrom && reportAfter <= kReportBound,
          "the layer reports the dead link 20 to 25 s after the cut");
    const bool dropped = server.waitFor(
        [](const std::vector<sim::Received>& record) {
            for (const sim::Received& r : record)
                if (r.event == sim::Event::Disconnect && r.client == 2)
                    return true;
            return false;
        },
        std::chrono::seconds(int(kHang)));
    std::string dropReason;
    for (const sim::Received& r : server.received())
        if (r.event == sim::Event::Disconnect && r.client == 2)
            dropReason = sim::toText(r.reason, r.detail);
    check(dropped && dropReason == "client silent",
          "the simulator drops the silent client as \"client silent\" (" + dropReason + ")");

    check(net.partition(false), "the partition is lifted");
    std::thread again([&] {
        if (!netem::enter(net.cli))
            return;
        try {
            PlayerCc::PlayerClient c(kSimAddress, port);
            PlayerCc::Position2dProxy position(&c, 0);
            position.SetMotorEnable(true);
            position.SetSpeed(0.1, 0);
            c.Read();
            reconnected = true;
            // Connected until the watcher has looked: the robot stops when this client goes.
            while (!looked)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } catch (const PlayerCc::PlayerError& e) {
            report = "after the partition: " + e.GetErrorStr();
        }
    });
    const auto t1 = Clock::now();
    while (!reconnected && since(t1) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool drives = reconnected && waitForSpeed(watcher, 0.1, 5);
    looked = true;
    again.join();
    check(drives, "a new connection drives the robot once the partition is lifted");
    if (failures > 0)
        std::printf("%d check(s) failed; %s\n", failures, report.c_str());
    return failures == 0 ? 0 : 1;
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) {
        std::puts("skipped: needs root for network namespaces and nftables");
        return kSkip;
    }
    for (const char* tool : {"ip", "nft"}) {
        if (!run(std::string("command -v ") + tool)) {
            std::printf("skipped: needs the %s command (packages iproute2, nftables)\n", tool);
            return kSkip;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    netem::removeStale(kPrefix);
    Network net;
    if (const std::string failed = net.create(); !failed.empty()) {
        std::printf("skipped: no network namespace support here (%s failed)\n", failed.c_str());
        return kSkip;
    }
    try {
        return partitionTest(net);
    } catch (const std::exception& e) { // the namespaces still go, with net
        std::printf("FAILED: %s\n", e.what());
        return 1;
    }
}
