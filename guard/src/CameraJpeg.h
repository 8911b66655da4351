// The per-client transforms of --camera-jpeg.
#ifndef TOVRIN_GUARD_SRC_CAMERAJPEG_H
#define TOVRIN_GUARD_SRC_CAMERAJPEG_H

#include "guard/CameraJpeg.h"
#include "guard/Transform.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace guard {

// What the transforms of one factory did with the camera frames they were handed.
struct CameraJpegStats
{
    uint64_t encodings = 0; // frames encoded
    uint64_t byStamp = 0;   // copies known by their stamp
    uint64_t compared = 0;  // copies known by a whole compare
};

// Null for Mode::Off. The transforms of one factory share their frames (one encoding per
// frame and quality) and a flag: the first camera frame any of them lets pass unchanged
// is logged ("camera frame unchanged" with the reason), once. aStats, if given, is set to
// the factory's figures.
std::function<std::unique_ptr<ServerDataTransform>(const TransformContext&)>
cameraJpegTransforms(const CameraJpeg& aSetting,
                     std::shared_ptr<const CameraJpegStats>* aStats = nullptr);

} // namespace guard

#endif
