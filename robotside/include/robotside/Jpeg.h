// JPEG compression of camera frames (libjpeg).
#ifndef TOVRIN_ROBOTSIDE_JPEG_H
#define TOVRIN_ROBOTSIDE_JPEG_H

#include <cstdint>
#include <vector>

namespace robotside {

// The one quality of the robot side's camera frames: tovrin-sim --jpeg, and tovrin-guard
// --camera-jpeg auto.
constexpr int kDefaultJpegQuality = 85;

// Compresses width x height RGB888 pixels into out (replaced); false on a libjpeg error.
bool compressJpeg(const uint8_t* rgb, int width, int height, int quality,
                  std::vector<uint8_t>& out);

} // namespace robotside

#endif
