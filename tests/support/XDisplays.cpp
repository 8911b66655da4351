#include "XDisplays.h"

#include "Loopback.h"

#include <stdexcept>

#include <unistd.h>

namespace xdisplays {

std::string unusedLocalDisplay(int aFrom)
{
    for (int n = aFrom; n < 1000; ++n) {
        const std::string number = std::to_string(n);
        const std::string socket = "/tmp/.X11-unix/X" + number;
        const std::string lock = "/tmp/.X" + number + "-lock";
        if (::access(socket.c_str(), F_OK) == 0 || ::access(lock.c_str(), F_OK) == 0)
            continue;
        // libxcb tries TCP on localhost after the local sockets: nothing may answer there.
        const int fd = loopback::connectToLoopback(uint16_t(6000 + n));
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        return ":" + number;
    }
    throw std::runtime_error("no unused X display number below 1000");
}

} // namespace xdisplays
