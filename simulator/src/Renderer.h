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
    // robots[viewer] sees the room (the compiled-in one unless given). The pointer form
    // writes width x height x 3 bytes where it points, every one of them.
    void render(const Room& room, const std::vector<RobotState>& robots, int viewer, int width,
                int height, uint8_t* rgb);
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

    // What a ray meets, and where.
    struct Hit
    {
        double t = 0;
        double tExit = 0; // where the ray leaves a body lower than the camera: its top shows
        Rgb colour;
        double height = 0;
        double shade = 1; // faces seen edge-on are a little darker
    };

private:
    // The camera of the picture being drawn.
    struct View
    {
        double cx, cy; // where it stands
        double yaw;    // where it looks
    };
    // Something besides the room's walls that the rays of columns [first, last] can meet:
    // an obstacle or a wall segment of the room (by index), with what depends only on it.
    struct Reach
    {
        size_t index;
        int first, last;
        double length; // a wall segment's
    };
    // Another robot's body, a box along its heading, seen from the camera.
    struct Body
    {
        double ox, oy; // the camera in the robot's frame (x ahead, y left)
        double c, s;   // cos and sin of its yaw
        Rgb colour;
        int first, last; // the columns whose rays can reach it
    };

    // The phases of a picture.
    void prepare(int width, int height);
    void castRays(const Room& room, const View& v);
    void drawSky(uint8_t* rgb) const;
    void drawFloor(const View& v, uint8_t* rgb) const;
    void findReach(const Room& room, const std::vector<RobotState>& robots, int viewer,
                   const View& v);
    void drawColumns(const Room& room, const View& v, uint8_t* rgb);

    // Tables for the current size.
    int mWidth = 0, mHeight = 0;
    double mFocal = 0;
    std::vector<double> mOffset, mPerp;  // per column: the ray's angle off the axis, its cos
    int mSkyRows = 0;                    // rows above (and on) the horizon
    std::vector<uint8_t> mSky;           // the sky rows' pixels
    std::vector<double> mFloorDepth;     // per floor row
    std::vector<uint32_t> mFloorColours; // per floor row: light, dark tile, 3 bytes and a spare

    // Per picture, kept to save allocations.
    struct Column
    {
        double dx, dy; // the ray's direction
        Hit wall;      // the room's wall it ends on
    };
    std::vector<Column> mColumns;
    int mMaxTop = 0, mMinBottom = 0; // the lowest top and the highest bottom of the walls
    std::vector<int> mFloorUntil;    // per floor row: how many columns from the left need it
    std::vector<Reach> mObstacles, mSegments;
    std::vector<Body> mBodies;
    std::vector<Hit> mHits; // of the column being drawn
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
