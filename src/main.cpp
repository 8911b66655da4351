#include "Tovrin.h"
#include "args.h"

#include <QApplication>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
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

    QApplication app(argc, argv);
    Tovrin tovrin(nullptr);
    tovrin.setVisible(true);
    return app.exec();
}
