// The robot simulator's Player-protocol server, usable in-process (tests) and by the
// tovrin-sim executable.
#ifndef TOVRIN_SIMULATOR_SERVER_H
#define TOVRIN_SIMULATOR_SERVER_H

#include "simulator/World.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// Faults a test can switch on; each is off by default.
struct Faults
{
    bool refuseCamera = false;      // camera:0 open is NACKed as for a missing device
    bool refuseMotorPower = false;  // motor power requests get an empty NACK
    bool noBanner = false;          // accept, but never send the banner
    bool silentAfterBanner = false; // send the banner, then never answer anything
    int closeAfterMessages = 0;     // > 0: close a client after this many messages from it
};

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
    // A robot whose commander has shown no sign of life (no segment, no ACK, keepalive
    // probes answered every second on an idle link) for this many seconds stops; the
    // connection stays, and the next command drives again.
    double commanderSilentAfter = 3.0;
    // A client without any sign of life for this many seconds is dropped (the kernel's
    // user timeout); a receive window closed this long counts as not reading.
    double linkTimeout = 20.0;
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

// A client's message as the server decoded it: its header's address fields and, where
// the body has them, the decoded fields. The handlers act on it; the record keeps it.
struct ClientMessage
{
    uint32_t type = 0; // header fields (also of a "sent" entry)
    uint32_t interf = 0;
    uint32_t index = 0;
    uint32_t subtype = 0;
    double px = 0, py = 0, pa = 0;                    // velocity command
    uint32_t state = 0;                               // velocity command and motor power
    uint32_t mode = 0;                                // data mode request
    uint32_t devInterf = 0, devIndex = 0, access = 0; // device open/close
};

// What an entry of the server's record is about.
enum class Event
{
    Connect,
    Disconnect,
    Message,      // a client's message
    Rejected,     // bad input, or output not read: the connection closes
    Sent,         // a DATA message queued for a client (Options::logSent)
    Refused,      // a connection past the limit, closed at once; client 0
    RobotStopped, // the robot `index` stopped because its commander, `client`, went
    // The operator's actions, from the view or the control file.
    Moved,
    MoveRefused,
    Reset,
    Paused,
    Resumed,
    ControlError, // a control line not understood
};

// The event's name in the log: "connect", "robot stopped", "move refused".
const char* toText(Event event);

// Why a client went, a robot stopped or a connection was refused.
enum class Reason
{
    None,            // none, or one not of this set: all of it is in Received::detail
    ClientClosed,    // the client closed its end, or its session ended for no other reason
    ClientReset,     // the connection was reset
    ClientSilent,    // the client stopped answering
    Rejected,        // bad input (Event::Rejected says what)
    CloseAfterFault, // Faults::closeAfterMessages
    ServerClosed,    // Server::closeAllClients()
    ServerStopped,
    ConnectionError, // another socket error
    NoFirstMessage,  // no complete message in time; the detail is the time, "10 s"
    NotReading,      // output bound, drain time or budget
    DeviceClosed,    // the robot's last subscriber let go
    CommanderSilent, // no sign of life from the commander, still connected
    ClientLimit,     // a connection past the limit; the detail is the limit, "256"
};

// The reason as the log writes it: "client closed", "no message within 10 s", "limit of
// 256 clients reached"; for Reason::None the detail.
std::string toText(Reason reason, const std::string& detail);

// One entry of the server's record: what a client sent, its connect and disconnect, a
// robot's stop, the operator's actions; with Options::logSent also every DATA message the
// server sends to a client.
struct Received : ClientMessage
{
    int client = 0; // connection number, from 1 in order of accept
    Event event = Event::Message;
    // Why, for Event::Disconnect, RobotStopped and Refused.
    Reason reason = Reason::None;
    // The reason's figure (Reason::NoFirstMessage, ClientLimit); the whole reason for
    // Event::Rejected (what was wrong), MoveRefused (what is in the way) and ControlError
    // (what is wrong with the line).
    std::string detail{};
    double timestamp = 0; // for Event::Sent: the header's timestamp
    // The operator's actions:
    std::string by{};             // "view" or "control"
    std::string body{};           // "robot 0", "obstacle 3"
    double x = 0, y = 0, yaw = 0; // where it was put: m, m, degrees
    bool hasYaw = false;          // a robot's placement carries its heading
    int line = 0;                 // the control file's line number
};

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
    Pose pose(int robot = 0) const;
    bool motorsOn(int robot = 0) const;
    bool stalled(int robot = 0) const;
    // The robot's latest camera picture, RGB888 rows top to bottom.
    std::vector<uint8_t> cameraImage(int* width, int* height, int robot = 0) const;

    // The operator's actions (the view's, the control file's); each is recorded and
    // logged with `by` ("view", "control"). A placement that would make a body touch
    // another or a wall is refused: the returned reason says what is in the way
    // ("obstacle 2", "outside the room"), and it is recorded as "move refused". An
    // empty reason: done.
    std::string placeRobot(int robot, double x, double y, double yaw, const std::string& by);
    std::string placeObstacle(int obstacle, double x, double y, const std::string& by);
    // Every robot back at its start pose, stopped, motors off, obstacles where they stood.
    void reset(const std::string& by);
    // Time stands still while paused: robots do not move, data keeps the state and the
    // timestamps of the moment of the pause, commands wait. False when it already was.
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
