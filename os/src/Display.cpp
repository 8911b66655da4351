#include "os/Display.h"

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace os {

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

const char* environment(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// The plugin names of "wayland;xcb:opt=1" without their options: {"wayland", "xcb"}.
std::vector<std::string> platformNames(const std::string& list)
{
    std::vector<std::string> names;
    size_t at = 0;
    for (;;) {
        const size_t end = list.find(';', at);
        const std::string entry = list.substr(at, end == std::string::npos ? end : end - at);
        if (!entry.empty())
            names.push_back(entry.substr(0, entry.find(':')));
        if (end == std::string::npos)
            return names;
        at = end + 1;
    }
}

// Where the list of platforms came from.
enum class Chosen
{
    ByArgument,    // -platform
    ByEnvironment, // QT_QPA_PLATFORM
    ByDefault      // the session type
};

std::vector<std::string> platformsQtTries(int argc, char** argv, Chosen& chosen)
{
    chosen = Chosen::ByArgument;
    if (const char* platform = lastArgument(argc, argv, "-platform"))
        return platformNames(platform);
    chosen = Chosen::ByEnvironment;
    if (const char* env = environment("QT_QPA_PLATFORM"))
        return platformNames(env);
    chosen = Chosen::ByDefault;
    // Qt's default here is xcb, tried after Wayland in a Wayland session.
    const char* session = environment("XDG_SESSION_TYPE");
    if (session && std::strcmp(session, "wayland") == 0)
        return {"wayland", "xcb"};
    return {"xcb"};
}

// The same call Qt's xcb plugin makes, so the answer is the one Qt would get.
bool xDisplayOpens(const char* display)
{
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection); // also frees a connection that failed
    return !failed;
}

// What libwayland-client's wl_display_connect() does before it speaks: a connect to the
// compositor's Unix socket, the name taken as a path when absolute, else under
// XDG_RUNTIME_DIR (without which it fails). A plain connect says as much as the
// library would, without linking it.
bool waylandCompositorAnswers(const std::string& name)
{
    std::string path = name;
    if (name.front() != '/') {
        const char* runtimeDir = environment("XDG_RUNTIME_DIR");
        if (!runtimeDir)
            return false;
        path = std::string(runtimeDir) + "/" + name;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return answers;
}

} // namespace

DisplayCheck checkDisplay(int argc, char** argv)
{
    Chosen chosen = Chosen::ByDefault;
    const std::vector<std::string> platforms = platformsQtTries(argc, argv, chosen);
    if (platforms.empty())
        return {DisplayCheck::Usable, {}, {}}; // Qt's own answer to an empty list
    DisplayCheck firstNamed{DisplayCheck::NoDisplay, {}, {}};
    bool waylandTried = false;
    for (const std::string& platform : platforms) {
        if (platform == "xcb") {
            const char* display = lastArgument(argc, argv, "-display");
            if (!display)
                display = environment("DISPLAY");
            if (!display)
                continue; // libxcb fails without a name
            if (xDisplayOpens(display))
                return {DisplayCheck::Usable, {}, {}};
            if (firstNamed.state == DisplayCheck::NoDisplay)
                firstNamed = {DisplayCheck::Unreachable, display, {}};
        } else if (platform.compare(0, 7, "wayland") == 0) {
            waylandTried = true;
            if (environment("WAYLAND_SOCKET"))
                return {DisplayCheck::Usable, {}, {}}; // a connection handed down, used once
            const char* named = environment("WAYLAND_DISPLAY");
            const std::string display = named ? named : "wayland-0";
            if (waylandCompositorAnswers(display))
                return {DisplayCheck::Usable, {}, {}};
            if (named && firstNamed.state == DisplayCheck::NoDisplay)
                firstNamed = {DisplayCheck::Unreachable, display, {}};
        } else {
            return {DisplayCheck::Usable, {}, {}};
        }
    }
    // No display named, outside a Wayland session: a compositor that answers all the
    // same is named, with the variable that would make Qt use it (-platform, the
    // strongest, leaves none to suggest).
    if (firstNamed.state == DisplayCheck::NoDisplay && !waylandTried &&
        chosen != Chosen::ByArgument) {
        const char* named = environment("WAYLAND_DISPLAY");
        const std::string display = named ? named : "wayland-0";
        if (waylandCompositorAnswers(display)) {
            firstNamed.display = display;
            firstNamed.waylandSetting = chosen == Chosen::ByDefault
                                            ? "XDG_SESSION_TYPE=wayland or QT_QPA_PLATFORM=wayland"
                                            : "QT_QPA_PLATFORM=wayland";
        }
    }
    return firstNamed;
}

bool reportUnusableDisplay(const char* program, const char* window, int argc, char** argv)
{
    const DisplayCheck check = checkDisplay(argc, argv);
    switch (check.state) {
    case DisplayCheck::Usable:
        return false;
    case DisplayCheck::NoDisplay:
        if (check.display.empty())
            std::fprintf(stderr, "%s: cannot open %s: no display (DISPLAY is not set)\n", program,
                         window);
        else
            std::fprintf(stderr,
                         "%s: cannot open %s: no display (DISPLAY is not set; a Wayland display "
                         "\"%s\" is there: set %s to use it)\n",
                         program, window, check.display.c_str(), check.waylandSetting.c_str());
        return true;
    case DisplayCheck::Unreachable:
        std::fprintf(stderr, "%s: cannot open display \"%s\"\n", program, check.display.c_str());
        return true;
    }
    return false;
}

} // namespace os
