// A local X display number that no X server holds, for the dead-display checks.
#ifndef TOVRIN_TESTS_SUPPORT_XDISPLAYS_H
#define TOVRIN_TESTS_SUPPORT_XDISPLAYS_H

#include <string>

namespace xdisplays {

// ":N" for the first N from aFrom whose socket /tmp/.X11-unix/XN and lock file
// /tmp/.XN-lock do not exist and where nothing listens on 127.0.0.1:6000+N (libxcb's
// fallback for a local display). A local display only: opening it stays on the machine.
std::string unusedLocalDisplay(int aFrom = 59);

} // namespace xdisplays

#endif
