// The robot simulator's Player-protocol server, usable in-process (tests) and by the
// tovrin-sim executable.
#ifndef TOVRIN_SIMULATOR_SERVER_H
#define TOVRIN_SIMULATOR_SERVER_H

#include "simulator/Options.h"
#include "simulator/Record.h"
#include "simulator/World.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct Pose
{
    double x = 0, y = 0, yaw = 0;
};

struct RobotStatus
{
    Pose pose;
    bool motorsOn = false;
    bool stalled = false;
};

class ServerImpl;

// One event loop on one thread serves every client: its own thread between start() and
// stop(), or the caller's in run(). The accessors are thread-safe.
class Server
{
public:
    explicit Server(Options options = {});
    ~Server(); // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving; throws std::runtime_error when it cannot listen.
    void start();
    void stop();
    // Binds if start() has not, then serves on the calling thread until requestStop() or
    // stop() is called from another thread.
    void run();
    // Asks the loop to end and returns at once; async-signal-safe (a flag and a pipe).
    void requestStop() noexcept;
    // Asks the loop to open the log file again (after a rotation) and returns at once;
    // async-signal-safe (a flag and a pipe), for a SIGHUP handler.
    void requestReopenLog() noexcept;
    uint16_t port() const;
    // Where it listens, once bound: "127.0.0.1:6665", an IPv6 address in brackets
    // ("[::1]:6665"); "" before.
    std::string address() const;

    std::vector<Received> received() const;
    // Waits until pred holds on the record or the timeout passes; returns pred's value.
    bool waitFor(const std::function<bool(const std::vector<Received>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    void clearReceived();

    void setFaults(const Faults& faults);
    // Closes every client connection now (a server that goes away mid-session).
    void closeAllClients();
    int clientCount() const;
    // CPU time used so far by the thread running the event loop (zero before it runs).
    std::chrono::nanoseconds loopCpuTime() const;

    // Robots are numbered from 0; an index of a robot that is not there throws
    // std::out_of_range.
    int robotCount() const;
    std::vector<RobotStatus> robots() const;
    // The true pose, which collides, shows in the camera and the view.
    Pose pose(int robot = 0) const;
    // The pose the robot's position DATA reports: its odometry.
    Pose odometry(int robot = 0) const;
    bool motorsOn(int robot = 0) const;
    bool stalled(int robot = 0) const;
    // The robot's latest camera picture, RGB888 rows top to bottom.
    std::vector<uint8_t> cameraImage(int* width, int* height, int robot = 0) const;

    // The operator's actions (the view's, the control file's); each is recorded and
    // logged with `by` ("view", "control"). A placement that would make a body touch
    // another or a wall is refused: false, with *blocked saying what is in the way
    // ("obstacle 2", "outside the room"), and it is recorded as "move refused". True:
    // done.
    bool placeRobot(int robot, double x, double y, double yaw, const std::string& by,
                    std::string* blocked = nullptr);
    bool placeObstacle(int obstacle, double x, double y, const std::string& by,
                       std::string* blocked = nullptr);
    // Every robot back at its start pose, stopped, motors off, obstacles where they stood.
    void reset(const std::string& by);
    // Time stands still while paused: robots do not move, data keeps the state and the
    // timestamps of the moment of the pause (a picture of a world placed anew meanwhile
    // gets a stamp of its own), commands wait. False when it already was.
    bool pause(const std::string& by);
    bool resume(const std::string& by);
    bool paused() const;
    // The room as it stands now (obstacles where they have been put), and a number that
    // changes whenever a body is placed or the world reset.
    Room room(uint64_t* layout = nullptr) const;

private:
    std::unique_ptr<ServerImpl> d;
};

} // namespace sim

#endif
