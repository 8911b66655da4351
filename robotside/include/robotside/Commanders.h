// Which client commands which device, and which devices to stop when a client falls
// silent or goes. A device's commander is the client whose motion command it took last;
// the device is moving while that command is not zero.
//
// - One commander at a time (take()): a device's lease is held by the first client whose
//   moving command it took while the lease was free. Another client's moving command is
//   refused while the holder is there; a zero velocity from anyone always passes (it stops
//   the device; the lease stays). The lease frees when its holder goes (release()),
//   closes the device (closed()), or has shown no sign of life for the stop time (asked of
//   the program through the silence hook, only when a command contests the lease). With
//   shared control every command is taken, and the last one names the commander.
// - Commander silent: the commander has shown no sign of life for the stop time (3 s)
//   and its command is not zero: the device gets a zero velocity. It stays the client's,
//   so that its next fresh command drives again.
// - Client gone (closed, reset, or no sign of life for the drop time, 20 s): each device
//   it still commands and left moving gets a zero velocity; then its connection closes. A
//   device another client commanded since is not touched: that client's later command is
//   never undone.
// The program gives the zero velocities (tovrin-sim stops its robot, tovrin-guard sends
// one upstream on the client's connection) and logs them. Every call costs the same
// however many devices and clients there are, but for those that list one client's
// devices.
#ifndef TOVRIN_ROBOTSIDE_COMMANDERS_H
#define TOVRIN_ROBOTSIDE_COMMANDERS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace robotside {

// A device of the robot: its interface code and index (position2d:0 is {4, 0}).
struct Device
{
    uint32_t interf = 0;
    uint32_t index = 0;
    friend bool operator<(const Device& a, const Device& b)
    {
        return a.interf != b.interf ? a.interf < b.interf : a.index < b.index;
    }
    friend bool operator==(const Device& a, const Device& b)
    {
        return a.interf == b.interf && a.index == b.index;
    }
};

struct DeviceHash
{
    size_t operator()(const Device& d) const
    {
        return std::hash<uint64_t>()((uint64_t(d.interf) << 32) | d.index);
    }
};

// The program's number of a client connection; 0 is none.
using ClientId = int;

// The rules' times, s; the programs' --stop-after and --drop-after.
struct RuleTimes
{
    double stopAfter = 3.0;  // commander silent
    double dropAfter = 20.0; // client gone
};

class Commanders
{
public:
    enum class Take
    {
        Taken,        // the device takes the command
        NotCommander, // a moving command of a client that does not hold the lease
    };

    // With shared control (the programs' --shared-control) take() takes every command.
    void setSharedControl(bool shared) { mShared = shared; }
    bool sharedControl() const { return mShared; }
    // How long client c has shown no sign of life (s), asked when its lease is contested;
    // a holder silent for at least stopAfter loses it. Without a hook a lease is never
    // taken from a client that is there.
    void setSilenceHook(std::function<double(ClientId)> silentFor, double stopAfter)
    {
        mSilentFor = std::move(silentFor);
        mStopAfter = stopAfter;
    }

    // The lease's verdict on client c's motion command to d (moving: it is not zero), and
    // the record of what d took.
    Take take(const Device& d, ClientId c, bool moving);
    // The first refusal of c's commands to d since c last held it: the one to log.
    bool firstRefusal(const Device& d, ClientId c);

    // Device d took client c's motion command; moving: it is not zero (a stale command
    // executed as a zero counts as zero). Names c the commander whatever the lease.
    void commanded(const Device& d, ClientId c, bool moving);
    // Device d stopped otherwise (reset, its last subscriber gone): nobody commands it.
    void forget(const Device& d);
    // Client c closed device d: a lease it held frees; true when d was left moving.
    bool closed(const Device& d, ClientId c);
    void clear();

    ClientId commander(const Device& d) const; // 0: none
    bool moving(const Device& d) const;
    std::vector<Device> commandedBy(ClientId c) const;
    // Whether c commands some device for which pred(device) holds; asked every turn of a
    // server's loop, so it makes no list.
    template <class Pred> bool commandsAny(ClientId c, Pred pred) const
    {
        const auto it = mClients.find(c);
        if (it == mClients.end())
            return false;
        for (const Device& d : it->second.devices)
            if (pred(d))
                return true;
        return false;
    }
    // True while a device runs a command of c that is not zero: c's link is to be watched.
    bool drives(ClientId c) const;

    // Commander silent: the devices c left moving, each marked stopped (and still c's).
    std::vector<Device> stopSilent(ClientId c);
    // Client gone: the devices c still commands and left moving, each to get a zero
    // velocity; c commands nothing from then on.
    std::vector<Device> release(ClientId c);

    // The refusals remembered for one client's log lines, at most.
    static constexpr size_t kMaxRefusalsKept = 64;

private:
    struct Command
    {
        ClientId client = 0;
        bool moving = false;
    };
    struct Client
    {
        std::vector<Device> devices; // those it commands
        size_t moving = 0;           // how many of them it left moving
        std::vector<Device> refused; // logged refusals
    };
    void setMoving(Command& command, bool moving);
    void drop(const Device& d, Command& command); // d no longer commanded by its client

    bool mShared = false;
    std::function<double(ClientId)> mSilentFor;
    double mStopAfter = 3.0;
    std::unordered_map<Device, Command, DeviceHash> mDevices;
    std::unordered_map<ClientId, Client> mClients;
};

} // namespace robotside

#endif
