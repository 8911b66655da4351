#include "simulator/CommandLine.h"

#include "simulator/World.h"
#include "simulator/WorldFile.h"

#include "Words.h"

#include <memory>

namespace sim {

namespace {

// Steps a second: a decimal number ("10", "2.5") in the bounds, read in any locale.
bool parseRate(const std::string& s, double* out)
{
    double v = 0;
    if (!parseNumber(s, &v) || !(v >= kMinRate && v <= kMaxRate))
        return false;
    *out = v;
    return true;
}

// Seconds from lo to hi, a decimal number ("3", "0.5").
bool parseSeconds(const std::string& s, double lo, double hi, double* out)
{
    double v = 0;
    if (!parseNumber(s, &v) || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool parseSize(const std::string& s, int* w, int* h)
{
    const auto x = s.find_first_of("xX");
    long a = 0, b = 0;
    if (x == std::string::npos || !parseInteger(s.substr(0, x), 1, kMaxCameraSide, &a) ||
        !parseInteger(s.substr(x + 1), 1, kMaxCameraSide, &b))
        return false;
    *w = int(a);
    *h = int(b);
    return true;
}

} // namespace

bool parseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* error)
{
    CommandLine& cl = *out;
    cl = CommandLine();
    std::string why; // the first thing not understood
    Options& o = cl.options;
    for (size_t i = 0; i < args.size() && why.empty(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        const auto eq = name.find('=');
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (hasValue)
                return true;
            if (i + 1 >= args.size()) {
                why = "option " + name + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        auto flag = [&](bool& target) {
            if (hasValue)
                why = "option " + name + " takes no value";
            else
                target = true;
        };
        long n = 0;
        if (name == "-h" || name == "--help") {
            flag(cl.help);
        } else if (name == "--port") {
            if (takeValue() && !parseInteger(value, 0, 65535, &n))
                why = "--port wants a port number from 0 to 65535, not '" + value + "'";
            o.port = uint16_t(n);
        } else if (name == "--bind") {
            if (takeValue())
                o.bindAddress = value;
        } else if (name == "--robots") {
            if (takeValue() && !parseInteger(value, 1, kMaxRobots, &n))
                why = "--robots wants a number of robots from 1 to " + std::to_string(kMaxRobots) +
                      ", not '" + value + "'";
            o.robots = int(n);
            cl.robotsGiven = true;
        } else if (name == "--world") {
            if (takeValue())
                cl.worldPath = value;
        } else if (name == "--control") {
            if (takeValue())
                o.controlPath = value;
        } else if (name == "--no-camera") {
            bool off = false;
            flag(off);
            if (off)
                o.camera = false;
        } else if (name == "--camera") {
            if (takeValue() && !parseSize(value, &o.cameraWidth, &o.cameraHeight))
                why = "--camera wants WIDTHxHEIGHT, each 1 to " + std::to_string(kMaxCameraSide) +
                      ", not '" + value + "'";
        } else if (name == "--rate") {
            double hz = 0;
            if (takeValue() && !parseRate(value, &hz))
                why = "--rate wants steps a second from " + std::to_string(int(kMinRate)) + " to " +
                      std::to_string(int(kMaxRate)) + ", not '" + value + "'";
            o.rate = hz;
        } else if (name == "--jpeg") {
            flag(o.jpeg);
        } else if (name == "--log") {
            if (takeValue())
                o.logPath = value;
        } else if (name == "--log-sent") {
            flag(o.logSent);
        } else if (name == "--shared-control") {
            flag(o.limits.sharedControl);
        } else if (name == "--max-speed") {
            double v = 0;
            if (takeValue() && !(parseNumber(value, &v) && v > 0 && v <= 100))
                why = "--max-speed wants metres a second above 0 up to 100, not '" + value + "'";
            o.limits.maxSpeed = v;
        } else if (name == "--max-turn") {
            double v = 0;
            if (takeValue() && !(parseNumber(value, &v) && v > 0 && v <= 36000))
                why = "--max-turn wants degrees a second above 0 up to 36000, not '" + value + "'";
            o.limits.maxTurn = v * kPi / 180;
        } else if (name == "--no-robot-rules") {
            bool off = false;
            flag(off);
            if (off)
                o.limits.robotRules = false;
        } else if (name == "--stop-after") {
            if (takeValue() && !parseSeconds(value, 0.1, 3600, &o.limits.commanderSilentAfter))
                why = "--stop-after wants seconds from 0.1 to 3600, not '" + value + "'";
        } else if (name == "--drop-after") {
            if (takeValue() && !parseSeconds(value, 1, 3600, &o.limits.linkTimeout))
                why = "--drop-after wants seconds from 1 to 3600, not '" + value + "'";
        } else if (name == "--view") {
            flag(cl.view);
        } else if (name == "--refuse-camera") {
            flag(o.faults.refuseCamera);
        } else if (name == "--refuse-motor-power") {
            flag(o.faults.refuseMotorPower);
        } else if (name == "--no-banner") {
            flag(o.faults.noBanner);
        } else if (name == "--silent-after-banner") {
            flag(o.faults.silentAfterBanner);
        } else if (name == "--close-after") {
            if (takeValue() && !parseInteger(value, 1, 1000000000, &n))
                why = "--close-after wants a number of messages from 1, not '" + value + "'";
            o.faults.closeAfterMessages = int(n);
        } else {
            why = "unknown option " + args[i];
        }
    }
    if (why.empty() && o.logSent && o.logPath.empty())
        why = "--log-sent needs --log FILE";
    if (!why.empty())
        *error = why;
    return why.empty();
}

std::string usageText(const std::string& program)
{
    return "Usage: " + program + R"( [options]

A simulated robot served over the Player protocol (TCP): a differential-drive
base as position2d:0 and a camera as camera:0 in a 10 m x 8 m walled room
(or the room of --world FILE).
With --robots N, robot i is position2d:i and camera:i.

Options:
  --port N               TCP port to listen on (default 6665; 0 picks a free one)
  --bind ADDR            address to listen on, IPv4 or IPv6 (::1, ::) or a name
                         (default 127.0.0.1)
  --robots N             put N robots in the room, 1 to 16 (default 1)
  --world FILE           the room, its obstacles and robots from a world file
  --control FILE         read actions (place, reset, pause, resume) from a file or FIFO
  --no-camera            offer no camera
  --camera WxH           camera picture size (default 320x240, at most 2048x2048)
  --rate HZ              world steps a second, 1 to 1000 (default 10): a PULL
                         client gets one data round per step, a PUSH client
                         each step's data
  --jpeg                 send camera frames JPEG-compressed
  --log FILE             write one JSON line per client message and connection event
  --log-sent             with --log, also one line per DATA message sent to a client
  --stop-after S         stop a robot whose commander has shown no sign of life
                         for S seconds (default 3)
  --drop-after S         drop a client without a sign of life for S seconds
                         (default 20)
  --shared-control       no lease: the last client to command a robot commands
                         it (default: the first client to drive it holds it
                         until it goes, closes it or falls silent; others may
                         only stop it)
  --max-speed M/S        cut every motion command's speed to this (default: off)
  --max-turn DEG/S       cut every motion command's turn rate to this
                         (default: off)
  --no-robot-rules       none of the robot-side rules: no stop for a silent or
                         departed client, no check of late commands, no lease,
                         no limits
  --view                 open a window with the room from above and the camera picture
  -h, --help             show this text and exit

Faults, for testing clients:
  --refuse-camera        answer a camera open as if there were no camera
  --refuse-motor-power   answer motor power requests with a NACK
  --no-banner            accept connections but never send the greeting banner
  --silent-after-banner  send the banner, then never answer anything
  --close-after N        close each connection after N messages from it

Prints "listening on ADDR:PORT" once it listens ("[::1]:PORT" for IPv6); stops on
SIGINT or SIGTERM.
)";
}

bool loadWorld(CommandLine& cl, std::string* error)
{
    if (cl.worldPath.empty())
        return true;
    auto scene = std::make_shared<Scene>();
    if (!loadWorldFile(cl.worldPath, scene.get(), error))
        return false;
    if (!scene->robots.empty() && cl.robotsGiven) {
        *error = "--robots " + std::to_string(cl.options.robots) + " beside " + cl.worldPath +
                 ", which places " + std::to_string(scene->robots.size()) +
                 (scene->robots.size() == 1 ? " robot" : " robots") +
                 " itself: leave out --robots or the world's robot lines";
        return false;
    }
    std::string why;
    if (!startPosesFor(*scene, cl.options.robots, &scene->robots, &why)) {
        *error = cl.worldPath + ": " + why;
        return false;
    }
    cl.options.robots = int(scene->robots.size());
    cl.options.world = std::move(scene);
    return true;
}

} // namespace sim
