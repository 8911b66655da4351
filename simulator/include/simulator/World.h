// The simulated room and the robots driving in it: geometry, differential drive and
// collisions. Plain data and arithmetic; the server advances it lazily.
#ifndef TOVRIN_SIMULATOR_WORLD_H
#define TOVRIN_SIMULATOR_WORLD_H

#include <cstddef>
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

// The room holds 1 to kMaxRobots robots, numbered from 0.
constexpr int kMaxRobots = 16;
// Each robot's own colour, as its body shows in the camera pictures and in the view;
// none is an obstacle's or a wall's colour.
Rgb robotColour(int robot);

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
    // robots (clamped to 1..kMaxRobots) start at poses of their own, clear of the walls,
    // the obstacles and each other; robot 0 at (-1, 0) facing east (+x).
    explicit World(int robots = 1);

    // Integrates the drives from the last advance up to now (seconds on the server clock).
    void advance(double now);
    // robot must be below robotCount().
    void setCommand(int robot, double vx, double va);
    void setMotors(int robot, bool on);

    int robotCount() const { return int(mRobots.size()); }
    const RobotState& robot(int i) const { return mRobots[size_t(i)]; }
    const std::vector<RobotState>& robots() const { return mRobots; }
    // Changes whenever a pose changes; each camera renders at most once per step.
    uint64_t step() const { return mStep; }

    // True when a robot centred at (x, y) fits in the room without touching an obstacle.
    static bool freeAt(double x, double y);
    // The same, and clear of every robot other than robot.
    bool freeFor(int robot, double x, double y) const;

private:
    void integrate(double steps);
    std::vector<RobotState> mRobots;
    double mLast = 0;
    uint64_t mStep = 1;
};

double normalizeAngle(double a); // into (-pi, pi]

} // namespace sim

#endif
