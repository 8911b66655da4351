/*
 * Probes for a free display number, and holds a listening Unix socket for an object's lifetime.
 * The two report failure differently: the search throws, while the socket's constructor leaves mFd
 * at -1, which listening() shows.
 */
#include "XDisplays.h"

#include "Loopback.h"

#include <cstring>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace xdisplays {

std::string unusedLocalDisplay(int aFrom)
{
    // The bound keeps 6000 + n at 6999 or less, well inside uint16_t.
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

StandInCompositor::StandInCompositor(const std::string& aPath) : mPath(aPath)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating null must both fit in sun_path, hence >=.
    if (aPath.size() >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, aPath.c_str(), aPath.size() + 1);
    mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd >= 0 && (::bind(mFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
                     ::listen(mFd, 8) != 0)) {
        ::close(mFd);
        mFd = -1;
    }
}

StandInCompositor::~StandInCompositor()
{
    // At -1 nothing is unlinked: bind fails when the path already exists, and that file is not
    // this object's to remove.
    if (mFd >= 0) {
        ::close(mFd);
        ::unlink(mPath.c_str());
    }
}

} // namespace xdisplays
