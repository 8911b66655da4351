// The network fuzzer (tests/support/PlayerFuzz.h) against the kit's Player with Stage, all on
// loopback, while a well-behaved operator drives and reads rounds:
//   bench_guard_fuzz guard [SECONDS] [PEERS] [SEED]   through tovrin-guard (in-process);
//       default 600 s, 4 peer threads, seeds from 1000; the logs in /tmp/bench_guard_fuzz-PID-*
//   bench_guard_fuzz straight [SECONDS] [PEERS]  the fuzzer straight at Player: how long it
//       lives (the operator straight too)
// Prints the messages and connections sent, whether Player is alive at the end (or when it
// died), and the operator's round time (command and data round to its SYNCH) min / median /
// p99 / max.
#include "guard/Guard.h"
#include "support/PlayerFuzz.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: bench_guard_fuzz guard|straight [SECONDS] [PEERS]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || (std::strcmp(argv[1], "guard") != 0 && std::strcmp(argv[1], "straight") != 0))
        return usage();
    const bool throughGuard = std::strcmp(argv[1], "guard") == 0;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 600;
    const int peerThreads = argc > 3 ? std::atoi(argv[3]) : 4;
    const uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000;
    const std::string files = "/tmp/bench_guard_fuzz-" + std::to_string(::getpid());
    const char* kit = std::getenv("TOVRIN_PLAYER_KIT");
    const std::string kitDir = kit ? kit : TOVRIN_PLAYER_KIT;
    if (kitDir.empty()) {
        std::fprintf(stderr, "bench_guard_fuzz: no Player kit\n");
        return 77;
    }
    std::signal(SIGPIPE, SIG_IGN);
    playerfuzz::KitPlayer player(kitDir, playerfuzz::freePort(), files + "-player.log");
    if (!player.waitListening()) {
        std::fprintf(stderr, "bench_guard_fuzz: the kit's Player did not start\n");
        return 1;
    }
    std::unique_ptr<guard::Guard> relay;
    uint16_t port = player.port();
    if (throughGuard) {
        guard::Options o;
        o.serverPort = player.port();
        o.port = 0;
        o.keepEvents = false;
        o.logPath = files + "-guard.log";
        relay = std::make_unique<guard::Guard>(o);
        relay->start();
        port = relay->port();
    }
    playerfuzz::Operator op;
    if (!op.connect(port)) {
        std::fprintf(stderr, "bench_guard_fuzz: the operator could not set up\n");
        return 1;
    }
    playerfuzz::Stats stats;
    std::atomic<bool> stop{false};
    std::vector<std::thread> peers;
    for (int i = 0; i < peerThreads; ++i)
        peers.emplace_back(
            [&, i] { playerfuzz::fuzzPeers(port, seed + uint64_t(i), stats, stop); });
    const auto start = playerfuzz::Clock::now();
    int failedRounds = 0;
    double diedAt = -1;
    for (int i = 0; playerfuzz::secondsSince(start) < seconds; ++i) {
        if (!player.alive()) {
            diedAt = playerfuzz::secondsSince(start);
            break;
        }
        if (!op.round(i % 2 ? 0.1 : -0.1))
            ++failedRounds;
    }
    const double ran = playerfuzz::secondsSince(start);
    stop = true;
    for (auto& t : peers)
        t.join();
    const bool alive = player.alive();
    std::printf("path %s\n", throughGuard ? "guard" : "straight");
    std::printf("seconds %.1f\n", ran);
    std::printf("messages %llu\n", static_cast<unsigned long long>(stats.messages.load()));
    std::printf("truncated_headers %llu\n",
                static_cast<unsigned long long>(stats.truncated.load()));
    std::printf("noise %llu\n", static_cast<unsigned long long>(stats.noise.load()));
    std::printf("connections %llu\n", static_cast<unsigned long long>(stats.connections.load()));
    if (alive)
        std::printf("player alive\n");
    else
        std::printf("player died after %.1f s (signal %d)\n", diedAt < 0 ? ran : diedAt,
                    player.signal());
    std::printf("operator_rounds %zu failed %d\n", op.latencies.size(), failedRounds);
    const auto ms = [&](double q) { return playerfuzz::quantile(op.latencies, q) * 1000; };
    std::printf("operator_round_ms min/median/p99/max %.2f / %.2f / %.2f / %.2f\n", ms(0), ms(0.5),
                ms(0.99), ms(1));
    return alive ? 0 : 1;
}
