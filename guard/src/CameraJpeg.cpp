#include "CameraJpeg.h"

#include "protocol/xdr.h"
#include "robotside/CameraJpeg.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

namespace guard {

using namespace protocol;

bool parseCameraJpeg(const std::string& aText, CameraJpeg* aOut)
{
    if (aText == "auto") {
        *aOut = {CameraJpeg::Mode::Auto, robotside::kDefaultJpegQuality};
        return true;
    }
    if (aText.empty() || aText.size() > 3 ||
        aText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long q = std::strtol(aText.c_str(), nullptr, 10);
    if (q < 1 || q > 100)
        return false;
    *aOut = {CameraJpeg::Mode::Always, int(q)};
    return true;
}

namespace {

// Bytes of a frame compared to know it again: its first and last KiB and 64 pieces of 32
// bytes spread between.
constexpr size_t kEdge = 1024;
constexpr size_t kPieces = 64;
constexpr size_t kPiece = 32;

// Calls aPart(offset, length) for each compared piece of a body of aSize bytes.
template <typename F> void forSample(size_t aSize, F aPart)
{
    if (aSize <= 2 * kEdge + kPieces * kPiece)
        return aPart(size_t(0), aSize);
    aPart(size_t(0), kEdge);
    const size_t step = (aSize - 2 * kEdge) / kPieces;
    for (size_t i = 0; i < kPieces; ++i)
        aPart(kEdge + i * step, kPiece);
    aPart(aSize - kEdge, kEdge);
}

bool sameSample(const uint8_t* aBody, size_t aSize, const std::vector<uint8_t>& aSample)
{
    size_t at = 0;
    bool same = true;
    forSample(aSize, [&](size_t aOffset, size_t aLength) {
        same = same && at + aLength <= aSample.size() &&
               std::memcmp(aBody + aOffset, aSample.data() + at, aLength) == 0;
        at += aLength;
    });
    return same && at == aSample.size();
}

void takeSample(const uint8_t* aBody, size_t aSize, std::vector<uint8_t>& aOut)
{
    aOut.clear();
    forSample(aSize, [&](size_t aOffset, size_t aLength) {
        aOut.insert(aOut.end(), aBody + aOffset, aBody + aOffset + aLength);
    });
}

// Copies of one frame carry stamps this close: Player stamps every client's copy alike,
// tovrin-sim each copy a little later as it queues them, over many readers some
// milliseconds; a camera's next frame comes later than this (under 50 frames a second).
constexpr double kSameFrameWithin = 0.02; // s

// The last frame of each camera and quality and what it became. Every client has a
// connection of its own to the server, so each receives its own copy of a frame: a copy
// of the same device and size, stamped within kSameFrameWithin of the last copy and with
// the same sampled bytes is the frame already encoded, and takes its result. Used from the guard's
// loop only.
class FrameCache
{
public:
    struct Result
    {
        robotside::FrameStatus status;
        std::string why;
        const std::vector<uint8_t>* body; // the JPEG frame's body, when Compressed
    };

    Result compress(const Header& h, const uint8_t* aBody, int aQuality)
    {
        Entry& e = mEntries[{h.host, h.robot, h.interf, h.index, aQuality}];
        if (!(e.valid && std::fabs(h.timestamp - e.timestamp) < kSameFrameWithin &&
              e.size == h.size && sameSample(aBody, h.size, e.sample))) {
            e.valid = true;
            e.timestamp = h.timestamp;
            e.size = h.size;
            takeSample(aBody, h.size, e.sample);
            e.why.clear();
            e.status = robotside::compressCameraFrame(aBody, h.size, aQuality, e.body, &e.why);
            ++encodings;
        }
        // The window follows the copies: those a server stamps one after another as it
        // queues them stay within it of the one before.
        e.timestamp = h.timestamp;
        return {e.status, e.why, &e.body};
    }
    uint64_t encodings = 0;

private:
    struct Entry
    {
        bool valid = false;
        double timestamp = 0;
        uint32_t size = 0;
        std::vector<uint8_t> sample;
        robotside::FrameStatus status = robotside::FrameStatus::Malformed;
        std::string why;
        std::vector<uint8_t> body;
    };
    std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, int>, Entry> mEntries;
};

class CameraJpegTransform : public ServerDataTransform
{
public:
    CameraJpegTransform(const CameraJpeg& aSetting, TransformContext aContext,
                        std::shared_ptr<bool> aLogged, std::shared_ptr<FrameCache> aCache)
        : mSetting(aSetting), mContext(std::move(aContext)), mLogged(std::move(aLogged)),
          mCache(std::move(aCache))
    {
    }

    void transform(const Header& aHeader, std::vector<uint8_t>& aMessage) override
    {
        if (aHeader.interf != kCameraInterface || aHeader.subtype != kCameraDataState ||
            aMessage.size() != kHeaderSize + size_t(aHeader.size))
            return;
        // Per frame: the link's rate moves, and a fast client keeps exact frames.
        if (mSetting.mode == CameraJpeg::Mode::Auto &&
            !robotside::autoCompresses(robotside::deliveryRate(mContext.clientFd)))
            return;
        const FrameCache::Result r =
            mCache->compress(aHeader, aMessage.data() + kHeaderSize, mSetting.quality);
        if (r.status != robotside::FrameStatus::Compressed) {
            if (!*mLogged && mContext.log) {
                *mLogged = true;
                mContext.log("camera frame unchanged",
                             std::string(robotside::statusName(r.status)) + ": " + r.why);
            }
            return;
        }
        // The server's header as it came, but for the size of the new body.
        const std::vector<uint8_t>& body = *r.body;
        aMessage.resize(kHeaderSize + body.size());
        std::copy(body.begin(), body.end(), aMessage.begin() + kHeaderSize);
        putU32(aMessage.data() + 36, uint32_t(body.size()));
    }

private:
    CameraJpeg mSetting;
    TransformContext mContext;
    std::shared_ptr<bool> mLogged;
    std::shared_ptr<FrameCache> mCache;
};

} // namespace

std::function<std::unique_ptr<ServerDataTransform>(const TransformContext&)>
cameraJpegTransforms(const CameraJpeg& aSetting)
{
    if (aSetting.mode == CameraJpeg::Mode::Off)
        return {};
    auto logged = std::make_shared<bool>(false);
    auto cache = std::make_shared<FrameCache>();
    return [aSetting, logged, cache](const TransformContext& aContext) {
        return std::make_unique<CameraJpegTransform>(aSetting, aContext, logged, cache);
    };
}

} // namespace guard
