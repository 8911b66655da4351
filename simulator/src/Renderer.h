// First-person picture of the room from the robot's camera.
#ifndef TOVRIN_SIMULATOR_RENDERER_H
#define TOVRIN_SIMULATOR_RENDERER_H

#include "simulator/World.h"

#include <cstdint>
#include <vector>

namespace sim {

// Fills rgb with width x height RGB888 pixels, rows top to bottom, as the camera of
// robots[viewer] sees the room: a ray cast per column through the walls, the obstacles
// and the other robots' bodies (each in robotColour()), sky above, a tiled floor below.
void renderView(const std::vector<RobotState>& robots, int viewer, int width, int height,
                std::vector<uint8_t>& rgb);
// A room with this one robot in it.
void renderView(const RobotState& robot, int width, int height, std::vector<uint8_t>& rgb);

} // namespace sim

#endif
