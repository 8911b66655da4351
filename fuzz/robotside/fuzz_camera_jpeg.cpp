// A camera DATA body from a server (the whole input, so that camera bodies seed it)
// through the robot side's JPEG compression, at a quality taken from the input's length
// (some below 1 and above 100, which are clamped): a compressed body must decode as the
// same frame with JPEG bytes that start and end as JPEG does, fewer than the raw ones;
// any other status leaves the output alone and says why.
#include "protocol/messages.h"
#include "robotside/CameraJpeg.h"

using namespace protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int quality = int(size % 120) - 10;
    const uint8_t* body = data;
    const size_t bodySize = size;
    const std::vector<uint8_t> kept = {7, 7, 7};
    std::vector<uint8_t> out = kept;
    std::string why;
    const robotside::FrameStatus status =
        robotside::compressCameraFrame(body, bodySize, quality, out, &why);
    if (status != robotside::FrameStatus::Compressed) {
        if (out != kept || why.empty())
            __builtin_trap();
        return 0;
    }
    const CameraFrameView in = decodeCameraFrame(body, bodySize); // it took it, so may we
    const CameraFrameView f = decodeCameraFrame(out.data(), out.size());
    if (f.width != in.width || f.height != in.height || f.bpp != in.bpp || f.format != in.format ||
        f.fdiv != in.fdiv || f.compression != kCameraCompressionJpeg || f.imageCount < 4 ||
        f.imageCount >= in.imageCount || f.image[0] != 0xff || f.image[1] != 0xd8 ||
        f.image[f.imageCount - 2] != 0xff || f.image[f.imageCount - 1] != 0xd9)
        __builtin_trap();
    return 0;
}
