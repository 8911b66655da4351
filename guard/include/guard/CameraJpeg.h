// --camera-jpeg: the server's raw camera frames leave the guard JPEG-compressed, for
// operators on links too slow for raw ones.
#ifndef TOVRIN_GUARD_CAMERAJPEG_H
#define TOVRIN_GUARD_CAMERAJPEG_H

#include "robotside/Jpeg.h"

#include <string>

namespace guard {

struct CameraJpeg
{
    enum class Mode
    {
        Off,    // every frame exactly as the server sent it
        Always, // every raw RGB888 frame compressed
        Auto,   // compressed while the client's link delivers under 5 Mbit/s
    };
    Mode mode = Mode::Off;
    int quality = robotside::kDefaultJpegQuality; // 1 to 100; auto uses tovrin-sim --jpeg's
};

// "QUALITY" (1 to 100) or "auto" into *aOut; false for anything else.
bool parseCameraJpeg(const std::string& aText, CameraJpeg* aOut);

} // namespace guard

#endif
