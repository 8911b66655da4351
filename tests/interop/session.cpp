// The console's whole call sequence through a PlayerCc library, as one program: built
// once against the project's layer and once against a real libplayerc++, so that the
// interop tests can run either against either server.
//
//   interop-session HOST PORT DIR
//
// Connects, opens position2d:0, switches the motors on, opens camera:0, reads, drives
// forward, reads, turns left, reads, stops, reads and stores a snapshot in DIR. Prints
// one line per step on standard output:
//   position2d DRIVER
//   camera W H | camera refused FUN: TEXT
//   pose X Y YAW            (after each Read)
//   saved PATH
// A PlayerError anywhere else ends it with "error FUN: TEXT" and status 1.
#include <libplayerc++/playerc++.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

void printPose(const PlayerCc::Position2dProxy& p)
{
    std::printf("pose %.6f %.6f %.6f\n", p.GetXPos(), p.GetYPos(), p.GetYaw());
    std::fflush(stdout);
}

// How long each move lasts; the same for both libraries, so both send the same commands.
constexpr std::chrono::milliseconds kMove(1000);

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST PORT DIR\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1];
    const uint32_t port = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const std::string dir = argv[3];
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        PlayerCc::PlayerClient robot(host, port);
        PlayerCc::Position2dProxy position(&robot, 0);
        std::printf("position2d %s\n", position.GetDriverName().c_str());
        position.SetMotorEnable(true);
        std::unique_ptr<PlayerCc::CameraProxy> camera;
        try {
            camera = std::make_unique<PlayerCc::CameraProxy>(&robot, 0);
        } catch (const PlayerCc::PlayerError& e) {
            std::printf("camera refused %s: %s\n", e.GetErrorFun().c_str(),
                        e.GetErrorStr().c_str());
        }
        robot.Read();
        printPose(position);
        if (camera)
            std::printf("camera %u %u\n", camera->GetWidth(), camera->GetHeight());

        position.SetSpeed(0.3, 0);
        std::this_thread::sleep_for(kMove);
        robot.Read();
        printPose(position);

        position.SetSpeed(0, 0.5);
        std::this_thread::sleep_for(kMove);
        robot.Read();
        printPose(position);

        position.SetSpeed(0, 0);
        robot.Read();
        printPose(position);
        if (camera) {
            camera->SaveFrame(dir + "/camera", 4);
            std::printf("saved %s/camera0000.ppm\n", dir.c_str());
        }
        // The proxies close their devices before the client goes.
        camera.reset();
    } catch (const PlayerCc::PlayerError& e) {
        std::printf("error %s: %s\n", e.GetErrorFun().c_str(), e.GetErrorStr().c_str());
        return 1;
    }
    return 0;
}
