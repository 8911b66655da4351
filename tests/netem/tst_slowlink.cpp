// A radio link of 128 kbit/s and 100 ms each way (LinkEmulator with a rate limit), with
// tovrin-guard --camera-jpeg in front of tovrin-sim sending raw 320x240 frames (230 KB,
// about 15 s on this link). One case a run, named by the argument:
//   jpeg   --camera-jpeg 85: a snapshot while driving takes at most 1.5 s; a stop pressed
//          0.5 s after the snapshot reaches the robot within 2 s of the press; the frame
//          of the stopped robot, saved as .jpg, decodes to the scene: PSNR >= 30 dB
//          against tovrin-sim's raw frame of the same moment
//   auto   --camera-jpeg auto: this link delivers far under 5 Mbit/s, so the same holds
//   rate   the link itself: a raw frame straight from tovrin-sim at 1 Mbit/s takes at
//          least its bytes' time at that rate
// The 1.5 s and 2 s bounds are the behaviour asked for; the robot's side is read from
// tovrin-sim's --log. Needs root, ip and ethtool; otherwise exits with status 77.
#include "Checks.h"
#include "LinkEmulator.h"

#include <libplayerc++/playerc++.h>

#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

using netem::Clock;

namespace {

using checks::check;
using checks::failures;
using checks::kSkip;

constexpr uint16_t kSimPort = 6665;
constexpr uint16_t kGuardPort = 6666;
const netem::Shape kRadio{100, 0, 0, 128};

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// When tovrin-sim logged a velocity command with this px, on or after `from`.
bool commandAt(const netem::Simulator& sim, double px, Clock::time_point from,
               Clock::time_point* at, double wait)
{
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(wait));
    const std::string value = "\"px\":" + std::string(px == 0 ? "0" : std::to_string(px));
    do {
        for (const netem::LogLine& l : sim.log())
            if (l.at >= from && netem::contains(l.text, {"\"event\":\"message\"", "\"type\":2,",
                                                         "\"interf\":4,", "\"subtype\":1,"})) {
                const size_t p = l.text.find("\"px\":");
                if (p != std::string::npos && std::strtod(l.text.c_str() + p + 5, nullptr) == px) {
                    *at = l.at;
                    return true;
                }
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < end);
    return false;
}

struct JpegError
{
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// A JPEG file's pixels as RGB; empty when libjpeg refuses it.
std::vector<uint8_t> decodeJpegFile(const std::string& path, unsigned* w, unsigned* h)
{
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
    std::vector<uint8_t> rgb;
    jpeg_decompress_struct info;
    JpegError err;
    info.err = jpeg_std_error(&err.base);
    err.base.error_exit = [](j_common_ptr i) {
        std::longjmp(reinterpret_cast<JpegError*>(i->err)->jump, 1);
    };
    err.base.output_message = [](j_common_ptr) {};
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return {};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data.data(), (unsigned long)data.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    *w = info.output_width;
    *h = info.output_height;
    rgb.resize(size_t(*w) * *h * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW r = rgb.data() + size_t(info.output_scanline) * *w * 3;
        jpeg_read_scanlines(&info, &r, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return rgb;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255 * double(a.size()) / sum);
}

// The console's connection: client, position2d with the motors on, camera.
struct Session
{
    PlayerCc::PlayerClient client;
    PlayerCc::Position2dProxy position{&client, 0};
    PlayerCc::CameraProxy* camera = nullptr;
    explicit Session(uint16_t port) : client(netem::kServerAddress, port)
    {
        position.SetMotorEnable(true);
        client.ReadIfWaiting();
        camera = new PlayerCc::CameraProxy(&client, 0);
    }
    ~Session() { delete camera; }
    // The console's snapshot: a data round, then the frame stored.
    void snapshot(const std::string& prefix)
    {
        client.Read();
        camera->SaveFrame(prefix, 4);
    }
};

std::string tempDir()
{
    char pattern[] = "/tmp/tovrin-slowlink-XXXXXX";
    const char* d = ::mkdtemp(pattern);
    return d ? d : "/tmp";
}

// A snapshot while driving, then the stop pressed 0.5 s after it; then the picture of the
// stopped robot against tovrin-sim's own raw frame.
int compressedCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    link.setShape(kRadio);
    const std::string dir = tempDir();
    std::string error;
    try {
        Session s(kGuardPort);
        s.position.SetSpeed(0.2, 0);
        Clock::time_point at;
        check(commandAt(sim, 0.2, Clock::time_point(), &at, 30), "the robot drives");

        const auto pressed = Clock::now();
        s.snapshot(dir + "/camera");
        const double took = seconds(Clock::now() - pressed);
        std::printf("snapshot through the guard: %.3f s\n", took);
        check(took <= 1.5, "the snapshot took at most 1.5 s");
        check(s.camera->GetCompression() == 1 && s.camera->GetWidth() == 320 &&
                  s.camera->GetImageSize() < 320 * 240 * 3 / 10,
              "the frame came JPEG-compressed (" + std::to_string(s.camera->GetImageSize()) +
                  " bytes)");
        check(std::filesystem::exists(dir + "/camera0000.jpg"), "the snapshot was saved as .jpg");

        const auto stopPressed = pressed + std::chrono::milliseconds(500);
        std::this_thread::sleep_until(stopPressed);
        s.position.SetSpeed(0, 0);
        const bool stopped = commandAt(sim, 0, stopPressed, &at, 30);
        const double stopAfter = seconds(at - stopPressed);
        std::printf("the stop reached the robot %.3f s after it was pressed\n", stopAfter);
        check(stopped && stopAfter <= 2.0, "the stop reached the robot within 2 s of the press");

        // The robot stands: its frame through the guard against the raw one straight from
        // tovrin-sim, fetched with the rate limit lifted.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        s.snapshot(dir + "/camera"); // the console's second file: camera0001.jpg
        link.setShape({kRadio.delayMs, 0, 0, 0});
        std::vector<uint8_t> raw;
        {
            Session direct(kSimPort);
            direct.client.Read();
            raw.resize(direct.camera->GetImageSize());
            direct.camera->GetImage(raw.data());
        }
        unsigned w = 0, h = 0;
        const std::vector<uint8_t> decoded = decodeJpegFile(dir + "/camera0001.jpg", &w, &h);
        check(w == 320 && h == 240 && raw.size() == decoded.size(),
              "the saved .jpg decodes to 320x240");
        const double db = psnr(decoded, raw);
        std::printf("PSNR of the saved frame against the raw one: %.2f dB\n", db);
        check(db >= 30, "the saved frame is the scene (PSNR >= 30 dB)");
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(error.empty(), "no error" + (error.empty() ? std::string() : " (" + error + ")"));
    std::filesystem::remove_all(dir);
    return 0;
}

int rateCase(netem::LinkEmulator& link, netem::Simulator&)
{
    const double kbps = 1000;
    link.setShape({kRadio.delayMs, 0, 0, kbps});
    std::string error;
    try {
        Session s(kSimPort);
        const auto t0 = Clock::now();
        s.client.Read();
        const double took = seconds(Clock::now() - t0);
        const double least = 320.0 * 240 * 3 * 8 / (kbps * 1000);
        std::printf("raw frame at %.0f kbit/s: %.3f s (its bytes alone: %.3f s)\n", kbps, took,
                    least);
        check(s.camera->GetImageSize() == 320 * 240 * 3, "the raw frame arrived whole");
        check(took >= least, "the frame took at least its bytes' time at the link's rate");
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(error.empty(), "no error" + (error.empty() ? std::string() : " (" + error + ")"));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string name = argc == 2 ? argv[1] : "";
    std::string setting;
    std::function<int(netem::LinkEmulator&, netem::Simulator&)> run;
    if (name == "jpeg" || name == "auto") {
        setting = name == "jpeg" ? "85" : "auto";
        run = compressedCase;
    } else if (name == "rate") {
        run = rateCase;
    } else {
        std::fprintf(stderr, "usage: %s jpeg|auto|rate\n", argv[0]);
        return 2;
    }
    if (const std::string why = netem::unavailable(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return kSkip;
    }
    std::signal(SIGPIPE, SIG_IGN);
    netem::removeStale();
    netem::LinkEmulator link("s" + name.substr(0, 3));
    if (const std::string failed = link.create(); !failed.empty()) {
        std::printf("skipped: no network namespace support here (%s failed)\n", failed.c_str());
        return kSkip;
    }
    netem::Simulator sim(TOVRIN_SIM_EXECUTABLE, link.serverNamespace(), kSimPort);
    if (const std::string failed = sim.start(); !failed.empty()) {
        std::printf("FAILED: %s\n", failed.c_str());
        return 1;
    }
    // The guard beside it on the robot's side, started as tovrin-sim is.
    netem::Simulator guard(
        TOVRIN_GUARD_EXECUTABLE, link.serverNamespace(), kGuardPort,
        {"--server", std::string(netem::kServerAddress) + ":" + std::to_string(kSimPort),
         "--camera-jpeg", setting.empty() ? "auto" : setting, "--allow", netem::kClientAddress});
    if (const std::string failed = guard.start(); !failed.empty()) {
        std::printf("FAILED: %s\n", failed.c_str());
        return 1;
    }
    std::thread client([&] {
        if (!netem::enter(link.clientNamespace())) {
            check(false, "entering the client's namespace");
            return;
        }
        try {
            run(link, sim);
        } catch (const std::exception& e) {
            check(false, e.what());
        }
    });
    client.join();
    const netem::LinkEmulator::Stats st = link.stats();
    std::printf("link: %llu frames forwarded, %llu lost, %llu cut\n",
                (unsigned long long)st.forwarded, (unsigned long long)st.lost,
                (unsigned long long)st.cut);
    if (failures > 0) {
        for (const netem::LogLine& l : guard.log())
            std::printf("guard: %s\n", l.text.c_str());
        std::printf("%d check(s) failed\n", failures);
    }
    return failures == 0 ? 0 : 1;
}
