// The --view window offscreen: every robot drawn in its own colour, and a click on a
// robot choosing the camera picture shown.
#include "SimView.h"
#include "simulator/Server.h"
#include "simulator/World.h"

#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

struct Blob
{
    int pixels = 0;
    QPointF centre;
};

// The pixels of the room's half of the window that have exactly this colour.
Blob find(const QImage& image, const sim::Rgb& c)
{
    const QRgb want = qRgb(c.r, c.g, c.b);
    Blob b;
    double sx = 0, sy = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width() / 2; ++x) {
            if (image.pixel(x, y) == want) {
                ++b.pixels;
                sx += x;
                sy += y;
            }
        }
    }
    if (b.pixels > 0)
        b.centre = QPointF(sx / b.pixels, sy / b.pixels);
    return b;
}

// White pixels in the ring just outside a robot's body.
int whiteAround(const QImage& image, const Blob& body)
{
    const double radius = std::sqrt(body.pixels / 3.14159265358979);
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width() / 2; ++x) {
            const double d = std::hypot(x - body.centre.x(), y - body.centre.y());
            n += d > radius && d < radius + 8 && image.pixel(x, y) == qRgb(255, 255, 255);
        }
    }
    return n;
}

// Pixels of the camera's half of the window that show this colour in some shade.
int shadesOf(const QImage& image, const sim::Rgb& c)
{
    const double n = std::sqrt(double(c.r) * c.r + double(c.g) * c.g + double(c.b) * c.b);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = image.width() / 2; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            const double m = std::hypot(std::hypot(qRed(p), qGreen(p)), qBlue(p));
            if (m < 40)
                continue;
            const double cosine = (qRed(p) * c.r + qGreen(p) * c.g + qBlue(p) * c.b) / (m * n);
            count += cosine > std::cos(4 * 3.14159265358979 / 180);
        }
    }
    return count;
}

QImage grab(SimView& view)
{
    return view.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace

class tst_SimView : public QObject
{
    Q_OBJECT

private slots:
    void drawsEveryRobotInItsColour_data();
    void drawsEveryRobotInItsColour();
    void clickOnARobotShowsItsCamera();

private:
    std::unique_ptr<sim::Server> serve(int robots)
    {
        sim::Options o;
        o.port = 0;
        o.robots = robots;
        auto server = std::make_unique<sim::Server>(o);
        server->start();
        return server;
    }
};

void tst_SimView::drawsEveryRobotInItsColour_data()
{
    QTest::addColumn<int>("robots");
    QTest::newRow("one") << 1;
    QTest::newRow("four") << 4;
    QTest::newRow("sixteen") << sim::kMaxRobots;
}

void tst_SimView::drawsEveryRobotInItsColour()
{
    QFETCH(int, robots);
    const auto server = serve(robots);
    SimView view(*server);
    view.resize(1000, 460);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QImage image = grab(view);
    for (int i = 0; i < sim::kMaxRobots; ++i) {
        const Blob b = find(image, sim::robotColour(i));
        if (i < robots)
            QVERIFY2(b.pixels > 100, qPrintable(QString("robot %1 is not drawn").arg(i)));
        else
            QVERIFY2(b.pixels == 0, qPrintable(QString("robot %1 is drawn").arg(i)));
    }
}

void tst_SimView::clickOnARobotShowsItsCamera()
{
    const auto server = serve(4);
    SimView view(*server);
    view.resize(1000, 460);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QImage image = grab(view);
    const Blob zero = find(image, sim::robotColour(0));
    const Blob three = find(image, sim::robotColour(3));
    QVERIFY(whiteAround(image, zero) > 20);
    QCOMPARE(whiteAround(image, three), 0);
    // Robot 0 faces east, robots 1 and 3 face it; robot 3 faces west, towards 0 and 2.
    QVERIFY2(shadesOf(image, sim::robotColour(1)) > 100, "robot 0's camera sees robot 1");
    QCOMPARE(shadesOf(image, sim::robotColour(2)), 0);

    QTest::mouseClick(&view, Qt::LeftButton, {}, three.centre.toPoint());
    image = grab(view);
    QVERIFY2(whiteAround(image, three) > 20, "robot 3 is ringed as the one whose camera shows");
    QCOMPARE(whiteAround(image, zero), 0);
    QVERIFY2(shadesOf(image, sim::robotColour(2)) > 100, "robot 3's camera sees robot 2");
    QCOMPARE(shadesOf(image, sim::robotColour(1)), 0);
}

QTEST_MAIN(tst_SimView)
#include "tst_simview.moc"
