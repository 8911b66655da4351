// What tovrin-sim is told at start: where it listens, its robots and camera, the faults
// a test switches on and the limits it keeps for its clients.
#ifndef TOVRIN_SIMULATOR_OPTIONS_H
#define TOVRIN_SIMULATOR_OPTIONS_H

#include <cstddef>
#include <cstdint>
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

// What the server allows its clients. Not on the command line; tests shorten the times.
struct Limits
{
    int maxClients = 256; // connections beyond are accepted, logged as "refused" and closed
    // A connection that has sent no complete message this many seconds after its banner
    // is closed.
    double firstMessageWithin = 10.0;
    // A client whose queued output has not drained for this many seconds is dropped.
    double drainWithin = 5.0;
    // The robot-side rules (robotside/): false turns them all off, as behind a plain
    // Player server: no stop for a silent or departed commander or a closed device, no
    // check of late commands. The connections' own limits stay.
    bool robotRules = true;
    // A robot whose commander has shown no sign of life (new bytes, or an ACK not carried
    // by a re-sent copy; keepalive probes are answered every second on an idle link) for
    // this many seconds stops; the connection stays, and the next fresh command drives
    // again. --stop-after.
    double commanderSilentAfter = 3.0;
    // A client without any sign of life for this many seconds is dropped (the kernel's
    // user timeout, and the rules' count); a receive window closed this long counts as not
    // reading. --drop-after.
    double linkTimeout = 20.0;
    // --shared-control: no lease; the last client to command a robot commands it.
    bool sharedControl = false;
    // --max-speed (m/s) and --max-turn (rad/s here, degrees a second on the command line):
    // every motion command is cut to them; 0: no bound.
    double maxSpeed = 0;
    double maxTurn = 0;
    // Bytes all clients together may have queued; 0: 64 MiB and 8 camera frames.
    size_t outputBudget = 0;
};

struct Options
{
    // An IPv4 or IPv6 address ("::1", "::"), or a name (its IPv4 address when it has one).
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 6665; // 0 picks an ephemeral port
    int robots = 1;       // 1 to kMaxRobots, each with position2d:i and camera:i
    bool camera = true;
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
};

} // namespace sim

#endif
