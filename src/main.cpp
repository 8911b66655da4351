#include "StopSignals.h"
#include "Tovrin.h"
#include "XDisplay.h"
#include "args.h"

#include <QApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Every progress line ends with a newline, so each reaches a pipe or a file as soon
    // as it is written; the bytes are the same.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    parse_args(argc, argv);
#ifdef TOVRIN_SYSTEM_PLAYER
    // A real libplayerc sends without MSG_NOSIGNAL: a command to a robot server that has
    // gone would end the console through SIGPIPE instead of reporting the failed send.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    // Without a display Qt would abort with a platform-plugin message; say it plainly.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        fputs("tovrin: cannot open the console window: no display (DISPLAY is not set)\n", stderr);
        return 1;
    }
    if (const std::optional<std::string> display = unopenableXDisplay(argc, argv)) {
        reportUnopenableXDisplay("tovrin", *display);
        return 1;
    }

    // From here a stop signal waits for the window, which closes on it.
    if (!installStopSignalHandlers())
        fprintf(stderr, "tovrin: cannot watch for stop signals: %s\n", std::strerror(errno));

    QApplication app(argc, argv);
    // Desktops (Wayland's app id among them) match the window to its desktop entry by this.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tovrin.Tovrin"));
    Tovrin tovrin(nullptr);
    closeOnStopSignals(&tovrin);
    tovrin.setVisible(true);
    return app.exec();
}
