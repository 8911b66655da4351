// First-person picture of the room from the robot's camera.
#ifndef TOVRIN_SIMULATOR_RENDERER_H
#define TOVRIN_SIMULATOR_RENDERER_H

#include "simulator/World.h"

#include <cstdint>
#include <vector>

namespace sim {

// Draws camera pictures: a ray cast per column through the walls, the obstacles and the
// other robots' bodies (each in robotColour()), sky above, a tiled floor below. It keeps
// what depends only on the picture's size between pictures, so one instance per server
// draws every camera's picture without recomputing it.
class Renderer
{
public:
    // Fills rgb with width x height RGB888 pixels, rows top to bottom, as the camera of
    // robots[viewer] sees the room (the compiled-in one unless given).
    void render(const Room& room, const std::vector<RobotState>& robots, int viewer, int width,
                int height, std::vector<uint8_t>& rgb);
    void render(const std::vector<RobotState>& robots, int viewer, int width, int height,
                std::vector<uint8_t>& rgb);

    // False when nothing of `other` can show in the picture of `viewer`'s camera, width
    // pixels wide; true when it may (it is not told whether something hides it).
    static bool mayShow(const RobotState& viewer, const RobotState& other, int width);

    // Something a ray can meet, as the rays see it: the columns [first, last] whose rays
    // can reach its bounding circle (centre x, y and radius around the camera at cx, cy
    // looking along yaw); false when none can.
    static bool columnsReaching(double cx, double cy, double yaw, double focal, int width, double x,
                                double y, double radius, int* first, int* last);

private:
    void prepare(int width, int height);

    // Tables for the current size.
    int mWidth = 0, mHeight = 0;
    double mFocal = 0;
    std::vector<double> mOffset, mPerp; // per column: the ray's angle off the axis, its cos
    int mSkyRows = 0;                   // rows above (and on) the horizon
    std::vector<uint8_t> mSky;          // the sky rows' pixels
    std::vector<double> mFloorDepth;    // per floor row
    std::vector<uint8_t> mFloorColours; // per floor row: light, dark tile

    // Per picture, kept to save allocations.
    struct Column
    {
        double dx, dy; // the ray's direction
    };
    std::vector<Column> mColumns;
    std::vector<int> mFloorUntil; // per floor row: how many columns from the left need it
};

// One picture, with tables made for it alone.
void renderView(const Room& room, const std::vector<RobotState>& robots, int viewer, int width,
                int height, std::vector<uint8_t>& rgb);
void renderView(const std::vector<RobotState>& robots, int viewer, int width, int height,
                std::vector<uint8_t>& rgb);
// A room with this one robot in it.
void renderView(const RobotState& robot, int width, int height, std::vector<uint8_t>& rgb);

} // namespace sim

#endif
