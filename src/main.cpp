#include "NumericLocale.h"
#include "StopSignals.h"
#include "Tovrin.h"
#include "args.h"
#include "os/Display.h"
#include "os/ErrorText.h"

#include <QApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>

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

    // Without a display Qt would abort in its platform plugin; say it plainly.
    if (os::reportUnusableDisplay("tovrin", "the console window", argc, argv))
        return 1;

    // From here a stop signal waits for the window, which closes on it.
    if (!installStopSignalHandlers())
        fprintf(stderr, "tovrin: cannot watch for stop signals: %s\n",
                os::errorText(errno).c_str());

    QApplication app(argc, argv);
    keepCNumericLocale();
    // Desktops (Wayland's app id among them) match the window to its desktop entry by this.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tovrin.Tovrin"));
    Tovrin tovrin(nullptr);
    closeOnStopSignals(&tovrin);
    tovrin.setVisible(true);
    return app.exec();
}
