// For the display checks: a local X display number that no X server holds, and a socket
// where a Wayland compositor's would be.
#ifndef TOVRIN_TESTS_SUPPORT_XDISPLAYS_H
#define TOVRIN_TESTS_SUPPORT_XDISPLAYS_H

#include <string>

namespace xdisplays {

// ":N" for the first N from aFrom whose socket /tmp/.X11-unix/XN and lock file
// /tmp/.XN-lock do not exist and where nothing listens on 127.0.0.1:6000+N (libxcb's
// fallback for a local display). A local display only: opening it stays on the machine.
std::string unusedLocalDisplay(int aFrom = 59);

// A Unix socket listening at aPath, as a Wayland compositor's does; nothing answers on it,
// which is enough for the programs' check, as that only connects. Closed and removed with
// the object.
class StandInCompositor
{
public:
    explicit StandInCompositor(const std::string& aPath);
    ~StandInCompositor();
    StandInCompositor(const StandInCompositor&) = delete;
    StandInCompositor& operator=(const StandInCompositor&) = delete;
    bool listening() const { return mFd >= 0; }

private:
    std::string mPath;
    int mFd = -1;
};

} // namespace xdisplays

#endif
