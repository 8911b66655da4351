/*
 * Turns the program's arguments into a filled CommandLine and, in a second step, puts the world
 * file they name into the options. parseCommandLine walks the arguments once and gathers
 * complaints in the serving::Arguments reader, so whether they are good is known only after the
 * loop. loadWorld has to come after it, since it works on the parsed worldPath, robotsGiven and
 * options.robots. Both return false with a message in *error. usageText stands apart from the two
 * and builds the help text.
 */
#include "simulator/CommandLine.h"

#include "simulator/World.h"
#include "simulator/WorldFile.h"

#include "Words.h"
#include "serving/CommandLine.h"

#include <memory>

namespace sim {

namespace {

// Steps a second: a decimal number ("10", "2.5") in the bounds, read in any locale.
bool parseRate(const std::string& s, double* out)
{
    double v = 0;
    // The bounds are tested as "not inside" so that a NaN, for which both comparisons are false,
    // is refused too; v < kMinRate || v > kMaxRate would let it through.
    if (!parseNumber(s, &v) || !(v >= kMinRate && v <= kMaxRate))
        return false;
    *out = v;
    return true;
}

// Splits at the first x or X: "320x240" is cut at position 3 into "320" and "240". *w and *h are
// written only when both halves pass, so a bad size leaves the caller's values alone.
bool parseSize(const std::string& s, int* w, int* h)
{
    const auto x = s.find_first_of("xX");
    long a = 0, b = 0;
    // npos has to be tested first. npos + 1 wraps to 0, so without the test a plain "320" would be
    // read whole for both halves and pass as 320x320.
    if (x == std::string::npos || !parseInteger(s.substr(0, x), 1, kMaxCameraSide, &a) ||
        !parseInteger(s.substr(x + 1), 1, kMaxCameraSide, &b))
        return false;
    *w = int(a);
    *h = int(b);
    return true;
}

} // namespace

// True exactly when nothing was found wrong, and then *error is not touched. After a failure *out
// may be partly filled.
bool parseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* error)
{
    CommandLine& cl = *out;
    // Back to the defaults first, so nothing from an earlier use of *out survives.
    cl = CommandLine();
    Options& o = cl.options;
    serving::Arguments a(args);
    // These point into *out, so the common options end up in the same Options that the checks
    // after the loop read.
    const serving::CommonOptions common{&o.bindAddress, &o.port, &o.logPath, &o.limits};
    while (a.next()) {
        const std::string& name = a.name();
        std::string value;
        // Can turn its target on but never off. The --no-... options therefore catch the flag in a
        // local `off` and clear their own field.
        auto flag = [&](bool& target) {
            if (a.flag())
                target = true;
        };
        long n = 0;
        if (name == "-h" || name == "--help") {
            flag(cl.help);
        } else if (name == "--robots") {
            if (a.value(&value) && !parseInteger(value, 1, kMaxRobots, &n))
                a.fail("--robots wants a number of robots from 1 to " + std::to_string(kMaxRobots) +
                       ", not '" + value + "'");
            o.robots = int(n);
            // Kept apart from the count because --robots 1 looks just like the default; loadWorld
            // has to tell the two apart.
            cl.robotsGiven = true;
        } else if (name == "--world") {
            if (a.value(&value))
                cl.worldPath = value;
        } else if (name == "--control") {
            if (a.value(&value))
                o.controlPath = value;
        } else if (name == "--no-camera") {
            bool off = false;
            flag(off);
            if (off)
                o.camera = false;
        } else if (name == "--collision-stop") {
            flag(o.collisionStop);
        } else if (name == "--no-ranger") {
            bool off = false;
            flag(off);
            if (off)
                o.ranger = false;
        } else if (name == "--camera") {
            if (a.value(&value) && !parseSize(value, &o.cameraWidth, &o.cameraHeight))
                a.fail("--camera wants WIDTHxHEIGHT, each 1 to " + std::to_string(kMaxCameraSide) +
                       ", not '" + value + "'");
        } else if (name == "--rate") {
            double hz = 0;
            if (a.value(&value) && !parseRate(value, &hz))
                a.fail("--rate wants steps a second from " + std::to_string(int(kMinRate)) +
                       " to " + std::to_string(int(kMaxRate)) + ", not '" + value + "'");
            o.rate = hz;
        } else if (name == "--jpeg") {
            flag(o.jpeg);
        } else if (name == "--log-sent") {
            flag(o.logSent);
        } else if (name == "--no-robot-rules") {
            bool off = false;
            flag(off);
            if (off)
                o.limits.robotRules = false;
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
            if (a.value(&value) && !parseInteger(value, 1, 1000000000, &n))
                a.fail("--close-after wants a number of messages from 1, not '" + value + "'");
            o.faults.closeAfterMessages = int(n);
        } else if (!serving::readCommonOption(a, common)) {
            // Reached when no name above matched and readCommonOption did not take the argument
            // either. The simulator's own names are tried first, so one of them would hide a
            // common option of the same name.
            a.fail("unknown option " + a.argument());
        }
    }
    // One problem is reported per run: an argument error first, then the times, then --log-sent.
    // The later checks compare whole options, so they wait until every argument has been read.
    std::string why = a.error();
    if (why.empty())
        why = serving::checkTimes(o.limits);
    // Tested here and not in the --log-sent branch so that --log FILE may come after it on the
    // command line.
    if (why.empty() && o.logSent && o.logPath.empty())
        why = "--log-sent needs --log FILE";
    if (!why.empty())
        *error = why;
    return why.empty();
}

