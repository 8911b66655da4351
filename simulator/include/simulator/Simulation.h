// What every connection of the simulator shares: the world, the camera picture, the
// clock and the faults.
#ifndef TOVRIN_SIMULATOR_SIMULATION_H
#define TOVRIN_SIMULATOR_SIMULATION_H

#include "protocol/messages.h"
#include "simulator/Server.h"
#include "simulator/World.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace sim {

// One per server; not thread-safe, the server holds its lock around every use.
class Simulation
{
public:
    explicit Simulation(const Options& options);

    const Options& options() const { return mOptions; }
    Faults& faults() { return mOptions.faults; }
    uint16_t port() const { return mPort; }
    void setPort(uint16_t port) { mPort = port; }

    // Seconds since the server started, on the steady clock.
    double now() const;
    World& world() { return mWorld; }
    void advance() { mWorld.advance(now()); }
    bool cameraOffered() const { return mOptions.camera && !mOptions.faults.refuseCamera; }
    // A client with more than this waiting to be sent has stopped reading: it is dropped.
    size_t outputBound() const;
    // What all clients together may have waiting to be sent (Limits::outputBudget, or by
    // default 64 MiB and 8 camera frames); past it the client waiting longest is dropped.
    size_t outputBudget() const;

    // A DATA timestamp for the device: the clock, but strictly after the last one given.
    double dataStamp(uint32_t interf);
    protocol::Position2dState positionState() const;
    // Camera DATA body of the current step: rendered and encoded at most once per step.
    std::shared_ptr<const std::vector<uint8_t>> cameraBody();
    const std::vector<uint8_t>& cameraPixels();

    // Robot `index` executes this client's velocity command from now on.
    void command(uint32_t index, int client, double vx, double va);
    // The client whose command robot `index` executes; 0 when none.
    int commander(uint32_t index) const;
    // The robots executing a command of this client.
    std::vector<uint32_t> commandedBy(int client) const;
    // Advances the world to now, then clears robot `index`'s command; true when it had
    // one that was not a stop.
    bool stop(uint32_t index);

    // Clients holding position2d open; when the last one lets go the robot stops.
    int positionSubscribers = 0;

private:
    void renderIfStale();
    Options mOptions;
    uint16_t mPort = 0;
    std::chrono::steady_clock::time_point mStart;
    World mWorld;
    double mLastPositionStamp = 0;
    double mLastCameraStamp = 0;
    uint64_t mRenderedStep = 0;
    std::vector<uint8_t> mPixels;
    std::shared_ptr<const std::vector<uint8_t>> mCameraBody;
    std::map<uint32_t, int> mCommanders; // robot index -> client
};

} // namespace sim

#endif
