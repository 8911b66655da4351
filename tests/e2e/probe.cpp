// A watching Player client for the end-to-end tests against a server without the
// simulator's log (Player with Stage): it subscribes position2d:INDEX and, for each line
// read on standard input, reads one data round and prints the robot's pose and velocity
// as "x y yaw vx vy va". It never commands the robot.
// Usage: tovrin-e2e-probe HOST PORT INDEX
#include <libplayerc++/playerc++.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: tovrin-e2e-probe HOST PORT INDEX\n");
        return 2;
    }
    try {
        PlayerCc::PlayerClient client(argv[1], std::atoi(argv[2]));
        PlayerCc::Position2dProxy position(&client, std::atoi(argv[3]));
        std::string line;
        while (std::getline(std::cin, line)) {
            client.Read();
            std::printf("%.9f %.9f %.9f %.9f %.9f %.9f\n", position.GetXPos(), position.GetYPos(),
                        position.GetYaw(), position.GetXSpeed(), position.GetYSpeed(),
                        position.GetYawSpeed());
            std::fflush(stdout);
        }
    } catch (const PlayerCc::PlayerError& e) {
        std::cerr << "tovrin-e2e-probe: " << e << std::endl;
        return 1;
    }
    return 0;
}
