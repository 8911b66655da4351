// The simulated room and the robot driving in it: geometry, differential drive and
// collisions. Plain data and arithmetic; the server advances it lazily.
#ifndef TOVRIN_SIMULATOR_WORLD_H
#define TOVRIN_SIMULATOR_WORLD_H

#include <cstdint>
#include <vector>

namespace sim {

struct Rgb
{
    uint8_t r = 0, g = 0, b = 0;
};

// An axis-aligned box or an upright cylinder standing on the floor.
struct Obstacle
{
    enum Shape
    {
        Box,
        Cylinder
    } shape = Box;
    double x = 0, y = 0;         // centre, m
    double halfX = 0, halfY = 0; // box half sizes, m
    double radius = 0;           // cylinder radius, m
    double height = 0;           // m
    Rgb colour;
};

// The room spans [-halfWidth, halfWidth] x [-halfDepth, halfDepth], origin in the middle,
// x east, y north.
struct Room
{
    double halfWidth = 5.0;
    double halfDepth = 4.0;
    double wallHeight = 1.2;
    Rgb north, south, east, west; // wall colours, by the side of the room they close
    std::vector<Obstacle> obstacles;
};

const Room& room();

// Robot body: 0.4 m wide, 0.5 m long; it collides as the circle around that footprint.
constexpr double kRobotWidth = 0.4;
constexpr double kRobotLength = 0.5;
constexpr double kRobotHeight = 0.3;
constexpr double kRobotRadius = 0.32;
// What the drive can do; commands beyond this saturate.
constexpr double kMaxSpeed = 5.0;     // m/s
constexpr double kMaxTurnRate = 12.0; // rad/s
// The simulation advances in steps of this many seconds; collisions are checked per step.
constexpr double kStep = 0.01;

struct RobotState
{
    double x = 0, y = 0, yaw = 0;
    double cmdVx = 0, cmdVa = 0; // commanded forward speed and turn rate
    bool motorsOn = false;
    bool stalled = false;
};

class World
{
public:
    World();

    // Integrates the drive from the last advance up to now (seconds on the server clock).
    void advance(double now);
    void setCommand(double vx, double va);
    void setMotors(bool on);

    const RobotState& robot() const { return mRobot; }
    // Changes whenever the pose changes; the camera renders once per step.
    uint64_t step() const { return mStep; }

    // True when a robot centred at (x, y) fits in the room without touching an obstacle.
    static bool freeAt(double x, double y);

private:
    void integrate(double steps);
    RobotState mRobot;
    double mLast = 0;
    uint64_t mStep = 1;
};

double normalizeAngle(double a); // into (-pi, pi]

} // namespace sim

#endif
