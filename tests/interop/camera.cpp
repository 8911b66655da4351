// One camera frame through a PlayerCc library, as one program: built once against the
// project's layer and once against a real libplayerc++, so that the interop tests can see
// what either makes of the frames a server (or the guard in front of one) sends.
//
//   interop-camera HOST PORT PREFIX
//
// Connects, opens camera:0, reads until a frame is there and prints it:
//   frame W H BPP FORMAT COMPRESSION IMAGE_BYTES
//   summary TEXT            (the proxy's stream output, which the console prints)
// stores it with SaveFrame(PREFIX, 4) and, with the real library, decompresses it
// (Decompress(), which the project's layer does not have) and prints
//   pixels W H IMAGE_BYTES
// writing those bytes to PREFIX.rgb. A PlayerError ends it with "error FUN: TEXT" and
// status 1.
#include <libplayerc++/playerc++.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST PORT PREFIX\n", argv[0]);
        return 2;
    }
    const std::string prefix = argv[3];
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        PlayerCc::PlayerClient robot(argv[1], uint32_t(std::strtoul(argv[2], nullptr, 10)));
        PlayerCc::CameraProxy camera(&robot, 0);
        for (int i = 0; i < 10 && camera.GetImageSize() == 0; ++i)
            robot.Read();
        std::printf("frame %u %u %u %u %u %u\n", camera.GetWidth(), camera.GetHeight(),
                    camera.GetDepth(), camera.GetFormat(), camera.GetCompression(),
                    camera.GetImageSize());
        std::ostringstream summary;
        summary << camera;
        std::printf("summary %s\n", summary.str().c_str());
        camera.SaveFrame(prefix, 4);
#ifdef TOVRIN_REAL_LIBRARY
        camera.Decompress();
        std::vector<uint8_t> pixels(camera.GetImageSize());
        camera.GetImage(pixels.data());
        std::printf("pixels %u %u %zu\n", camera.GetWidth(), camera.GetHeight(), pixels.size());
        if (std::FILE* f = std::fopen((prefix + ".rgb").c_str(), "wb")) {
            std::fwrite(pixels.data(), 1, pixels.size(), f);
            std::fclose(f);
        }
#endif
    } catch (const PlayerCc::PlayerError& e) {
        std::printf("error %s: %s\n", e.GetErrorFun().c_str(), e.GetErrorStr().c_str());
        return 1;
    }
    return 0;
}
