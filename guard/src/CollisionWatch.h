// --collision-stop: the guard watches each commanded robot's range sensor on a connection
// of its own to the server and judges every motion command by the latest scan
// (robotside/Collision.h), before it goes upstream and again on every scan.
//
// Per robot (position2d:N, from the first client message to it): one connection that
// opens position2d:N for its geometry (the footprint, unless given) and keeps it open
// (Stage stalls the other clients' PULL rounds when a client closes it), then opens ranger:N, or
// laser:N where there is no ranger, asks for the sensor's pose and configuration, and reads every
// scan the server sends. A robot's held command is the last motion command its commander sent that
// the robot still runs: judged again on every scan, it is slowed, let back up to what was
// commanded, or stopped (a zero on the commander's connection; then nothing is held until a fresh
// command). Without a scan for the scan timeout, or with the sensor refused or gone, motion is
// refused and a moving robot stopped; the connection is tried again every second, and the readings
// bring the motion back.
#ifndef TOVRIN_GUARD_COLLISIONWATCH_H
#define TOVRIN_GUARD_COLLISIONWATCH_H

#include "guard/Guard.h"
#include "os/Fd.h"
#include "protocol/messages.h"
#include "robotside/Collision.h"
#include "serving/EventLog.h"

#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace guard {

class CollisionWatch
{
public:
    // What the watch needs of the relay.
    struct Hooks
    {
        std::function<void(const serving::Line&)> record;
        // Sends the whole velocity command aMessage upstream on client aClient's own
        // connection (the device's commander stays aClient; aMoving: the command is not a
        // zero); false when that connection is gone.
        std::function<bool(int aClient, uint32_t aIndex, std::vector<uint8_t> aMessage,
                           bool aMoving)>
            send;
    };

    // The most robots one guard watches; motion to any further one is refused.
    static constexpr size_t kMaxRobots = 64;
    // A request of the watch's connection unanswered this long fails it.
    static constexpr double kReplyWithin = 5.0;
    static constexpr double kRetryAfter = 1.0;

    CollisionWatch(const CollisionStop& aSettings, const sockaddr_storage& aServer,
                   socklen_t aServerLen, uint16_t aServerPort, Hooks aHooks);
    ~CollisionWatch();

    // A client message to position2d:aIndex went by: that robot's sensor is watched.
    void want(uint32_t aIndex, double aNow);
    // Judges client aClient's motion command aMessage (header aHeader, decoded as
    // aCommand, not stale, not a zero) before it goes upstream, replacing it by what may go.
    // Returns whether what goes moves the robot.
    bool judge(int aClient, const protocol::Header& aHeader, const protocol::ClientBody& aCommand,
               std::vector<uint8_t>& aMessage, double aNow);
    // A zero went to position2d:aIndex from aClient or a rule: nothing is held any more.
    void stopped(uint32_t aIndex);
    // Client aClient is gone: none of its commands is held.
    void forget(int aClient);

    // The watch's sockets, appended to aFds; aWakeAt(t) asks for a wake-up by t.
    void pollSet(std::vector<pollfd>& aFds, const std::function<void(double)>& aWakeAt) const;
    // aFds: what pollSet() appended, with their events.
    void serve(const pollfd* aFds, size_t aCount, double aNow);
    // Timeouts: scans that stopped coming, requests unanswered, retries due.
    void check(double aNow);

private:
    enum class Step
    {
        Idle,       // waiting to connect (again)
        Connecting, // TCP under way
        Banner,
        OpenPosition,
        PositionGeometry,
        OpenRanger,
        RangerGeometry,
        RangerConfig,
        OpenLaser,
        LaserGeometry,
        Reading, // scans come
    };
    enum class Held
    {
        None,
        Velocity, // CMD_VEL
        Car,      // CMD_CAR: speed and steering angle, the angle taken as the turn rate
    };
    struct Robot
    {
        uint32_t index = 0;
        os::Fd fd;
        Step step = Step::Idle;
        double due = 0; // the next retry (Idle) or the reply's deadline
        std::vector<uint8_t> in, out;
        bool laser = false;
        protocol::RangerGeometry rangerGeometry;
        protocol::RangerConfig rangerConfig;
        robotside::SensorPose sensor;
        bool haveFootprint = false;
        robotside::CollisionModel model;
        std::string down = "no scan yet"; // why there is no scan
        // The held command.
        Held held = Held::None;
        int commander = 0;
        protocol::DeviceAddress address;
        robotside::Twist command, sent;
        double stamp = 0, arrived = 0; // the command's header stamp and when it came
    };

    void connect(Robot& r, double aNow);
    void fail(Robot& r, const std::string& aWhy, double aNow);
    void request(Robot& r, Step aStep, uint32_t aInterf, uint32_t aSubtype,
                 const std::vector<uint8_t>& aBody, double aNow);
    void openDevice(Robot& r, Step aStep, uint32_t aInterf, uint32_t aAccess, double aNow);
    void readFrom(Robot& r, double aNow);
    void message(Robot& r, const protocol::Header& h, const uint8_t* aBody, double aNow);
    void reply(Robot& r, const protocol::Header& h, const uint8_t* aBody, double aNow);
    void scan(Robot& r, const protocol::Header& h, const uint8_t* aBody, double aNow);
    void writeTo(Robot& r, double aNow);
    // Judges r's held command again after a scan or a timeout; sends what changed.
    void rejudge(Robot& r, double aNow);
    std::vector<uint8_t> velocityMessage(const Robot& r, const robotside::Twist& v,
                                         double aStamp) const;
    void logJudgement(const char* aEvent, int aClient, uint32_t aIndex,
                      const robotside::Judgement& j, const std::string& aReason = {});

    CollisionStop mSettings;
    sockaddr_storage mServer{};
    socklen_t mServerLen = 0;
    uint16_t mServerPort = 0;
    Hooks mHooks;
    std::map<uint32_t, Robot> mRobots;
};

} // namespace guard

#endif
