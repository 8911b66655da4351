#include "simulator/Simulation.h"

#include "Jpeg.h"
#include "Renderer.h"

#include <algorithm>

namespace sim {

using namespace protocol;

Simulation::Simulation(const Options& options)
    : mOptions(options), mStart(std::chrono::steady_clock::now()), mWorld(options.robots),
      mCameras(size_t(mWorld.robotCount())), mLastPositionStamp(size_t(mWorld.robotCount()), 0),
      mPositionSubscribers(size_t(mWorld.robotCount()), 0)
{
}

double Simulation::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
}

bool Simulation::offers(uint32_t interf, uint32_t index) const
{
    return index < uint32_t(robotCount()) &&
           (interf == kPosition2dInterface || (interf == kCameraInterface && cameraOffered()));
}

double Simulation::dataStamp(uint32_t interf, int robot)
{
    double& last = interf == kCameraInterface ? mCameras.at(size_t(robot)).lastStamp
                                              : mLastPositionStamp.at(size_t(robot));
    // Clients judge freshness by the stamp, so two messages of a device never share one.
    last = std::max(now(), last + 1e-6);
    return last;
}

void Simulation::command(uint32_t index, int client, double vx, double va)
{
    if (index >= uint32_t(robotCount()))
        return;
    mWorld.setCommand(int(index), vx, va);
    mCommanders[index] = client;
}

int Simulation::commander(uint32_t index) const
{
    const auto it = mCommanders.find(index);
    return it == mCommanders.end() ? 0 : it->second;
}

std::vector<uint32_t> Simulation::commandedBy(int client) const
{
    std::vector<uint32_t> out;
    for (const auto& [index, c] : mCommanders)
        if (c == client)
            out.push_back(index);
    return out;
}

bool Simulation::moving(uint32_t index) const
{
    if (index >= uint32_t(robotCount()))
        return false;
    const RobotState& r = mWorld.robots().at(index);
    return r.cmdVx != 0 || r.cmdVa != 0;
}

bool Simulation::stop(uint32_t index)
{
    mCommanders.erase(index);
    if (index >= uint32_t(robotCount()))
        return false;
    // The motion up to this moment is kept: nothing may have advanced the world since
    // the command came.
    advance();
    const RobotState& r = mWorld.robot(int(index));
    const bool moving = r.cmdVx != 0 || r.cmdVa != 0;
    mWorld.setCommand(int(index), 0, 0);
    return moving;
}

size_t Simulation::outputBound() const
{
    const size_t frame = size_t(mOptions.cameraWidth) * size_t(mOptions.cameraHeight) * 3;
    return 8 * 1024 * 1024 + 4 * frame;
}

size_t Simulation::outputBudget() const
{
    if (mOptions.limits.outputBudget > 0)
        return mOptions.limits.outputBudget;
    const size_t frame = size_t(mOptions.cameraWidth) * size_t(mOptions.cameraHeight) * 3;
    return 64 * 1024 * 1024 + 8 * frame;
}

Position2dState Simulation::positionState(int robot) const
{
    const RobotState& r = mWorld.robots().at(size_t(robot));
    Position2dState s;
    s.px = r.x;
    s.py = r.y;
    s.pa = r.yaw;
    if (r.motorsOn && !r.stalled) {
        s.vx = r.cmdVx;
        s.va = r.cmdVa;
    }
    s.stall = r.stalled;
    return s;
}

void Simulation::positionOpened(int robot)
{
    ++mPositionSubscribers.at(size_t(robot));
}

bool Simulation::positionClosed(int robot)
{
    return --mPositionSubscribers.at(size_t(robot)) == 0;
}

void Simulation::renderIfStale(int robot)
{
    Camera& c = mCameras.at(size_t(robot));
    if (c.renderedStep == mWorld.step() && !c.pixels.empty())
        return;
    renderView(mWorld.robots(), robot, mOptions.cameraWidth, mOptions.cameraHeight, c.pixels);
    c.renderedStep = mWorld.step();
    c.body.reset();
}

const std::vector<uint8_t>& Simulation::cameraPixels(int robot)
{
    renderIfStale(robot);
    return mCameras[size_t(robot)].pixels;
}

std::shared_ptr<const std::vector<uint8_t>> Simulation::cameraBody(int robot)
{
    renderIfStale(robot);
    Camera& c = mCameras[size_t(robot)];
    if (c.body)
        return c.body;
    CameraFrameView f;
    f.width = uint32_t(mOptions.cameraWidth);
    f.height = uint32_t(mOptions.cameraHeight);
    f.bpp = 24;
    f.format = kCameraFormatRgb888;
    f.fdiv = 0;
    f.compression = kCameraCompressionRaw;
    f.image = c.pixels.data();
    f.imageCount = uint32_t(c.pixels.size());
    std::vector<uint8_t> jpeg;
    if (mOptions.jpeg &&
        compressJpeg(c.pixels.data(), mOptions.cameraWidth, mOptions.cameraHeight, 85, jpeg)) {
        f.compression = kCameraCompressionJpeg;
        f.image = jpeg.data();
        f.imageCount = uint32_t(jpeg.size());
    }
    auto body = std::make_shared<std::vector<uint8_t>>();
    body->reserve(32 + padded(f.imageCount));
    encode(*body, f);
    c.body = std::move(body);
    return c.body;
}

} // namespace sim
