// World files: the room, its walls and obstacles, and the robots' start poses, one item a
// line. The format is described in tovrin-sim(1) and the simulator's README.
#ifndef TOVRIN_SIMULATOR_WORLDFILE_H
#define TOVRIN_SIMULATOR_WORLDFILE_H

#include "simulator/World.h"

#include <cstddef>
#include <string>

namespace sim {

// What a world file may hold.
constexpr size_t kMaxWorldFileBytes = 64 * 1024;
constexpr size_t kMaxWorldLine = 256; // characters, without the line end
constexpr int kMaxObstacles = 256;
constexpr int kMaxWalls = 256;

// Reads a world from text; name is what the messages call the file. On failure returns
// false with *error as "NAME:LINE: what is wrong" (or "NAME: ..." when no line is to
// blame) and leaves *scene alone: nothing half-read is used.
bool parseWorld(const std::string& text, const std::string& name, Scene* scene, std::string* error);
// The same from a regular file, which may hold at most kMaxWorldFileBytes; anything else
// (a FIFO, a device) is refused as "PATH: not a regular file", without waiting for it. A
// UTF-8 byte-order mark at the start of the text is skipped.
bool loadWorldFile(const std::string& path, Scene* scene, std::string* error);

// The compiled-in room as a world without robot lines.
Scene defaultScene();

// The start poses a server with this scene uses for `robots` robots (the scene's own
// when it places them) into *poses; false with *error saying which default pose the
// scene's room blocks.
bool startPosesFor(const Scene& scene, int robots, std::vector<StartPose>* poses,
                   std::string* error);

} // namespace sim

#endif
