// The client workload of the server CPU comparison: one client with position2d:0 and
// camera:0, one data round every 1/HZ seconds for SECONDS seconds.
//   bench-interop-workload PORT SECONDS HZ
// Prints the number of rounds and the camera size.
#include <libplayerc++/playerc++.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT SECONDS HZ\n", argv[0]);
        return 2;
    }
    const uint32_t port = uint32_t(std::strtoul(argv[1], nullptr, 10));
    const double seconds = std::atof(argv[2]);
    const double hz = std::atof(argv[3]);
    try {
        PlayerCc::PlayerClient client("127.0.0.1", port);
        PlayerCc::Position2dProxy position(&client, 0);
        PlayerCc::CameraProxy camera(&client, 0);
        using Clock = std::chrono::steady_clock;
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds));
        auto next = Clock::now();
        long rounds = 0;
        while (next < end) {
            client.Read();
            ++rounds;
            next += period;
            std::this_thread::sleep_until(next);
        }
        std::printf("rounds %ld camera %ux%u\n", rounds, camera.GetWidth(), camera.GetHeight());
    } catch (const PlayerCc::PlayerError& e) {
        std::fprintf(stderr, "%s: %s\n", e.GetErrorFun().c_str(), e.GetErrorStr().c_str());
        return 1;
    }
    return 0;
}
