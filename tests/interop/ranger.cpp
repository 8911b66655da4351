// A robot's range finder through a real libplayerc++, as a Player program reads it: the
// RangerProxy and the LaserProxy of the same index, their geometry, configuration and one
// scan each. The interop tests run it against tovrin-sim and against Player with Stage.
//
//   interop-ranger HOST PORT
//
// One line per item on standard output, numbers in full precision:
//   ranger config MIN_ANGLE MAX_ANGLE ANGULAR_RES MIN_RANGE MAX_RANGE RANGE_RES FREQUENCY
//   ranger geom PX PY PZ YAW WIDTH LENGTH HEIGHT ELEMENTS
//   ranger ranges COUNT R0 R1 ...
//   laser scan COUNT MIN_ANGLE RESOLUTION MAX_RANGE R0 R1 ...
//   laser bearings FIRST LAST
//   laser geom PX PY YAW LENGTH WIDTH | laser geom refused FUN: TEXT
//   laser config MIN_ANGLE MAX_ANGLE | laser config refused FUN: TEXT
//   laser id N | laser id refused FUN: TEXT
//   laser configure ack | laser configure refused FUN: TEXT
//   ranger configure ack | ranger configure refused FUN: TEXT
//   ranger power ack | ranger power refused FUN: TEXT
// A PlayerError anywhere else ends it with "error FUN: TEXT" and status 1.
#include <libplayerc++/playerc++.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

template <typename F> void request(const char* what, F f)
{
    try {
        f();
    } catch (const PlayerCc::PlayerError& e) {
        std::printf("%s refused %s: %s\n", what, e.GetErrorFun().c_str(), e.GetErrorStr().c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        PlayerCc::PlayerClient robot(argv[1], uint32_t(std::strtoul(argv[2], nullptr, 10)));
        PlayerCc::RangerProxy ranger(&robot, 0);
        PlayerCc::LaserProxy laser(&robot, 0);
        // Both devices' data of the same round: the same scan.
        robot.SetDataMode(PLAYER_DATAMODE_PULL);
        for (int i = 0; i < 20 && (ranger.GetRangeCount() == 0 || laser.GetCount() == 0); ++i)
            robot.Read();
        robot.Read();

        ranger.RequestConfigure();
        std::printf("ranger config %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n",
                    ranger.GetMinAngle(), ranger.GetMaxAngle(), ranger.GetAngularRes(),
                    ranger.GetMinRange(), ranger.GetMaxRange(), ranger.GetRangeRes(),
                    ranger.GetFrequency());
        ranger.RequestGeom();
        const player_pose3d_t pose = ranger.GetDevicePose();
        const player_bbox3d_t size = ranger.GetDeviceSize();
        std::printf("ranger geom %.17g %.17g %.17g %.17g %.17g %.17g %.17g %u\n", pose.px, pose.py,
                    pose.pz, pose.pyaw, size.sw, size.sl, size.sh, ranger.GetElementCount());
        std::printf("ranger ranges %u", ranger.GetRangeCount());
        for (uint32_t i = 0; i < ranger.GetRangeCount(); ++i)
            std::printf(" %.17g", ranger.GetRange(i));
        std::printf("\n");

        std::printf("laser scan %u %.9g %.9g %.9g", laser.GetCount(), laser.GetMinAngle(),
                    laser.GetScanRes(), laser.GetMaxRange());
        for (uint32_t i = 0; i < laser.GetCount(); ++i)
            std::printf(" %.9g", laser.GetRange(i));
        std::printf("\n");
        if (laser.GetCount() > 0)
            std::printf("laser bearings %.9g %.9g\n", laser.GetBearing(0),
                        laser.GetBearing(laser.GetCount() - 1));
        request("laser geom", [&] {
            laser.RequestGeom();
            const player_pose3d_t p = laser.GetPose();
            const player_bbox3d_t b = laser.GetSize();
            std::printf("laser geom %.17g %.17g %.17g %.17g %.17g\n", p.px, p.py, p.pyaw, b.sl,
                        b.sw);
        });
        request("laser config", [&] {
            laser.RequestConfigure();
            std::printf("laser config %.9g %.9g\n", laser.GetConfMinAngle(),
                        laser.GetConfMaxAngle());
        });
        request("laser id", [&] {
            laser.RequestID();
            std::printf("laser id %d\n", laser.GetID());
        });
        request("laser configure", [&] {
            laser.Configure(laser.GetConfMinAngle(), laser.GetConfMaxAngle(), 100, 1, false,
                            laser.GetScanningFrequency());
            std::printf("laser configure ack\n");
        });
        request("ranger configure", [&] {
            ranger.Configure(ranger.GetMinAngle(), ranger.GetMaxAngle(), ranger.GetAngularRes(),
                             ranger.GetMinRange(), ranger.GetMaxRange(), ranger.GetRangeRes(),
                             ranger.GetFrequency());
            std::printf("ranger configure ack\n");
        });
        request("ranger power", [&] {
            ranger.SetPower(true);
            std::printf("ranger power ack\n");
        });
    } catch (const PlayerCc::PlayerError& e) {
        std::printf("error %s: %s\n", e.GetErrorFun().c_str(), e.GetErrorStr().c_str());
        return 1;
    }
    return 0;
}
