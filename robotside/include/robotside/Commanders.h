// Which client commands which device, and which devices to stop when a client falls
// silent or goes. A device's commander is the client whose motion command it took last;
// the device is moving while that command is not zero.
//
// - Commander silent: the commander has shown no sign of life for the stop time (3 s)
//   and its command is not zero: the device gets a zero velocity. It stays the client's,
//   so that its next fresh command drives again.
// - Client gone (closed, reset, or no sign of life for the drop time, 20 s): each device
//   it still commands and left moving gets a zero velocity; then its connection closes. A
//   device another client commanded since is not touched: that client's later command is
//   never undone.
// The program gives the zero velocities (tovrin-sim stops its robot, tovrin-guard sends
// one upstream on the client's connection) and logs them.
#ifndef TOVRIN_ROBOTSIDE_COMMANDERS_H
#define TOVRIN_ROBOTSIDE_COMMANDERS_H

#include <cstdint>
#include <map>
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
    // Device d took client c's motion command; moving: it is not zero (a stale command
    // executed as a zero counts as zero).
    void commanded(const Device& d, ClientId c, bool moving);
    // Device d stopped otherwise (reset, its last subscriber gone): nobody commands it.
    void forget(const Device& d);
    void clear() { mDevices.clear(); }

    ClientId commander(const Device& d) const; // 0: none
    bool moving(const Device& d) const;
    std::vector<Device> commandedBy(ClientId c) const;
    // Whether c commands some device for which pred(device) holds; asked every turn of a
    // server's loop, so it makes no list.
    template <class Pred> bool commandsAny(ClientId c, Pred pred) const
    {
        for (const auto& [d, command] : mDevices)
            if (command.client == c && pred(d))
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

private:
    struct Command
    {
        ClientId client = 0;
        bool moving = false;
    };
    std::map<Device, Command> mDevices;
};

} // namespace robotside

#endif
