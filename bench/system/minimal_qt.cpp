// The smallest Qt widget program: the yardstick for the console's start-up time and
// memory. Built with the same compiler, flags and Qt as the console. With --text the
// window also shows a line of text, which is where Qt first loads its fonts.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv)
{
    const bool text = argc > 1 && std::strcmp(argv[1], "--text") == 0;
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bench-minimal-qt"));
    if (text) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Angular Speed")));
    }
    window.setVisible(true);
    return app.exec();
}
