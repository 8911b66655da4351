#include "CameraJpeg.h"

#include "protocol/messages.h"
#include "robotside/CameraJpeg.h"

#include <algorithm>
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

// The last frame of each camera and quality and what it became. Every client has a
// connection of its own to the server, so each receives its own copy of a frame: a copy of
// the same device whose image bytes are those of the last frame encoded takes that result.
// The whole body is compared (a fraction of what encoding it costs), so a frame is never
// taken for another. Used from the guard's loop only.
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
        if (!(e.valid && e.raw.size() == h.size && std::memcmp(e.raw.data(), aBody, h.size) == 0)) {
            e.valid = true;
            e.raw.assign(aBody, aBody + h.size);
            e.why.clear();
            e.status = robotside::compressCameraFrame(aBody, h.size, aQuality, e.body, &e.why);
            ++encodings;
        }
        return {e.status, e.why, &e.body};
    }
    uint64_t encodings = 0;

private:
    struct Entry
    {
        bool valid = false;
        std::vector<uint8_t> raw; // the body last encoded, as it came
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

    bool wants(const Header& aHeader) override
    {
        if (aHeader.interf != kCameraInterface || aHeader.subtype != kCameraDataState)
            return false;
        // Per frame: the link's rate moves, and a fast client keeps exact frames.
        return mSetting.mode != CameraJpeg::Mode::Auto ||
               robotside::autoCompresses(robotside::deliveryRate(mContext.clientFd));
    }

    void transform(const Header& aHeader, std::vector<uint8_t>& aMessage) override
    {
        if (aHeader.interf != kCameraInterface || aHeader.subtype != kCameraDataState ||
            aMessage.size() != kHeaderSize + size_t(aHeader.size))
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
        // The server's header, but for the size of the new body.
        const std::vector<uint8_t>& body = *r.body;
        Header header = aHeader;
        header.size = uint32_t(body.size());
        aMessage.resize(kHeaderSize + body.size());
        encodeHeader(aMessage.data(), header);
        std::copy(body.begin(), body.end(), aMessage.begin() + kHeaderSize);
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
