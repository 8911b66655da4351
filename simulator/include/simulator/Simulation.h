// What every connection of the simulator shares: the world, the robots' camera pictures,
// the clock and the faults.
#ifndef TOVRIN_SIMULATOR_SIMULATION_H
#define TOVRIN_SIMULATOR_SIMULATION_H

#include "protocol/messages.h"
#include "robotside/Collision.h"
#include "robotside/Commanders.h"
#include "simulator/Options.h"
#include "simulator/Record.h"
#include "simulator/World.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace sim {

class Renderer;
class RangerScans;

// A position2d motion command as the robot takes it: a forward speed and turn rate, or a
// goal pose in the robot's odometry coordinates with the largest speeds to reach it with
// (0: the default ones).
struct Motion
{
    enum Kind
    {
        Velocity,
        Goal
    } kind = Velocity;
    double vx = 0, va = 0;
    double x = 0, y = 0, yaw = 0;
    double maxSpeed = 0, maxTurnRate = 0;
    // Anything but a zero velocity moves the robot (a goal until it is there).
    bool moves() const { return kind == Goal || vx != 0 || va != 0; }
};

// Where a robot's odometry has its origin, in the world's coordinates.
struct Frame
{
    double x = 0, y = 0, yaw = 0;
};

// One per server; not thread-safe, the server holds its lock around every use.
class Simulation
{
public:
    explicit Simulation(const Options& options);
    ~Simulation();

    const Options& options() const { return mOptions; }
    Faults& faults() { return mOptions.faults; }
    uint16_t port() const { return mPort; }
    void setPort(uint16_t port) { mPort = port; }

    // Seconds since the server started, on the steady clock.
    double now() const;
    // Seconds the world has run: now() less the time it stood paused. The world moves
    // and the DATA timestamps run on this clock.
    double simTime() const;
    World& world() { return mWorld; }
    // The world up to now; with --collision-stop, the held velocity commands judged
    // again at every step on the way.
    void advance();
    // --collision-stop stopped robot's command of client: a contact `distance` m ahead.
    std::function<void(uint32_t robot, int client, double distance)> onCollisionStop;

    // The operator's pause: the world stands still, position DATA reports the motion of
    // the moment of the pause, DATA timestamps stay as they were; commands are stored and
    // act from resume(). Each returns false when it changes nothing.
    bool pause();
    bool resume();
    bool paused() const { return mPausedAt >= 0; }
    // Robots at their start poses, stopped, motors off; obstacles where they stood.
    void reset();
    // The operator puts a body elsewhere (World::placeRobot, World::placeObstacle), after
    // the world has advanced to now.
    Blocker placeRobot(int robot, double x, double y, double yaw);
    Blocker placeObstacle(int obstacle, double x, double y);
    int robotCount() const { return mWorld.robotCount(); }
    // Robot i serves position2d:i, and camera:i while cameras are offered.
    bool cameraOffered() const { return mOptions.camera && !mOptions.faults.refuseCamera; }
    bool offers(uint32_t interf, uint32_t index) const;
    // Robot i serves ranger:i and laser:i, one sensor, while rangers are offered.
    bool rangerOffered() const { return mOptions.ranger; }
    // Every robot's ranger, its scans and their DATA bodies (simulator/Ranger.h).
    RangerScans& rangers() { return *mRangers; }
    // The DATA bodies of robot's scan of the world now: scanned at most once per change
    // of the world, only when asked, and shared by every session sending them.
    std::shared_ptr<const std::vector<uint8_t>> rangerBody(int robot);
    std::shared_ptr<const std::vector<uint8_t>> laserBody(int robot);
    // A client with more than this waiting to be sent has stopped reading: it is dropped.
    size_t outputBound() const;
    // What all clients together may have waiting to be sent (Limits::outputBudget, or by
    // default 64 MiB, 8 camera frames and 8 scans); past it the client waiting longest is
    // dropped.
    size_t outputBudget() const;

