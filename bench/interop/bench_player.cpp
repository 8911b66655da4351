// The client library against the real Player server with Stage: the velocity command,
// connecting with both proxies, and a data round with a snapshot. Built twice, against the
// project's layer (bench_interop_layer) and against the real libplayerc++
// (bench_interop_real); bench/interop/run.sh runs both against one server and prints the
// ratios.
//   bench_interop_{layer,real} PORT [benchmark flags]
#include "../Frames.h"

#include <libplayerc++/playerc++.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

uint32_t gPort = 6665;

// Reports a PlayerError as the benchmark's error instead of ending the program.
void guarded(benchmark::State& state, void (*run)(benchmark::State&))
{
    try {
        run(state);
    } catch (const PlayerCc::PlayerError& e) {
        state.SkipWithError((e.GetErrorFun() + ": " + e.GetErrorStr()).c_str());
    }
}

void SetSpeed(benchmark::State& state)
{
    PlayerCc::PlayerClient client("127.0.0.1", gPort);
    PlayerCc::Position2dProxy position(&client, 0);
    for (auto _ : state)
        position.SetSpeed(0.1, 0, 0.5);
    position.SetSpeed(0, 0, 0);
    // Player reads its clients once per Stage cycle (100 ms): let it take them all in
    // before the next run, so that no run waits for room in the socket buffers.
    std::this_thread::sleep_for(std::chrono::seconds(1));
}
// A bounded burst (68 KB of commands) that the loopback socket buffers hold.
BENCHMARK_CAPTURE(guarded, SetSpeed, SetSpeed)->Iterations(1000);

void ConnectBothProxies(benchmark::State& state)
{
    // Another client keeps Stage's devices set up, as for a console joining a running
    // robot; otherwise every iteration would time Stage setting its driver up and down.
    PlayerCc::PlayerClient holder("127.0.0.1", gPort);
    PlayerCc::Position2dProxy holderPosition(&holder, 0);
    PlayerCc::CameraProxy holderCamera(&holder, 0);
    for (auto _ : state) {
        auto client = std::make_unique<PlayerCc::PlayerClient>("127.0.0.1", gPort);
        auto position = std::make_unique<PlayerCc::Position2dProxy>(client.get(), 0);
        auto camera = std::make_unique<PlayerCc::CameraProxy>(client.get(), 0);
        state.PauseTiming();
        camera.reset();
        position.reset();
        client.reset();
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(guarded, ConnectBothProxies, ConnectBothProxies)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void ReadSaveFrame(benchmark::State& state)
{
    PlayerCc::PlayerClient client("127.0.0.1", gPort);
    PlayerCc::Position2dProxy position(&client, 0);
    PlayerCc::CameraProxy camera(&client, 0);
    client.Read();
    for (auto _ : state) {
        client.Read();
        camera.SaveFrame("bench-frame", 4);
        state.PauseTiming();
        removeBenchFrames();
        // tovrin-sim (run.sh starts it at --rate 1000) answers once its world has
        // stepped since the last round: after this the round comes at once. Stage's
        // 100 ms step still sets the pace against Stage.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(guarded, ReadSaveFrame, ReadSaveFrame)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [benchmark flags]\n", argv[0]);
        return 2;
    }
    gPort = uint32_t(std::strtoul(argv[1], nullptr, 10));
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    removeBenchFrames();
    return 0;
}
