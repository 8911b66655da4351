// What every connection of the simulator shares: the world, the camera picture, the
// clock and the faults.
#ifndef TOVRIN_SIMULATOR_SIMULATION_H
#define TOVRIN_SIMULATOR_SIMULATION_H

#include "protocol/messages.h"
#include "simulator/Server.h"
#include "simulator/World.h"

#include <chrono>
#include <cstdint>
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

    // A DATA timestamp for the device: the clock, but strictly after the last one given.
    double dataStamp(uint32_t interf);
    protocol::Position2dState positionState() const;
    // Camera DATA body of the current step: rendered and encoded at most once per step.
    std::shared_ptr<const std::vector<uint8_t>> cameraBody();
    const std::vector<uint8_t>& cameraPixels();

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
};

} // namespace sim

#endif
