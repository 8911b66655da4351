// The simulated room and the robots driving in it: geometry, differential drive and
// collisions. Plain data and arithmetic; the server advances it lazily.
#ifndef TOVRIN_SIMULATOR_WORLD_H
#define TOVRIN_SIMULATOR_WORLD_H

#include <cstddef>
#include <cstdint>
#include <string>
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

// A straight wall inside the room, from (x0, y0) to (x1, y1), as thin as a line and as high
// as the room's walls.
struct Wall
{
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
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
    std::vector<Wall> walls;
};

// The compiled-in room, the default.
const Room& room();

struct StartPose
{
    double x = 0, y = 0, yaw = 0; // m, m, rad
};

// The scanning range finder every robot carries (see simulator/include/simulator/Ranger.h):
// where it sits on the robot and how it scans. The defaults are a common laser scanner's:
// a half circle in front, one reading a degree, 8 m.
struct RangerSettings
{
    double x = 0.2, y = 0, z = 0.1, yaw = 0; // on the robot: m ahead, m left, m up, rad
    double fov = 3.14159265358979323846;     // rad, centred on the sensor's heading
    int samples = 181;                       // readings a scan, evenly spread over fov
    double minRange = 0, maxRange = 8;       // m
};

// A world as a file describes it: the room, the robots' start poses when it places them
// (empty: as many robots as asked for at the default start poses), and their ranger.
struct Scene
{
    Room room;
    std::vector<StartPose> robots;
    RangerSettings ranger{};
};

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

// Driving to a goal pose: the speeds when the command names none (Stage's default bounds,
// 1 m/s and 90 degrees a second), and how near counts as there.
constexpr double kGoalSpeed = 1.0;                    // m/s
constexpr double kGoalTurnRate = 1.57079632679489662; // rad/s
constexpr double kGoalDistance = 0.01;                // m
constexpr double kGoalAngle = 0.01;                   // rad
// A car command (speed, steering angle) on the differential base, as Stage drives its
// differential robots: the angle is taken as the turn rate (rad/s), whatever the speed.
double carTurnRate(double speed, double steeringAngle);

// A goal pose in the world's coordinates and the largest speeds to reach it with.
struct Goal
{
    double x = 0, y = 0, yaw = 0;
    double maxSpeed = kGoalSpeed, maxTurnRate = kGoalTurnRate;
};

struct RobotState
{
    double x = 0, y = 0, yaw = 0;
    // The commanded forward speed and turn rate; while driving to a goal, what the
    // controller commands at the moment.
    double cmdVx = 0, cmdVa = 0;
    bool toGoal = false; // driving to `goal`, then stopping
    Goal goal;
    bool motorsOn = false;
    bool stalled = false;
    // True while a command (a speed, a turn or a goal) is to move the robot.
    bool commanded() const { return cmdVx != 0 || cmdVa != 0 || toGoal; }
};

// The first robots (clamped to 1..kMaxRobots) of the compiled-in room's start poses, clear
// of its walls, its obstacles and each other; robot 0 at (-1, 0) facing east (+x).
std::vector<StartPose> defaultStartPoses(int robots);

// What keeps a body from standing somewhere.
struct Blocker
{
    enum Kind
    {
        None,
        Outside, // it reaches through the room's outer walls
        Obstacle,
        Wall,
        Robot
    } kind = None;
    int index = -1; // of the obstacle, wall or robot, in the room's order
    explicit operator bool() const { return kind != None; }
};
// "outside the room", "obstacle 3", "wall 0", "robot 1"
std::string describe(const Blocker& b);

class World
{
public:
    // The compiled-in room with the default start poses.
    explicit World(int robots = 1);
    // starts: 1 to kMaxRobots poses (more are ignored, none is one default robot).
    World(Room room, std::vector<StartPose> starts);

    // Integrates the drives from the last advance up to now (seconds on the server clock).
    void advance(double now);
    // robot must be below robotCount(). A velocity command ends a drive to a goal.
    void setCommand(int robot, double vx, double va);
    // The robot drives to the goal (turn towards it, drive, turn to its heading) within
    // the goal's speeds and the drive's limits, then stops.
    void setGoal(int robot, const Goal& goal);
    void setMotors(int robot, bool on);

    int robotCount() const { return int(mRobots.size()); }
    const RobotState& robot(int i) const { return mRobots[size_t(i)]; }
    const std::vector<RobotState>& robots() const { return mRobots; }
    // Changes whenever a pose changes; each camera renders at most once per step.
    uint64_t step() const { return mStep; }

    const Room& room() const { return mRoom; }
    const std::vector<StartPose>& startPoses() const { return mStarts; }

    // True when a robot centred at (x, y) fits in the compiled-in room without touching an
    // obstacle.
    static bool freeAt(double x, double y);
    // True when a robot centred at (x, y) fits in this world's room without touching an
    // obstacle, a wall or a robot other than robot.
    bool freeFor(int robot, double x, double y) const;
    // What a robot centred at (x, y) would touch first (robots other than `robot`).
    Blocker blockerFor(int robot, double x, double y) const;
    // What obstacle `obstacle` would touch if its centre were at (x, y).
    Blocker obstacleBlocker(int obstacle, double x, double y) const;

    // The operator's hand: puts a robot (stopped where it was, commands kept) or an
    // obstacle somewhere else. Refused, with what is in the way, when it would touch
    // anything; the index must be valid.
    Blocker placeRobot(int robot, double x, double y, double yaw);
    Blocker placeObstacle(int obstacle, double x, double y);
    // Every robot back at its start pose, stopped, motors off; every obstacle where it
    // stood at the start.
    void reset();
    // Changes whenever the operator places a body or resets the world.
    uint64_t layout() const { return mLayout; }

private:
    void integrate(double steps);
    // The speeds a robot driving to its goal takes for the next h seconds; arriving ends
    // the drive.
    static void steer(RobotState& r, double h);
    Room mRoom;
    std::vector<Obstacle> mStartObstacles;
    std::vector<StartPose> mStarts;
    std::vector<RobotState> mRobots;
    double mLast = 0;
    uint64_t mStep = 1;
    uint64_t mLayout = 0;
};

constexpr double kPi = 3.14159265358979323846;

double normalizeAngle(double a); // into (-pi, pi]

} // namespace sim

#endif
