// Bytes as if from a Player server, through the layer's own framing and dispatch (the path
// of ReadIfWaiting()), with a position2d and a camera proxy subscribed.
#include "SubscribedClient.h"

using namespace PlayerCc;
using namespace protocol;

namespace {

fuzzing::SubscribedClient g;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g = fuzzing::subscribedClient();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        detail::ClientImpl::of(*g.client).intake(data, size);
    } catch (const detail::Failure&) {
    }
    fuzzing::checkRawFrame(*g.camera);
    std::vector<uint8_t> image(g.camera->GetImageSize());
    g.camera->GetImage(image.data());
    return 0;
}
