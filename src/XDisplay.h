// Whether the X display that Qt's xcb platform would open can be opened, asked before
// any Qt application object exists: Qt's xcb plugin aborts the process when it cannot
// connect, so both programs look first and say which display failed.
#ifndef TOVRIN_XDISPLAY_H
#define TOVRIN_XDISPLAY_H

#include <optional>
#include <string>

// The display name, when the platform will be xcb and the display is named but cannot be
// opened; std::nullopt otherwise (another platform, no display named, or one that
// answers). The platform is the one Qt picks from the command line as Qt will see it
// (-platform NAME, also with two dashes) or else QT_QPA_PLATFORM (the first entry of a
// list, without its ":options"), xcb when neither names one unless the session is a
// Wayland one. The display is -display NAME or else DISPLAY.
std::optional<std::string> unopenableXDisplay(int argc, char** argv);

// "<program>: cannot open display \"<display>\"" and a newline, on standard error.
void reportUnopenableXDisplay(const char* program, const std::string& display);

#endif
