#include "XDisplay.h"

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Qt takes "--name" for "-name" and the last occurrence of an option.
const char* lastArgument(int argc, char** argv, const char* option)
{
    const char* value = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--", 2) == 0)
            ++arg;
        if (std::strcmp(arg, option) == 0)
            value = argv[++i];
    }
    return value;
}

// "xcb" of "xcb:opt=1;wayland".
std::string firstPlatformName(const char* platforms)
{
    const std::string s(platforms);
    return s.substr(0, s.find_first_of(";:"));
}

bool willBeXcb(int argc, char** argv)
{
    if (const char* platform = lastArgument(argc, argv, "-platform"))
        return firstPlatformName(platform) == "xcb";
    const char* env = std::getenv("QT_QPA_PLATFORM");
    if (env && *env)
        return firstPlatformName(env) == "xcb";
    // Unset: Qt's default here is xcb, but it prefers Wayland in a Wayland session.
    const char* session = std::getenv("XDG_SESSION_TYPE");
    return !(session && std::strcmp(session, "wayland") == 0);
}

} // namespace

std::optional<std::string> unopenableXDisplay(int argc, char** argv)
{
    if (!willBeXcb(argc, argv))
        return std::nullopt;
    const char* display = lastArgument(argc, argv, "-display");
    if (!display)
        display = std::getenv("DISPLAY");
    if (!display || !*display)
        return std::nullopt; // Qt reports a missing display in its own words
    // The same call Qt's plugin makes, so the answer is the one Qt would get.
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection); // also frees a connection that failed
    if (failed)
        return std::string(display);
    return std::nullopt;
}

void reportUnopenableXDisplay(const char* program, const std::string& display)
{
    std::fprintf(stderr, "%s: cannot open display \"%s\"\n", program, display.c_str());
}
