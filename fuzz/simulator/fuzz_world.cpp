// libFuzzer target: a world file, or the lines of a control file, as the simulator reads
// them. A world that is accepted must be one the simulator can use: every robot free, a
// picture drawn from each robot, a placement and a reset of each body.
#include "Control.h"
#include "Renderer.h"
#include "simulator/WorldFile.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        // Control lines, cut as the server cuts them.
        sim::ControlLines lines(
            [](int, const std::string& line) {
                sim::ControlAction a;
                std::string error;
                if (!sim::parseControlLine(line, &a, &error) && error.empty())
                    std::abort(); // a refusal always says why
                if (line.size() > sim::kMaxControlLine)
                    std::abort();
            },
            [](int) {});
        lines.feed(text.data(), text.size());
        lines.finish();
        return 0;
    }
    sim::Scene scene;
    std::string error;
    if (!sim::parseWorld(text, "fuzz.world", &scene, &error)) {
        if (error.rfind("fuzz.world", 0) != 0)
            std::abort();
        return 0;
    }
    std::vector<sim::StartPose> starts;
    if (!sim::startPosesFor(scene, 2, &starts, &error))
        return 0;
    sim::World w(scene.room, starts);
    std::vector<uint8_t> rgb;
    sim::Renderer renderer;
    for (int i = 0; i < w.robotCount(); ++i) {
        if (!w.freeFor(i, w.robot(i).x, w.robot(i).y))
            std::abort(); // an accepted world places its robots on free ground
        renderer.render(w.room(), w.robots(), i, 16, 9, rgb);
    }
    for (size_t i = 0; i < w.room().obstacles.size() && i < 8; ++i)
        w.placeObstacle(int(i), 0, 0);
    w.placeRobot(0, 0.5, -0.5, 1.0);
    w.setMotors(0, true);
    w.setCommand(0, 1.0, 0.5);
    w.advance(2.0);
    w.reset();
    return 0;
}
