// The scanning range finder every robot carries: its beams through the room the
// collisions and the camera use, and the bodies it is served with, as Player's ranger
// and as the older laser.
#ifndef TOVRIN_SIMULATOR_RANGER_H
#define TOVRIN_SIMULATOR_RANGER_H

#include "protocol/messages.h"
#include "simulator/World.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// What a world file may ask of the ranger.
constexpr int kMaxRangerSamples = 3600;        // a tenth of a degree over a full circle
constexpr double kMaxRangerRange = 200;        // m, beyond the largest room's diagonal
constexpr double kMaxRangerOffset = 0.3;       // m from the robot's centre: inside its body
constexpr double kMaxRangerHeight = 1.0;       // m above the floor
constexpr double kRangerSide = 0.05;           // the device's width and length, m
constexpr double kRangerHeightOfDevice = 0.07; // its height, m

// True when a robot can carry a ranger so made; false with *why (a sentence without a
// full stop) otherwise.
bool validRangerSettings(const RangerSettings& settings, std::string* why);

// The distance from (px, py) along the unit direction (dx, dy) to the first surface it
// meets: the room's sides, its walls (as thin as lines), its obstacles (whatever their
// height, as the collisions take them) and the bodies of the robots other than `self`
// (boxes of kRobotLength by kRobotWidth along their heading, as the camera shows them);
// `limit` when none is nearer.
double castRay(const Room& room, const std::vector<RobotState>& robots, int self, double px,
               double py, double dx, double dy, double limit);

class Ranger
{
public:
    explicit Ranger(const RangerSettings& settings);
    const RangerSettings& settings() const { return mSettings; }
    int samples() const { return mSettings.samples; }
    // Beam i's bearing in the sensor's frame: from -fov/2 to fov/2, counter-clockwise, 0
    // straight ahead (the one beam of a single-beam ranger).
    double bearing(int i) const { return mBearing[size_t(i)]; }
    // Between neighbouring beams; 0 for a single beam.
    double resolution() const;

    // robots[robot]'s scan of the room as it is: samples() distances from the sensor to
    // the first surface along each beam (castRay), at most the maximum range.
    void scan(const Room& room, const std::vector<RobotState>& robots, int robot,
              double* ranges) const;

    // The device as Player's ranger describes it: its pose and size on the robot, one
    // element (the sensor itself); the scan (angles, ranges, one scan a world step).
    protocol::RangerGeometry geometry() const;
    protocol::RangerConfig config(double rate) const;
    // The same as the laser interface has them.
    protocol::LaserGeometry laserGeometry() const;
    protocol::LaserConfig laserConfig(double rate) const;
    // Appends the laser DATA SCAN body of a scan (samples() ranges) to out.
    void encodeLaserScan(const double* ranges, uint32_t id, std::vector<uint8_t>& out) const;

private:
    RangerSettings mSettings;
    std::vector<double> mBearing, mCos, mSin; // per beam, in the sensor's frame
};

// Every robot's scan and its DATA bodies: made when a client first asks for it after the
// world changed, and shared by every client sending it; none is made while nobody asks.
class RangerScans
{
public:
    RangerScans(const RangerSettings& settings, int robots);
    const Ranger& ranger() const { return mRanger; }

    // The ranges of robot's scan of the world now, and its ranger DATA RANGE and laser
    // DATA SCAN bodies.
    const std::vector<double>& ranges(const World& world, int robot);
    std::shared_ptr<const std::vector<uint8_t>> rangerBody(const World& world, int robot);
    std::shared_ptr<const std::vector<uint8_t>> laserBody(const World& world, int robot);
    // The size of a scan's two bodies, for the bounds of the output.
    size_t bodiesSize() const;
    // Scans computed so far (each at most once per change of the world).
    uint64_t scansMade() const { return mScansMade; }

    // The sensor's power, the robot's ranger and laser alike: off, it scans no more and
    // its devices send no data. It comes back on when no client holds either device.
    bool powered(int robot) const { return mRobots[size_t(robot)].powered; }
    void setPower(int robot, bool on) { mRobots[size_t(robot)].powered = on; }
    void opened(int robot);
    void closed(int robot);

    // The last DATA timestamps of the robot's ranger and laser.
    double& rangerStamp(int robot) { return mRobots[size_t(robot)].rangerStamp; }
    double& laserStamp(int robot) { return mRobots[size_t(robot)].laserStamp; }

private:
    struct Scan
    {
        bool made = false;
        uint64_t step = 0, layout = 0; // the world's (World::step(), World::layout())
        uint32_t id = 0;               // counts the scans made, as the laser's scan id
        std::vector<double> ranges;
        std::shared_ptr<std::vector<uint8_t>> rangerBody, laserBody; // empty until asked
        bool powered = true;
        int subscribers = 0;
        double rangerStamp = 0, laserStamp = 0;
    };
    Scan& current(const World& world, int robot);
    // Storage for a new body: the old one's when no session holds it any more.
    static void renew(std::shared_ptr<std::vector<uint8_t>>& body);
    Ranger mRanger;
    std::vector<Scan> mRobots;
    uint64_t mScansMade = 0;
};

} // namespace sim

#endif
