/*
 * Remembers for each device the client that last commanded it and whether that command moves it. A
 * later command replaces the earlier one, so a device has one commander at a time. When a client
 * falls silent or is released, the caller gets back the devices that were still moving.
 */
#include "robotside/Commanders.h"

namespace robotside {

void Commanders::commanded(const Device& d, ClientId c, bool moving)
{
    mDevices[d] = {c, moving};
}

void Commanders::forget(const Device& d)
{
    mDevices.erase(d);
}

ClientId Commanders::commander(const Device& d) const
{
    const auto it = mDevices.find(d);
    // 0 stands for no commander, so a real client needs another id.
    return it == mDevices.end() ? 0 : it->second.client;
}

bool Commanders::moving(const Device& d) const
{
    const auto it = mDevices.find(d);
    return it != mDevices.end() && it->second.moving;
}

std::vector<Device> Commanders::commandedBy(ClientId c) const
{
    std::vector<Device> out;
    for (const auto& [d, command] : mDevices)
        if (command.client == c)
            out.push_back(d);
    return out;
}

bool Commanders::drives(ClientId c) const
{
    for (const auto& [d, command] : mDevices)
        if (command.client == c && command.moving)
            return true;
    return false;
}

std::vector<Device> Commanders::stopSilent(ClientId c)
{
    std::vector<Device> out;
    for (auto& [d, command] : mDevices) {
        if (command.client == c && command.moving) {
            // The client stays commander, so a repeated call returns nothing until a new moving
            // command.
            command.moving = false;
            out.push_back(d);
        }
    }
    return out;
}

std::vector<Device> Commanders::release(ClientId c)
{
    std::vector<Device> out;
    for (auto it = mDevices.begin(); it != mDevices.end();) {
        if (it->second.client != c) {
            ++it;
            continue;
        }
        // A device at rest is forgotten too, but not returned.
        if (it->second.moving)
            out.push_back(it->first);
        it = mDevices.erase(it);
    }
    return out;
}

} // namespace robotside
