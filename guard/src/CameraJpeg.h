// The per-client transforms of --camera-jpeg.
#ifndef TOVRIN_GUARD_SRC_CAMERAJPEG_H
#define TOVRIN_GUARD_SRC_CAMERAJPEG_H

#include "guard/CameraJpeg.h"
#include "guard/Transform.h"

#include <functional>
#include <memory>

namespace guard {

// Null for Mode::Off. The transforms of one factory share a flag: the first camera
// frame any of them lets pass unchanged is logged ("camera frame unchanged" with the
// reason), once.
std::function<std::unique_ptr<ServerDataTransform>(const TransformContext&)>
cameraJpegTransforms(const CameraJpeg& aSetting);

} // namespace guard

#endif
