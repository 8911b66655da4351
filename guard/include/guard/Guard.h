// tovrin-guard's relay: clients connect to it, and it connects each of them to the Player
// server behind it, so that the robot-side rules hold for any Player server (a real robot,
// Stage). Usable in-process (tests, benchmarks) and by the tovrin-guard executable.
#ifndef TOVRIN_GUARD_GUARD_H
#define TOVRIN_GUARD_GUARD_H

#include "guard/AllowList.h"
#include "guard/CameraJpeg.h"
#include "guard/Transform.h"
#include "protocol/messages.h"
#include "serving/Limits.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace guard {

// The largest camera picture a server may send: 2048 x 2048 RGB888.
constexpr size_t kMaxFrameBytes = 2048u * 2048u * 3u;
// A body from the server beyond this closes the client's connection: the largest frame
// and room for the camera's and any other message's fields.
constexpr uint32_t kMaxServerBody = uint32_t(kMaxFrameBytes + 64 * 1024);
// A body from a client beyond this rejects the client: no command or request a Player
// client sends is anywhere near it.
constexpr uint32_t kMaxClientBody = 1024 * 1024;

// What the guard allows its peers: the limits both robot-side programs keep (the rules'
// times on the command line, the others for tests to shorten), and its own.
struct Limits : serving::Limits
{
    // The server must take the connection and send its banner within this many seconds,
    // or the client's connection closes.
    double serverWithin = 5.0;
    // A connection that has not opened a device this long after it came is closed
    // (--open-within), so that connections that never drive cannot hold the table.
    double openWithin = 10.0;
    // Connections one address may hold at once (--per-address); more are closed at once.
    int maxPerAddress = 16;
};

// What happens to a client's message for an interface the guard has no layouts of.
enum class UnknownInterfaces
{
    Refuse, // refused as any message that does not decode (the default)
    Pass,   // passed on unchecked (--unknown-interfaces pass)
};

// --collision-stop: the guard watches each commanded robot's range sensor and slows or
// stops motion that would meet an obstacle (robotside/Collision.h says how).
struct CollisionStop
{
    bool on = false;
    double timeBound = 1.0;    // s: the first contact is never sooner (--collision-time)
    double stopDistance = 0.1; // m: a contact this near stops the robot (--collision-distance)
    double scanTimeout = 0.5;  // s without a scan: motion refused (--scan-timeout)
    // The footprint, a length x width rectangle centred on the robot's origin
    // (--footprint); 0: from position2d's geometry.
    double length = 0, width = 0;
};

struct Options
{
    // The Player server: an IPv4 or IPv6 address or a name, and its port.
    std::string serverHost = "127.0.0.1";
    uint16_t serverPort = 6665;
    // Where the guard listens: an IPv4 or IPv6 address ("::1", "::"), or a name.
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 6666;  // 0 picks an ephemeral port
    std::string logPath{}; // empty: no log file
    // Keep the log's lines for events() (tests); the program keeps none, so that its
    // memory stays flat however long it runs.
    bool keepEvents = true;
    // The drivers (as the server's reply to a DEV request names them) behind which the
    // guard works around Player + Stage: Stage's position model loses a press that
    // reaches it in a read of its own right after a stop, and stops a device's robot and
    // its data to every client when any one client unsubscribes. For their devices an
    // auto-repeat's release read with its press is not sent, a press right after its
    // release is sent again, and another client's departure is undone. Behind any other
    // server every command passes as it came.
    std::vector<std::string> stageDrivers{"stage"};
    Limits limits{};
    // Who may connect (--allow); not given: anyone, and then only a loopback bindAddress.
    AllowList allow{};
    UnknownInterfaces unknownInterfaces = UnknownInterfaces::Refuse;
    // Raw camera frames to the clients JPEG-compressed (--camera-jpeg); used when
    // makeTransform is null.
    CameraJpeg cameraJpeg{};
    CollisionStop collision{};
    // Makes each new client's transform of the server's DATA messages; null, or a null
    // result: they pass unchanged.
    std::function<std::unique_ptr<ServerDataTransform>(const TransformContext&)> makeTransform{};
    // Called on the loop's thread at least once a second while it turns (a service
    // manager's watchdog); null: none.
    std::function<void()> heartbeat{};
    // Each log line as written (also without a log file), on the loop's thread; null:
    // nothing (the program's journal).
    std::function<void(const std::string&)> onEvent{};
};

// Why the guard may not listen where the options say ("" when it may): an address that is
// not loopback without --allow. Throws std::runtime_error when the address has none.
std::string bindRefusal(const Options& aOptions);

// "HOST:PORT" or "[IPV6]:PORT" into host and port; false when it is not of that form.
bool parseHostPort(const std::string& aText, std::string* aHost, uint16_t* aPort);

class GuardImpl;

// One event loop on one thread relays every client: its own thread between start() and
// stop(), or the caller's in run(). The accessors are thread-safe.
class Guard
{
public:
    explicit Guard(Options options = {});
    ~Guard(); // stops
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Binds, finds the server's address and starts relaying; throws std::runtime_error
    // when it cannot listen or the server's name has no address.
    void start();
    void stop();
    // Binds if start() has not, then relays on the calling thread until requestStop() or
    // stop() is called from another thread.
    void run();
    // Asks the loop to end and returns at once; async-signal-safe (a flag and a pipe).
    void requestStop() noexcept;
    // Asks the loop to open the log file again (after a rotation) and returns at once;
    // async-signal-safe (a flag and a pipe), for a SIGHUP handler.
    void requestReopenLog() noexcept;
    uint16_t port() const;
    // Where it listens, once bound: "127.0.0.1:6666", "[::1]:6666"; "" before.
    std::string address() const;

    // The log's lines so far (also without a log file) with Options::keepEvents, oldest
    // first; the oldest half goes once there are very many.
    std::vector<std::string> events() const;
    // Waits until some line holds every one of aParts or the timeout passes.
    bool waitForEvent(const std::vector<std::string>& aParts,
                      std::chrono::milliseconds aTimeout = std::chrono::milliseconds(5000)) const;
    int clientCount() const;
    // CPU time used so far by the thread running the event loop (zero before it runs).
    std::chrono::nanoseconds loopCpuTime() const;

private:
    std::unique_ptr<GuardImpl> d;
};

} // namespace guard

#endif
