// What tovrin-sim is told at start: where it listens, its robots and camera, the faults
// a test switches on and the limits it keeps for its clients.
#ifndef TOVRIN_SIMULATOR_OPTIONS_H
#define TOVRIN_SIMULATOR_OPTIONS_H

#include "serving/Limits.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {

struct Scene;

// Faults a test can switch on; each is off by default.
struct Faults
{
    bool refuseCamera = false;      // camera:0 open is NACKed as for a missing device
    bool refuseMotorPower = false;  // motor power requests get an empty NACK
    bool noBanner = false;          // accept, but never send the banner
    bool silentAfterBanner = false; // send the banner, then never answer anything
    int closeAfterMessages = 0;     // > 0: close a client after this many messages from it
};

// The world steps kMinRate to kMaxRate times a second.
constexpr double kMinRate = 1;
constexpr double kMaxRate = 1000;

// The camera picture's width and height are each 1 to this many pixels.
constexpr int kMaxCameraSide = 2048;

// What the server allows its clients: the limits both robot-side programs keep (the
// rules' times on the command line, the others for tests to shorten), and its own.
struct Limits : serving::Limits
{
    // A connection that has sent no complete message this many seconds after its banner
    // is closed.
    double firstMessageWithin = 10.0;
    // The robot-side rules (robotside/): false turns them all off, as behind a plain
    // Player server: no stop for a silent or departed commander or a closed device, no
    // check of late commands. The connections' own limits stay.
    bool robotRules = true;
};

struct Options
{
    // An IPv4 or IPv6 address ("::1", "::"), or a name (its IPv4 address when it has one).
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 6665; // 0 picks an ephemeral port
    int robots = 1;       // 1 to kMaxRobots, each with position2d:i and camera:i
    bool camera = true;
    // Each robot carries a scanning range finder, served as ranger:i and laser:i, made as
    // the world file's ranger lines say (Scene::ranger). --no-ranger.
    bool ranger = true;
    // --collision-stop: each robot's velocity commands judged by its own scan with the
    // collision stop of robotside/Collision.h, when they come and again every world step.
    bool collisionStop = false;
    int cameraWidth = 320;
    int cameraHeight = 240;
    bool jpeg = false;
    // The world's steps a second (kMinRate to kMaxRate): a PULL client gets one data round
    // per step, a PUSH client each step's data.
    double rate = 10;
    std::string logPath{};      // empty: no log file
    bool logSent = false;       // also record every DATA message queued for a client
    bool recordReceived = true; // keep the record for received(); the executable needs none
    Faults faults{};
    Limits limits{};
    // The room and the robots from a world file; null: the compiled-in room with `robots`
    // robots at the default start poses. A scene that places robots sets their number.
    std::shared_ptr<const Scene> world{};
    // Lines of operator actions to read while serving (a FIFO or a file); empty: none.
    std::string controlPath{};
    // Called on the loop's thread at least once a second while it turns (a service
    // manager's watchdog); null: none.
    std::function<void()> heartbeat{};
};

} // namespace sim

#endif
