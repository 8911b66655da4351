#include "simulator/Simulation.h"

#include "Jpeg.h"
#include "Renderer.h"

#include <algorithm>

namespace sim {

using namespace protocol;

Simulation::Simulation(const Options& options)
    : mOptions(options), mStart(std::chrono::steady_clock::now())
{
}

double Simulation::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
}

double Simulation::dataStamp(uint32_t interf)
{
    double& last = interf == kCameraInterface ? mLastCameraStamp : mLastPositionStamp;
    // Clients judge freshness by the stamp, so two messages of a device never share one.
    last = std::max(now(), last + 1e-6);
    return last;
}

size_t Simulation::outputBound() const
{
    const size_t frame = size_t(mOptions.cameraWidth) * size_t(mOptions.cameraHeight) * 3;
    return 8 * 1024 * 1024 + 4 * frame;
}

Position2dState Simulation::positionState() const
{
    const RobotState& r = mWorld.robot(0);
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

void Simulation::renderIfStale()
{
    if (mRenderedStep == mWorld.step() && !mPixels.empty())
        return;
    const int w = mOptions.cameraWidth;
    const int h = mOptions.cameraHeight;
    renderView(mWorld.robot(0), w, h, mPixels);
    mRenderedStep = mWorld.step();
    mCameraBody.reset();
}

const std::vector<uint8_t>& Simulation::cameraPixels()
{
    renderIfStale();
    return mPixels;
}

std::shared_ptr<const std::vector<uint8_t>> Simulation::cameraBody()
{
    renderIfStale();
    if (mCameraBody)
        return mCameraBody;
    CameraFrameView f;
    f.width = uint32_t(mOptions.cameraWidth);
    f.height = uint32_t(mOptions.cameraHeight);
    f.bpp = 24;
    f.format = kCameraFormatRgb888;
    f.fdiv = 0;
    f.compression = kCameraCompressionRaw;
    f.image = mPixels.data();
    f.imageCount = uint32_t(mPixels.size());
    std::vector<uint8_t> jpeg;
    if (mOptions.jpeg &&
        compressJpeg(mPixels.data(), mOptions.cameraWidth, mOptions.cameraHeight, 85, jpeg)) {
        f.compression = kCameraCompressionJpeg;
        f.image = jpeg.data();
        f.imageCount = uint32_t(jpeg.size());
    }
    auto body = std::make_shared<std::vector<uint8_t>>();
    body->reserve(32 + padded(f.imageCount));
    encode(*body, f);
    mCameraBody = std::move(body);
    return mCameraBody;
}

} // namespace sim
