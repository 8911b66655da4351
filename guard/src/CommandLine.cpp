#include "guard/CommandLine.h"

#include "guard/CameraJpeg.h"
#include "os/SocketAddress.h"
#include "serving/CommandLine.h"

#include <stdexcept>

namespace guard {

CommandLine parseCommandLine(const std::vector<std::string>& args)
{
    CommandLine cl;
    Options& o = cl.options;
    serving::Arguments a(args);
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
        } else if (!serving::readCommonOption(a, common)) {
            a.fail("unknown option " + a.argument());
        }
    }
    cl.error = a.error();
    if (cl.error.empty())
        cl.error = serving::checkTimes(o.limits);
    return cl;
}

std::string checkAddresses(const Options& o)
{
    try {
        sockaddr_storage addr{};
        os::socketAddressOf(o.serverHost, o.serverPort, addr,
                            "cannot find the server " + o.serverHost);
        os::socketAddressOf(o.bindAddress, o.port, addr, "cannot listen on " + o.bindAddress);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

std::string usageText(const std::string& program)
{
    return "Usage: " + program + R"( [options]

Relays Player clients to a Player server, each client over a connection of its
own, and stops the robots of a client whose link goes silent or who goes away:
a zero velocity to every device it commands and left moving.

Options:
  --server HOST:PORT     the Player server (default 127.0.0.1:6665; an IPv6
                         address in brackets: [::1]:6665)
)" + serving::commonUsage(6666) +
           R"(  --camera-jpeg QUALITY|auto
                         send raw camera frames JPEG-compressed at QUALITY
                         (1 to 100; lossy), or with auto at 85 only to a client
                         whose link delivers under 5 Mbit/s (default: off,
                         frames exactly as the server sent them)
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
