#include "CameraJpeg.h"

#include "protocol/messages.h"
#include "robotside/CameraJpeg.h"

#include <algorithm>
#include <cstdlib>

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

class CameraJpegTransform : public ServerDataTransform
{
public:
    CameraJpegTransform(const CameraJpeg& aSetting, TransformContext aContext,
                        std::shared_ptr<bool> aLogged)
        : mSetting(aSetting), mContext(std::move(aContext)), mLogged(std::move(aLogged))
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
        std::string why;
        const robotside::FrameStatus status = robotside::compressCameraFrame(
            aMessage.data() + kHeaderSize, aHeader.size, mSetting.quality, mBody, &why);
        if (status != robotside::FrameStatus::Compressed) {
            if (!*mLogged && mContext.log) {
                *mLogged = true;
                mContext.log("camera frame unchanged",
                             std::string(robotside::statusName(status)) + ": " + why);
            }
            return;
        }
        // The server's header, but for the size of the new body.
        Header header = aHeader;
        header.size = uint32_t(mBody.size());
        aMessage.resize(kHeaderSize + mBody.size());
        encodeHeader(aMessage.data(), header);
        std::copy(mBody.begin(), mBody.end(), aMessage.begin() + kHeaderSize);
    }

private:
    CameraJpeg mSetting;
    TransformContext mContext;
    std::shared_ptr<bool> mLogged;
    std::vector<uint8_t> mBody;
};

} // namespace

std::function<std::unique_ptr<ServerDataTransform>(const TransformContext&)>
cameraJpegTransforms(const CameraJpeg& aSetting)
{
    if (aSetting.mode == CameraJpeg::Mode::Off)
        return {};
    auto logged = std::make_shared<bool>(false);
    return [aSetting, logged](const TransformContext& aContext) {
        return std::make_unique<CameraJpegTransform>(aSetting, aContext, logged);
    };
}

} // namespace guard
