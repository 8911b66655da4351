// Whether the display that Qt's platform plugin will open can be reached, asked before
// any Qt application object exists: when no platform plugin can connect, Qt aborts the
// process, so both programs look first and say which display failed.
#ifndef TOVRIN_OS_DISPLAY_H
#define TOVRIN_OS_DISPLAY_H

#include <string>

namespace os {

// What the check found.
struct DisplayCheck
{
    enum State
    {
        Usable,     // a platform Qt tries can connect, or Qt's own platform needs no check
        NoDisplay,  // every platform tried is a window system, and none names a display
        Unreachable // the display named by the first platform that names one fails
    };
    State state = Usable;
    // For Unreachable: the name, as given or Wayland's default. For NoDisplay: empty, or
    // the Wayland display whose compositor answers although no platform tried is Wayland.
    std::string display;
    // For NoDisplay with a Wayland display: what to set so that Qt uses it.
    std::string waylandSetting;
};

// The platforms are the ones Qt tries, in Qt's order: -platform NAME (also with two
// dashes) or else QT_QPA_PLATFORM, a list separated by ";" whose entries may carry
// ":options"; with neither, "wayland;xcb" in a Wayland session (XDG_SESSION_TYPE) and
// "xcb" otherwise. xcb opens -display NAME or else DISPLAY; Wayland (wayland, wayland-egl,
// ...) connects to WAYLAND_DISPLAY, "wayland-0" when unset, under XDG_RUNTIME_DIR unless
// it is an absolute path. A platform other than these two is Qt's business: Usable.
DisplayCheck checkDisplay(int argc, char** argv);

// Checks the display and, when the window cannot open, says why on standard error:
// "<program>: cannot open <window>: no display (DISPLAY is not set)", with "; a Wayland
// display \"<display>\" is there: set <setting> to use it" before the parenthesis closes
// when a compositor answers outside a Wayland session, or
// "<program>: cannot open display \"<display>\"". True when it reported (the program then
// ends with status 1).
bool reportUnusableDisplay(const char* program, const char* window, int argc, char** argv);

} // namespace os

#endif
