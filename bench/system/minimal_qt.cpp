// The smallest Qt widget program: the yardstick for the console's start-up time and
// memory. Built with the same compiler, flags and Qt as the console. With --text the
// window also shows a line of text, which is where Qt first loads its fonts; with
// --texts it shows the console's own texts (its title, the Connect button's caption and
// the two speed captions) as plain labels: the same fonts and the same text to lay out,
// without the console's widgets and pictures.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv)
{
    const bool text = argc > 1 && std::strcmp(argv[1], "--text") == 0;
    const bool texts = argc > 1 && std::strcmp(argv[1], "--texts") == 0;
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bench-minimal-qt"));
    if (text) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Angular Speed")));
    } else if (texts) {
        window.setWindowTitle(QStringLiteral("Tovrin Console (Player/Stage)"));
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Connect")));
        layout->addWidget(new QLabel(QStringLiteral("L\ni\nn\ne\na\nr\n\nS\np\ne\ne\nd")));
        layout->addWidget(new QLabel(QStringLiteral("Angular Speed")));
    }
    window.setVisible(true);
    return app.exec();
}
