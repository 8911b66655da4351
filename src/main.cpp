#include "Tovrin.h"
#include "args.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    parse_args(argc, argv);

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
