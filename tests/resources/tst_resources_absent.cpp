// A program built without the collection: every picture path of the console finds nothing,
// the icons come out empty and a window using them still builds, paints and closes.

#include "pictures.h"

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest>

class TestResourcesAbsent : public QObject
{
    Q_OBJECT

private slots:
    void everyPathGivesANullIcon_data();
    void everyPathGivesANullIcon();
    void windowWithThePicturesStillShowsBlankButtonsAndNoIcon();
};

void TestResourcesAbsent::everyPathGivesANullIcon_data()
{
    QTest::addColumn<QString>("path");
    for (const Pictures::Entry& e : Pictures::all)
        QTest::newRow(e.entry) << QString::fromLatin1(e.path);
}

void TestResourcesAbsent::everyPathGivesANullIcon()
{
    QFETCH(QString, path);
    QVERIFY(!QFile::exists(path));
    QVERIFY(QImage(path).isNull());
    // Qt 6 keeps the file name in the icon, so isNull() may be false; what matters is that
    // the icon has no picture to draw at any size.
    const QIcon icon(path);
    QVERIFY2(icon.availableSizes().isEmpty(),
             qPrintable(path + " should name nothing without the collection"));
    QVERIFY(icon.pixmap(48, 48).isNull());
    QVERIFY(!icon.actualSize(QSize(48, 48)).isValid());
}

// The window's way of using the pictures (nine tool buttons at 48 by 48, the window icon from
// ":player_icon"), built where none of them exists.
void TestResourcesAbsent::windowWithThePicturesStillShowsBlankButtonsAndNoIcon()
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    QList<QToolButton*> buttons;
    for (const Pictures::Entry& e : Pictures::all) {
        if (QLatin1String(e.entry) == QLatin1String("player_icon"))
            continue;
        auto* b = new QToolButton(&window);
        b->setIcon(QIcon(QString::fromLatin1(e.path)));
        b->setIconSize(QSize(48, 48));
        layout->addWidget(b);
        buttons << b;
    }
    window.setWindowIcon(QIcon(QStringLiteral(":player_icon")));
    QCOMPARE(buttons.size(), 9);

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(window.windowIcon().availableSizes().isEmpty());
    QVERIFY(window.windowIcon().pixmap(32, 32).isNull());
    for (QToolButton* b : buttons) {
        QVERIFY(b->icon().pixmap(b->iconSize()).isNull());
        QVERIFY(b->isEnabled());
        QVERIFY(!b->grab().isNull());
    }

    // A blank button still works as a button.
    bool clicked = false;
    connect(buttons.first(), &QToolButton::clicked, this, [&clicked] { clicked = true; });
    QTest::mouseClick(buttons.first(), Qt::LeftButton);
    QVERIFY(clicked);
    window.close();
}

QTEST_MAIN(TestResourcesAbsent)
#include "tst_resources_absent.moc"
