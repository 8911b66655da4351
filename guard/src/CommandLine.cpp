#include "guard/CommandLine.h"

#include "guard/CameraJpeg.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace guard {

namespace {

bool parseInt(const std::string& s, long lo, long hi, long* out)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Seconds from 0.1 to a day, in the C locale's notation whatever the user's.
bool parseSeconds(const std::string& s, double* out)
{
    if (s.empty() || s.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v) || v < 0.1 || v > 86400)
        return false;
    *out = v;
    return true;
}

} // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args)
{
    CommandLine cl;
    Options& o = cl.options;
    for (size_t i = 0; i < args.size() && cl.error.empty(); ++i) {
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
                cl.error = "option " + name + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        auto secondsOption = [&](double& target) {
            if (takeValue() && !parseSeconds(value, &target))
                cl.error = name + " wants seconds from 0.1 to 86400, not '" + value + "'";
        };
        long n = 0;
        if (name == "-h" || name == "--help") {
            if (hasValue)
                cl.error = "option " + name + " takes no value";
            else
                cl.help = true;
        } else if (name == "--server") {
            if (takeValue() && !parseHostPort(value, &o.serverHost, &o.serverPort))
                cl.error =
                    "--server wants HOST:PORT ([ADDRESS]:PORT for IPv6), not '" + value + "'";
        } else if (name == "--port") {
            if (takeValue() && !parseInt(value, 0, 65535, &n))
                cl.error = "--port wants a port number from 0 to 65535, not '" + value + "'";
            o.port = uint16_t(n);
        } else if (name == "--bind") {
            if (takeValue())
                o.bindAddress = value;
        } else if (name == "--log") {
            if (takeValue())
                o.logPath = value;
        } else if (name == "--camera-jpeg") {
            if (takeValue() && !parseCameraJpeg(value, &o.cameraJpeg))
                cl.error =
                    "--camera-jpeg wants a quality from 1 to 100 or auto, not '" + value + "'";
        } else if (name == "--stop-after") {
            secondsOption(o.limits.stopAfter);
        } else if (name == "--drop-after") {
            secondsOption(o.limits.dropAfter);
        } else if (name == "--stale-after") {
            secondsOption(o.limits.staleAfter);
        } else if (name == "--open-within") {
            secondsOption(o.limits.openWithin);
        } else if (name == "--per-address") {
            if (takeValue() && !parseInt(value, 1, 1024, &n))
                cl.error = "--per-address wants a number of connections from 1 to 1024, not '" +
                           value + "'";
            o.limits.maxPerAddress = int(n);
        } else if (name == "--allow") {
            std::string why;
            if (takeValue() && !AllowList::parse(value, &o.allow, &why))
                cl.error = "--allow wants any or CIDR[,CIDR...]: " + why;
        } else if (name == "--unknown-interfaces") {
            if (takeValue() && value == "pass")
                o.unknownInterfaces = UnknownInterfaces::Pass;
            else if (value == "refuse")
                o.unknownInterfaces = UnknownInterfaces::Refuse;
            else if (cl.error.empty())
                cl.error = "--unknown-interfaces wants pass or refuse, not '" + value + "'";
        } else {
            cl.error = "unknown option " + args[i];
        }
    }
    if (cl.error.empty() && o.limits.dropAfter <= o.limits.stopAfter)
        cl.error = "--drop-after must be longer than --stop-after";
    return cl;
}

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
  --bind ADDR            address to listen on, IPv4 or IPv6 (::1, ::) or a name
                         (default 127.0.0.1); anything but loopback needs --allow
  --allow any|CIDR[,CIDR...]
                         take connections only from these networks (IPv4 or
                         IPv6, an address alone is one host); others are closed
                         at once (default: anyone, loopback only)
  --port N               TCP port to listen on (default 6666; 0 picks a free one)
  --log FILE             write one JSON line per event, and per client message
                         within a budget of lines (100 at once, 20 a second)
  --camera-jpeg QUALITY|auto
                         send raw camera frames JPEG-compressed at QUALITY
                         (1 to 100; lossy), or with auto at 85 only to a client
                         whose link delivers under 5 Mbit/s (default: off,
                         frames exactly as the server sent them)
  --stop-after SECONDS   stop the robots of a commander silent this long
                         (default 3)
  --drop-after SECONDS   drop a client silent this long (default 20)
  --stale-after SECONDS  a motion command later than its link's usual delay by
                         more than this is not executed (default 1)
  --open-within SECONDS  close a connection that has opened no device this long
                         after it came (default 10)
  --per-address N        connections one address may hold (default 16)
  --unknown-interfaces pass|refuse
                         messages for interfaces the guard has no layouts of
                         (default refuse: as a message that does not decode)
  -h, --help             show this text and exit

Prints "listening on ADDR:PORT" once it listens ("[::1]:PORT" for IPv6); stops on
SIGINT or SIGTERM.
)";
}

} // namespace guard
