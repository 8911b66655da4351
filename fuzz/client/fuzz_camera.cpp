// A camera DATA body through the codec's frame decoder, the proxy's frame store (into a
// buffer kept from input to input, so that large ones are given back), the JPEG marker
// check and the PPM conversion of SaveFrame().
#include "internal.h"

using namespace PlayerCc;
using namespace protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CameraFrameView view;
    try {
        view = decodeCameraFrame(data, size);
    } catch (const DecodeError&) {
        return 0;
    }
    if (view.imageCount > size || (view.imageCount && !view.image))
        __builtin_trap();
    static detail::CameraFrame frame;
    detail::storeFrame(frame, view);
    if (frame.image.size() != view.imageCount || (frame.image.capacity() > detail::kKeptFrame &&
                                                  frame.image.size() < frame.image.capacity() / 4))
        __builtin_trap();
    if (frame.compression == kCameraCompressionJpeg) {
        const std::vector<uint8_t>& b = frame.image;
        const bool marked = b.size() >= 4 && b[0] == 0xff && b[1] == 0xd8 &&
                            b[b.size() - 2] == 0xff && b[b.size() - 1] == 0xd9;
        bool passed = true;
        try {
            detail::checkJpeg(frame);
        } catch (const detail::Failure&) {
            passed = false;
        }
        if (passed != marked)
            __builtin_trap();
        return 0;
    }
    std::vector<uint8_t> ppm;
    try {
        detail::encodePpm(frame, ppm);
    } catch (const detail::Failure&) {
        return 0;
    }
    // P6 header, then exactly three bytes a pixel.
    const std::string head =
        "P6\n" + std::to_string(frame.width) + " " + std::to_string(frame.height) + "\n255\n";
    if (ppm.size() != head.size() + uint64_t(frame.width) * frame.height * 3 ||
        std::memcmp(ppm.data(), head.data(), head.size()) != 0)
        __builtin_trap();
    return 0;
}