    // The methods taking a robot want one below robotCount().
    // A DATA timestamp for the device: the clock, but strictly after the last one given.
    // A camera's picture has one stamp for every client it is sent to (as a server stamps
    // every subscriber's copy of one publication alike); a new step or a changed world
    // gives a new one.
    double dataStamp(uint32_t interf, int robot);
    protocol::Position2dState positionState(int robot) const;
    // Camera DATA body of the current step: rendered and encoded at most once per step.
    std::shared_ptr<const std::vector<uint8_t>> cameraBody(int robot);
    // A copy of the picture of the current step, RGB888.
    std::vector<uint8_t> cameraPixels(int robot);

    // Robot `index` executes this client's motion command from now on.
    void command(uint32_t index, int client, const Motion& motion);
    // The same with a velocity: forward speed and turn rate.
    void command(uint32_t index, int client, double vx, double va);
    // Who commands which robot (position2d:index), and which to stop when.
    robotside::Commanders& commanders() { return mCommanders; }
    // The client whose command robot `index` executes; 0 when none.
    int commander(uint32_t index) const;
    // True while robot `index` has a command that is not a stop (a drive to a goal until
    // it is there).
    bool moving(uint32_t index) const;
    // Advances the world to now, then sets robot `index`'s command to a stop; true when
    // it had one that was not. Who commands it is the caller's business.
    bool halt(uint32_t index);
    // halt(), and nobody commands the robot any more.
    bool stop(uint32_t index);

    // The robot's odometry: the pose its position DATA reports. It starts as the true
    // pose; setOdometry() makes the current pose read as (x, y, yaw) from now on, the
    // true pose staying where it is. A reset of the world sets it back.
    void setOdometry(int robot, double x, double y, double yaw);
    Frame odometry(int robot) const; // the odometry pose of now

    // The world's steps, at Options::rate a second on the server clock: data rounds and
    // PUSH publications follow them. Steps go on while the world is paused.
    uint64_t stepNumber() const;
    double nextStepAt() const; // server clock

    // A client took or let go of position2d:robot; positionClosed() is true when no
    // client holds it any more (the robot is then to stop).
    void positionOpened(int robot);
    bool positionClosed(int robot);

private:
    struct Camera
    {
        uint64_t renderedStep = 0;
        bool rendered = false;
        std::vector<uint8_t> pixels;  // with --jpeg: the picture, compressed into the body
        std::vector<RobotState> seen; // the poses the picture shows
        uint64_t seenLayout = 0;      // and the world's layout (World::layout())
        // The DATA body of the picture when bodyCurrent (a raw picture is drawn in it); its
        // storage is reused for the next frame when no client holds it any more.
        std::shared_ptr<std::vector<uint8_t>> body;
        bool bodyCurrent = false;
        double lastStamp = 0;
        // The publication (stepNumber()) and the world (World::step()) lastStamp was given
        // for: every client's copy of one picture carries one stamp.
        bool stamped = false;
        uint64_t stampedPublication = 0, stampedWorld = 0;
    };
    // True when the picture of robot's camera from the poses `seen` is the one of now.
    bool sameView(const std::vector<RobotState>& seen, int robot) const;
    // --collision-stop: the robot's command (vx, va) judged by its scan of now; a stop
    // is applied and reported. Returns what the robot may drive at.
    robotside::Twist judgeVelocity(uint32_t robot, int client, double vx, double va);
    struct Held
    {
        bool on = false;
        int client = 0;
        double vx = 0, va = 0;
    };
    void renderIfStale(int robot);
    Options mOptions;
    uint16_t mPort = 0;
    std::chrono::steady_clock::time_point mStart;
    World mWorld;
    std::unique_ptr<Renderer> mRenderer;    // draws every camera's pictures
    std::unique_ptr<RangerScans> mRangers;  // every robot's ranger
    std::vector<Camera> mCameras;           // per robot
    std::vector<double> mLastPositionStamp; // per robot
    std::vector<int> mPositionSubscribers;  // per robot
    std::vector<Frame> mOdometry;           // per robot: its odometry's origin
    robotside::Commanders mCommanders;      // position2d:i -> client
    double mPausedAt = -1;                  // now() at the pause; negative while running
    double mPausedTotal = 0;                // seconds paused before the current pause
    std::vector<RobotState> mFrozen;        // the robots at the pause, for their DATA
    std::vector<Held> mHeld;                // per robot: the velocity command judged at every step
    uint64_t mJudgedStep = 0;
};

} // namespace sim

#endif
