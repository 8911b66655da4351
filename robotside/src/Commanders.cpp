/*
 * Leases each device to one client at a time, and tells which devices are left moving when a
 * client goes silent or leaves. Two maps hold the same facts from both sides: a device's holder
 * and whether it moves, and a client's devices with a count of the moving ones. take rules on a
 * command and passes it to commanded, which hands the lease over; forget, closed and release end
 * leases. Both maps have to change together, or drives and stopSilent answer from a wrong count.
 */
#include "robotside/Commanders.h"

#include <algorithm>

namespace robotside {

void Commanders::setMoving(Command& command, bool moving)
{
    // A repeated state must not count twice: a second moving command to the same device leaves the
    // count at 1.
    if (command.moving == moving)
        return;
    command.moving = moving;
    Client& c = mClients[command.client];
    if (moving)
        ++c.moving;
    else if (c.moving > 0)
        --c.moving;
}

void Commanders::drop(const Device& d, Command& command)
{
    setMoving(command, false);
    const auto it = mClients.find(command.client);
    if (it == mClients.end())
        return;
    auto& devices = it->second.devices;
    const auto at = std::find(devices.begin(), devices.end(), d);
    // The last device fills the gap, so {A, B, C} without A becomes {C, B}; the lists handed out
    // are sorted for this reason.
    if (at != devices.end()) {
        *at = devices.back();
        devices.pop_back();
    }
    // A client without devices stays while it has refusals on record, or the same refusal would
    // count as first again.
    if (devices.empty() && it->second.refused.empty())
        mClients.erase(it);
}

void Commanders::commanded(const Device& d, ClientId c, bool moving)
{
    auto [it, fresh] = mDevices.try_emplace(d);
    Command& command = it->second;
    // Has to run before the entry is overwritten: drop finds the old holder through
    // command.client.
    if (!fresh && command.client != c)
        drop(d, command);
    if (fresh || command.client != c) {
        command = {c, false};
        Client& client = mClients[c];
        client.devices.push_back(d);
        // Holding the device again: a later refusal is news.
        auto& refused = client.refused;
        refused.erase(std::remove(refused.begin(), refused.end(), d), refused.end());
    }
    setMoving(command, moving);
}

Commanders::Take Commanders::take(const Device& d, ClientId c, bool moving)
{
    if (mShared) {
        commanded(d, c, moving);
        return Take::Taken;
    }
    const auto it = mDevices.find(d);
    const ClientId holder = it == mDevices.end() ? 0 : it->second.client;
    // Client 0 stands for no holder; a free device is leased by a moving command only.
    if (holder == c || (holder == 0 && moving)) {
        commanded(d, c, moving);
        return Take::Taken;
    }
    if (holder == 0)
        return Take::Taken; // a zero to a free device: it stops, and nobody holds it
    if (!moving) {
        // Anyone may stop; the lease stays with its holder.
        setMoving(it->second, false);
        return Take::Taken;
    }
    if (mSilentFor && mSilentFor(holder) >= mStopAfter) {
        commanded(d, c, moving); // the holder is silent: its lease is free
        return Take::Taken;
    }
    return Take::NotCommander;
}

bool Commanders::firstRefusal(const Device& d, ClientId c)
{
    Client& client = mClients[c];
    if (std::find(client.refused.begin(), client.refused.end(), d) != client.refused.end())
        return false;
    // With the record full, a new refusal is reported as not first, which bounds the memory a
    // client can take.
    if (client.refused.size() >= kMaxRefusalsKept)
        return false;
    client.refused.push_back(d);
    return true;
}

void Commanders::forget(const Device& d)
{
    const auto it = mDevices.find(d);
    if (it == mDevices.end())
        return;
    drop(d, it->second);
    mDevices.erase(it);
}

bool Commanders::closed(const Device& d, ClientId c)
{
    const auto it = mDevices.find(d);
    if (it == mDevices.end() || it->second.client != c)
        return false;
    // Read before forget erases the entry.
    const bool wasMoving = it->second.moving;
    forget(d);
    return wasMoving;
}

void Commanders::clear()
{
    mDevices.clear();
    mClients.clear();
}

ClientId Commanders::commander(const Device& d) const
{
    const auto it = mDevices.find(d);
    return it == mDevices.end() ? 0 : it->second.client;
}

bool Commanders::moving(const Device& d) const
{
    const auto it = mDevices.find(d);
    return it != mDevices.end() && it->second.moving;
}

std::vector<Device> Commanders::commandedBy(ClientId c) const
{
    const auto it = mClients.find(c);
    if (it == mClients.end())
        return {};
    std::vector<Device> out = it->second.devices;
    std::sort(out.begin(), out.end());
    return out;
}

bool Commanders::drives(ClientId c) const
{
    const auto it = mClients.find(c);
    return it != mClients.end() && it->second.moving > 0;
}

std::vector<Device> Commanders::stopSilent(ClientId c)
{
    std::vector<Device> out;
    const auto it = mClients.find(c);
    if (it == mClients.end() || it->second.moving == 0)
        return out;
    for (const Device& d : it->second.devices) {
        Command& command = mDevices[d];
        if (command.moving) {
            command.moving = false;
            out.push_back(d);
        }
    }
    // The flags were cleared directly, so the count is set to match; the leases stay with the
    // client.
    it->second.moving = 0;
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Device> Commanders::release(ClientId c)
{
    std::vector<Device> out;
    const auto it = mClients.find(c);
    if (it == mClients.end())
        return out;
    for (const Device& d : it->second.devices) {
        const auto at = mDevices.find(d);
        if (at == mDevices.end())
            continue;
        if (at->second.moving)
            out.push_back(d);
        // Erased here and not through forget, whose drop would change the list this loop walks.
        mDevices.erase(at);
    }
    mClients.erase(it);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace robotside
