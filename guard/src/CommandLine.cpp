/*
 * Turns the program's arguments into Options, tests the addresses they name and builds the help
 * text. parseCommandLine() walks the arguments once, trying the guard's own names first and
 * handing the rest to the reader of common options; values land directly in the result's options.
 * Problems with the arguments come back as text in the result's error instead of being thrown.
 * checkAddresses() works on Options already filled in and also answers with text, empty when it
 * has no objection. The small parsers for metres and footprints write their outputs only on
 * success.
 */
#include "guard/CommandLine.h"

#include "guard/CameraJpeg.h"
#include "os/SocketAddress.h"
#include "serving/CommandLine.h"

#include <stdexcept>

namespace guard {

namespace {

// Metres from 0 to 10.
bool parseMetres(const std::string& s, double* out)
{
    // Parsed into a local first, so a refused value leaves *out, and with it the option's default,
    // as it was.
    double v = 0;
    // Both ends are accepted: 0 and 10 pass, -0.1 and 10.5 do not.
    if (!serving::parseNumber(s, &v) || v < 0 || v > 10)
        return false;
    *out = v;
    return true;
}

// "LENGTHxWIDTH" in metres, each above 0.
bool parseFootprint(const std::string& s, double* length, double* width)
{
    // Splits at the first x: "0.5x0.4" has it at index 3, giving "0.5" as the length and "0.4" as
    // the width.
    const size_t x = s.find('x');
    // The test for a missing x must come first, since the substr() calls rely on a real position.
    // The checks against 0 are needed on top of parseMetres(), which accepts 0: "0.5x0" is refused
    // here.
    double l = 0, w = 0;
    if (x == std::string::npos || !parseMetres(s.substr(0, x), &l) ||
        !parseMetres(s.substr(x + 1), &w) || l <= 0 || w <= 0)
        return false;
    *length = l;
    *width = w;
    // Both outputs are set together or not at all, so a bad width never leaves a new length beside
    // an old width.
    return true;
}

} // namespace

// Does no lookups and opens nothing. Each branch calls flag(), value() or seconds() for its own
// option; where value() returns false, the option's parser is not run and no complaint about its
// content is added.
CommandLine parseCommandLine(const std::vector<std::string>& args)
{
    CommandLine cl;
    Options& o = cl.options;
    serving::Arguments a(args);
    // Pointers into cl.options: the common reader stores straight into the result, and o.limits is
    // shared with --open-within and --per-address below.
    const serving::CommonOptions common{&o.bindAddress, &o.port, &o.logPath, &o.limits};
    while (a.next()) {
        const std::string& name = a.name();
        std::string value;
        if (name == "-h" || name == "--help") {
            if (a.flag())
                cl.help = true;
        } else if (name == "--check") {
            if (a.flag())
                cl.check = true;
        } else if (name == "--server") {
            if (a.value(&value) && !parseHostPort(value, &o.serverHost, &o.serverPort))
                a.fail("--server wants HOST:PORT ([ADDRESS]:PORT for IPv6), not '" + value + "'");
        } else if (name == "--camera-jpeg") {
            if (a.value(&value) && !parseCameraJpeg(value, &o.cameraJpeg))
                a.fail("--camera-jpeg wants a quality from 1 to 100 or auto, not '" + value + "'");
        } else if (name == "--collision-stop") {
            if (a.flag())
                o.collision.on = true;
        } else if (name == "--collision-time") {
            a.seconds(0.1, 86400, &o.collision.timeBound);
        } else if (name == "--scan-timeout") {
            a.seconds(0.1, 86400, &o.collision.scanTimeout);
        } else if (name == "--collision-distance") {
            if (a.value(&value) && !parseMetres(value, &o.collision.stopDistance))
                a.fail(name + " wants metres from 0 to 10, not '" + value + "'");
        } else if (name == "--footprint") {
            if (a.value(&value) && !parseFootprint(value, &o.collision.length, &o.collision.width))
                a.fail(name + " wants LENGTHxWIDTH in metres (0.5x0.4), not '" + value + "'");
        } else if (name == "--allow") {
            // Filled in by AllowList::parse() with what it objects to, which the message then
            // passes on.
            std::string why;
            if (a.value(&value) && !AllowList::parse(value, &o.allow, &why))
                a.fail("--allow wants any or CIDR[,CIDR...]: " + why);
        } else if (name == "--open-within") {
            a.seconds(0.1, 3600, &o.limits.openWithin);
        } else if (name == "--per-address") {
            long n = 0;
            if (a.value(&value) && !serving::parseInteger(value, 1, 1024, &n))
                a.fail("--per-address wants a number of connections from 1 to 1024, not '" + value +
                       "'");
            // An accepted number is at most 1024, so narrowing it to int loses nothing.
            o.limits.maxPerAddress = int(n);
        } else if (name == "--unknown-interfaces") {
            if (a.value(&value)) {
                if (value == "pass")
                    o.unknownInterfaces = UnknownInterfaces::Pass;
                else if (value == "refuse")
                    o.unknownInterfaces = UnknownInterfaces::Refuse;
                else
                    a.fail("--unknown-interfaces wants pass or refuse, not '" + value + "'");
            }
        } else if (!serving::readCommonOption(a, common)) {
            // Reached only when neither the guard's own names nor the common options know the
            // argument. A new guard option needs its branch above this fallback.
            a.fail("unknown option " + a.argument());
        }
    }
    // The times are checked together after the loop, because options may come in any order, and
    // only when nothing failed before, so an earlier message is not overwritten.
    cl.error = a.error();
    if (cl.error.empty())
        cl.error = serving::checkTimes(o.limits);
    // Help and check are only recorded: either may be set along with an error, and the caller
    // decides which counts.
    return cl;
}

// Stops at the first problem: the server's address, then the listening one, then whether listening
// there needs --allow.
std::string checkAddresses(const Options& o)
{
    try {
        // Scratch space for both lookups; only their failure matters here.
        sockaddr_storage addr{};
        os::socketAddressOf(o.serverHost, o.serverPort, addr,
                            "cannot find the server " + o.serverHost);
        // Not redundant with bindRefusal(), which returns before any lookup when --allow was
        // given: a listening address that cannot be found would then go unnoticed.
        os::socketAddressOf(o.bindAddress, o.port, addr, "cannot listen on " + o.bindAddress);
        return bindRefusal(o);
    } catch (const std::runtime_error& e) {
        // Lookup failures arrive as runtime_error and become the answer; other exceptions pass
        // through to the caller.
        return e.what();
    }
}

// The raw strings are printed exactly as laid out, with the common options inserted between them.
// Defaults and ranges are typed in by hand, so a change to an option's default or bounds has to be
// repeated here.
std::string usageText(const std::string& program)
{
    return "Usage: " + program + R"( [options]

Relays Player clients to a Player server, each client over a connection of its
own, and stops the robots of a client whose link goes silent or who goes away:
a zero velocity to every device it commands and left moving. Only messages that
decode as one of Player's layouts reach the server: a request that does not gets
a NACK from the guard, anything else is dropped.

Options:
  --server HOST:PORT     the Player server (default 127.0.0.1:6665; an IPv6
                         address in brackets: [::1]:6665)
)" + serving::commonUsage(6666) +
           R"(  --allow any|CIDR[,CIDR...]
                         take connections only from these networks (IPv4 or
                         IPv6, an address alone is one host); others are closed
                         at once; needed to listen beyond loopback (default:
                         anyone, and only on loopback)
  --open-within SECONDS  close a connection that has opened no device this long
                         after it came (default 10)
  --per-address N        connections one address may hold (default 16)
  --unknown-interfaces pass|refuse
                         messages for interfaces the guard has no layouts of
                         (default refuse: as a message that does not decode)
  --camera-jpeg QUALITY|auto
                         send raw camera frames JPEG-compressed at QUALITY
                         (1 to 100; lossy), or with auto at 85 only to a client
                         whose link delivers under 5 Mbit/s (default: off,
                         frames exactly as the server sent them)
  --collision-stop       watch each commanded robot's ranger (or laser) on a
                         connection of its own; slow motion that would meet an
                         obstacle sooner than the time bound, stop it within
                         the stop distance, refuse it without scans
                         (default: off)
  --collision-time SECONDS
                         the time bound before the first contact (default 1)
  --collision-distance METRES
                         the stop distance along the path (default 0.1)
  --scan-timeout SECONDS motion refused this long after the last scan
                         (default 0.5)
  --footprint LENGTHxWIDTH
                         the robot's outline in metres, centred on its origin
                         (default: from its position2d geometry)
  --check                check the options and find the server's and the
                         listening address, then exit: 0 when all is well, 2
                         with what is wrong; listens on nothing
  -h, --help             show this text and exit

Prints "listening on ADDR:PORT" once it listens ("[::1]:PORT" for IPv6). SIGHUP
reopens the log; SIGINT, SIGTERM and every other signal that would end it send the
zero velocity of every robot left moving first.
)";
}

} // namespace guard