std::string usageText(const std::string& program)
{
    // The limits in this text are typed in, unlike those in the parser's messages: "1 to 16"
    // repeats kMaxRobots, so a change of the constant needs a change here.
    return "Usage: " + program + R"( [options]

A simulated robot served over the Player protocol (TCP): a differential-drive
base as position2d:0, a camera as camera:0 and a range finder as ranger:0 and
laser:0 in a 10 m x 8 m walled room (or the room of --world FILE).
With --robots N, robot i is position2d:i, camera:i, ranger:i and laser:i.

Options:
)" + serving::commonUsage(6665) +
           R"(  --robots N             put N robots in the room, 1 to 16 (default 1)
  --world FILE           the room, its obstacles and robots from a world file
  --control FILE         read actions (place, reset, pause, resume) from a file or FIFO
  --no-camera            offer no camera
  --camera WxH           camera picture size (default 320x240, at most 2048x2048)
  --no-ranger            offer no range finder (no ranger:i and laser:i)
  --collision-stop       slow or stop each robot's velocity commands by its own
                         scan, as tovrin-guard --collision-stop does (for tests)
  --rate HZ              world steps a second, 1 to 1000 (default 10): a PULL
                         client gets one data round per step, a PUSH client
                         each step's data
  --jpeg                 send camera frames JPEG-compressed
  --log-sent             with --log, also one line per DATA message sent to a client
  --no-robot-rules       none of the robot-side rules: no stop for a silent or
                         departed client, no check of late commands, no lease,
                         no check of opened robots, no limits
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

// Without --world this succeeds and leaves cl as it is. The options are changed only after every
// check has passed, so a failure leaves them as parsed.
bool loadWorld(CommandLine& cl, std::string* error)
{
    if (cl.worldPath.empty())
        return true;
    auto scene = std::make_shared<Scene>();
    if (!loadWorldFile(cl.worldPath, scene.get(), error))
        return false;
    // Any --robots is refused beside a world that places robots, even when the numbers agree: two
    // robot lines and --robots 2 is still an error.
    if (!scene->robots.empty() && cl.robotsGiven) {
        *error = "--robots " + std::to_string(cl.options.robots) + " beside " + cl.worldPath +
                 ", which places " + std::to_string(scene->robots.size()) +
                 (scene->robots.size() == 1 ? " robot" : " robots") +
                 " itself: leave out --robots or the world's robot lines";
        return false;
    }
    std::string why;
    // Leaves the final start poses in the scene itself, whether they come from the file or from
    // the defaults for options.robots, so the server finds them in one place.
    if (!startPosesFor(*scene, cl.options.robots, &scene->robots, &why)) {
        *error = cl.worldPath + ": " + why;
        return false;
    }
    // The scene has the last word on the count: a file with three robot lines turns the default
    // into 3. This must come before the move below, which empties `scene`.
    cl.options.robots = int(scene->robots.size());
    cl.options.world = std::move(scene);
    return true;
}

} // namespace sim
