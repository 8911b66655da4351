// The --view window offscreen: every robot drawn in its own colour, a click on a robot
// choosing the camera picture shown, and the operator's hand (drag, turn, reset, pause)
// with the log lines it leaves.
#include "LogLines.h"
#include "SimView.h"
#include "simulator/Server.h"
#include "simulator/World.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QPointF>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

// What find() measures, in image pixels. The centre is the mean position of the matching pixels
// and stays at (0, 0) when there are none, so pixels must be checked before centre means anything.
struct Blob
{
    int pixels = 0;
    QPointF centre;
};

// The pixels of the room's half of the window that have exactly this colour.
Blob find(const QImage& image, const sim::Rgb& c)
{
    // The match is exact, so edge pixels blended with the background are not counted and a body's
    // count comes out a little below its full area. qRgb sets alpha to 255, as do the RGB32 images
    // from grab(), so the whole values can be compared.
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
    // With no match the division would be by zero, so the centre is left at its default.
    if (b.pixels > 0)
        b.centre = QPointF(sx / b.pixels, sy / b.pixels);
    return b;
}

// White pixels in the ring just outside a robot's body.
int whiteAround(const QImage& image, const Blob& body)
{
    // The radius of a disc with as many pixels as were found: 314 pixels give about 10, and the
    // ring then covers distances between 10 and 18 from the centre. This holds only for a round
    // body drawn in one plain colour.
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
    // The length of the colour taken as a vector. Shading scales all three channels together,
    // which changes the length but not the direction, so the loop compares directions.
    const double n = std::sqrt(double(c.r) * c.r + double(c.g) * c.g + double(c.b) * c.b);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = image.width() / 2; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            const double m = std::hypot(std::hypot(qRed(p), qGreen(p)), qBlue(p));
            // Near black, rounding of the channels swamps the direction, and at pure black the
            // division below would be by zero.
            if (m < 40)
                continue;
            // The cosine of the angle between pixel and colour, which counts as a match under 4
            // degrees (cosine above about 0.9976). For the colour (200, 100, 0) a pixel at half
            // brightness, (100, 50, 0), gives 1 and counts, while a grey (100, 100, 100) gives
            // about 0.77 and does not.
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

// Where a point of the room shows in a view of the compiled-in room: the room's half of
// the window less a margin of 12 pixels and the status line of 20, the room centred.
QPoint onScreen(const SimView& view, double x, double y)
{
    const sim::Room& room = sim::room();
    // At the tests' window size of 1000 by 460 this area is 476 by 416 with its centre at (250,
    // 220). These numbers have to follow the view's own layout, or the simulated presses miss the
    // bodies.
    const QRectF area(12, 12, view.width() / 2 - 24, view.height() - 24 - 20);
    const double scale =
        std::min(area.width() / (2 * room.halfWidth), area.height() / (2 * room.halfDepth));
    // Screen y grows downwards and room y grows north, hence the minus. Rounding to whole pixels
    // loses up to half a pixel each way, so a dropped body lands near the wanted spot and not
    // exactly on it.
    return QPointF(area.center().x() + x * scale, area.center().y() - y * scale).toPoint();
}

// The log after its first line, which says where the server listens.
QByteArray loggedText(const QString& path)
{
    QFile f(path);
    // A log that cannot be opened reads as empty, so a test then fails on the missing lines.
    QByteArray text = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    if (text.startsWith(R"({"event":"listening",)"))
        text.remove(0, text.indexOf('\n') + 1);
    QByteArray plain;
    for (const std::string& line : loglines::plainLines(text.toStdString()))
        plain += QByteArray::fromStdString(line) + '\n';
    return plain;
}

// The log's lines after the first, as JSON objects.
QList<QJsonObject> logged(const QString& path)
{
    QList<QJsonObject> out;
    // The text ends in a newline, so split leaves an empty last piece that must not count as a
    // line. A line that is not valid JSON still adds an empty object, which keeps the number of
    // lines true.
    for (const QByteArray& line : loggedText(path).split('\n'))
        if (!line.isEmpty())
            out.push_back(QJsonDocument::fromJson(line).object());
    return out;
}

} // namespace

// Each test builds its own server, view and log, so no state passes from one to the next. A slot
// ending in _data fills the rows with which Qt Test runs the slot of the same name.
class tst_SimView : public QObject
{
    Q_OBJECT

private slots:
    void drawsEveryRobotInItsColour_data();
    void drawsEveryRobotInItsColour();
    void clickOnARobotShowsItsCamera();
    void dragMovesABodyOrSnapsBack_data();
    void dragMovesABodyOrSnapsBack();
    void shiftDragAndWheelTurnARobot();
    void keysResetAndPause();

private:
    // Starts a server for one test. Port 0 by convention asks the system for a free port, so runs
    // side by side do not collide. The caller owns the server and declares it before the view that
    // refers to it, so that the view is destroyed first.
    std::unique_ptr<sim::Server> serve(int robots, const QString& log = QString())
    {
        sim::Options o;
        o.port = 0;
        o.robots = robots;
        o.logPath = log.toStdString();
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
    // With the full number of robots the "is not drawn" branch of the test is never reached; the
    // two smaller rows cover it.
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
    // Runs over every possible robot and not just those asked for, so that a robot drawn without
    // being in the simulation is caught too. It relies on no other thing in the room's half having
    // a robot's exact colour.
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
    // Both centres are measured once and used again after the click, which is sound because a
    // click moves no robot.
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

void tst_SimView::dragMovesABodyOrSnapsBack_data()
{
    QTest::addColumn<QString>("body");
    // The start must be where the server puts the body, since the press lands there and has to hit
    // it.
    QTest::addColumn<QPointF>("from");
    QTest::addColumn<QPointF>("to");
    QTest::addColumn<QString>("refusal"); // empty: moved
    // Robot 0 at (-1, 0), robot 1 at (1.5, 0.75); obstacle 2 a box at (-3, 2.5), obstacle 4
    // a cylinder at (0.5, 2.6).
    QTest::newRow("robotToFreeGround") << "robot 0" << QPointF(-1, 0) << QPointF(-1.5, -1) << "";
    QTest::newRow("robotOntoAnObstacle")
        << "robot 0" << QPointF(-1, 0) << QPointF(-3, 2.5) << "overlaps obstacle 2";
    QTest::newRow("robotOntoARobot")
        << "robot 0" << QPointF(-1, 0) << QPointF(1.5, 0.75) << "overlaps robot 1";
    QTest::newRow("robotThroughTheWall")
        << "robot 1" << QPointF(1.5, 0.75) << QPointF(4.9, 0) << "outside the room";
    QTest::newRow("obstacleToFreeGround")
        << "obstacle 4" << QPointF(0.5, 2.6) << QPointF(0.5, 1.5) << "";
    // The target is 0.3 from robot 0's centre, so the bodies overlap without lying exactly on each
    // other.
    QTest::newRow("obstacleOntoARobot")
        << "obstacle 4" << QPointF(0.5, 2.6) << QPointF(-1, 0.3) << "overlaps robot 0";
}

void tst_SimView::dragMovesABodyOrSnapsBack()
{
    QFETCH(QString, body);
    QFETCH(QPointF, from);
    QFETCH(QPointF, to);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const QString log = dir.filePath("sim.log");
    const auto server = serve(2, log);
    SimView view(*server);
    // The size has to be set before onScreen() is called, because it works from the view's width
    // and height.
    view.resize(1000, 460);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const bool robot = body.startsWith("robot");
    const int index = body.section(' ', 1).toInt();
    // Copies taken before the drag, to compare with the server's state afterwards.
    const std::vector<sim::RobotStatus> robots = server->robots();
    const sim::Room room = server->room();

    const QPoint start = onScreen(view, from.x(), from.y());
    const QPoint end = onScreen(view, to.x(), to.y());
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, start);
    // A stop halfway makes this a drag with more than one move. Just one log line is expected
    // afterwards, so positions on the way must not be logged.
    QTest::mouseMove(&view, (start + end) / 2);
    QTest::mouseMove(&view, end);
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, end);

    const QList<QJsonObject> lines = logged(log);
    // QCOMPARE leaves the test when it fails, so lines[0] below is reached only if the line
    // exists.
    QCOMPARE(lines.size(), 1);
    const QJsonObject line = lines[0];
    QCOMPARE(line["event"].toString(),
             refusal.isEmpty() ? QString("moved") : QString("move refused"));
    QCOMPARE(line["body"].toString(), body);
    QCOMPARE(line["by"].toString(), QString("view"));
    // A "moved" line without a reason gives an empty string here, which equals the empty refusal
    // of its row. The position check that follows holds for refused moves too: their line carries
    // the spot asked for, not the one the body returned to.
    QCOMPARE(line["reason"].toString(), refusal);
    // Dropped where the pointer let go, to the centimetre.
    QVERIFY2(std::hypot(line["x"].toDouble() - to.x(), line["y"].toDouble() - to.y()) < 0.04,
             loggedText(log).constData());
    QCOMPARE(line.contains("yaw"), robot);
    const double x = robot ? server->pose(index).x : server->room().obstacles[size_t(index)].x;
    const double y = robot ? server->pose(index).y : server->room().obstacles[size_t(index)].y;
    if (refusal.isEmpty()) {
        QCOMPARE(x, line["x"].toDouble());
        QCOMPARE(y, line["y"].toDouble());
    } else {
        // Snapped back: where it was, and drawn there.
        QCOMPARE(x, robot ? robots[size_t(index)].pose.x : room.obstacles[size_t(index)].x);
        QCOMPARE(y, robot ? robots[size_t(index)].pose.y : room.obstacles[size_t(index)].y);
        const QImage image = grab(view);
        const sim::Rgb colour =
            robot ? sim::robotColour(index) : room.obstacles[size_t(index)].colour;
        const Blob b = find(image, colour);
        QVERIFY(b.pixels > 50);
        // The sum of the offsets across and down: 3 and 2 pixels make 5 and pass.
        QVERIFY((b.centre - QPointF(start)).manhattanLength() < 6);
    }
    // The other bodies stayed put.
    for (int i = 0; i < 2; ++i) {
        // Only a dragged robot is left out; when an obstacle was dragged, both robots are checked.
        if (robot && i == index)
            continue;
        QCOMPARE(server->pose(i).x, robots[size_t(i)].pose.x);
    }

    // A click, without a drag, moves nothing and logs nothing.
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, onScreen(view, x, y));
    // The one line is still that of the drag.
    QCOMPARE(logged(log).size(), 1);
}

void tst_SimView::shiftDragAndWheelTurnARobot()
{
    QTemporaryDir dir;
    const QString log = dir.filePath("sim.log");
    const auto server = serve(1, log);
    SimView view(*server);
    view.resize(1000, 460);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Shift and a drag towards the north: the robot faces north where it stands.
    const QPoint robot = onScreen(view, -1, 0);
    QTest::mousePress(&view, Qt::LeftButton, Qt::ShiftModifier, robot);
    // Straight up on the screen is north in the room, so the pointer's direction from the robot is
    // 90 degrees, or pi/2.
    QTest::mouseMove(&view, robot - QPoint(0, 70));
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::ShiftModifier, robot - QPoint(0, 70));
    QCOMPARE(server->pose().yaw, M_PI / 2);
    // One step of the wheel away from the user: 15 degrees counter-clockwise.
    QWheelEvent wheel(QPointF(robot), QPointF(view.mapToGlobal(robot)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // sendEvent returns once the event is handled, so the pose can be read at once. Qt gives wheel
    // angles in eighths of a degree: 120 is 15 degrees, which takes the yaw from 90 to the 105 in
    // the log.
    QApplication::sendEvent(&view, &wheel);
    QCOMPARE(server->pose().x, -1.0);
    // QCOMPARE allows doubles a relative error, which is nothing at zero, so y must be exactly 0.
    QCOMPARE(server->pose().y, 0.0);
    // Compared as text, so the order of the keys and the format of the numbers are fixed as well.
    // The log has the yaw in degrees, while pose() has it in radians.
    QCOMPARE(loggedText(log),
             QByteArray(R"({"event":"moved","body":"robot 0","x":-1,"y":0,"yaw":90,"by":"view"})"
                        "\n"
                        R"({"event":"moved","body":"robot 0","x":-1,"y":0,"yaw":105,"by":"view"})"
                        "\n"));
}

void tst_SimView::keysResetAndPause()
{
    QTemporaryDir dir;
    const QString log = dir.filePath("sim.log");
    const auto server = serve(1, log);
    SimView view(*server);
    view.resize(1000, 460);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QVERIFY(!view.windowTitle().contains("paused"));
    // Moves the robot off its starting pose first; otherwise the checks after R would pass even if
    // the key did nothing. The yaw of 0.5 radians is the 28.647889757 degrees in the log below.
    QVERIFY(server->placeRobot(0, 2, -1, 0.5, "control"));

    QTest::keyClick(&view, Qt::Key_R);
    QCOMPARE(server->pose().x, -1.0);
    QCOMPARE(server->pose().yaw, 0.0);
    // P and Space are the same toggle. The order P, Space, Space, P has each key pause once and
    // resume once.
    QTest::keyClick(&view, Qt::Key_P);
    QVERIFY(server->paused());
    QVERIFY2(view.windowTitle().contains("paused"), qPrintable(view.windowTitle()));
    QTest::keyClick(&view, Qt::Key_Space);
    QVERIFY(!server->paused());
    QVERIFY(!view.windowTitle().contains("paused"));
    QTest::keyClick(&view, Qt::Key_Space);
    QVERIFY(server->paused());
    QTest::keyClick(&view, Qt::Key_P);
    // The last resume is checked only by the final line here. The reset leaves a single line of
    // its own, with no "moved" line for the robot it puts back.
    QCOMPARE(
        loggedText(log),
        QByteArray(
            R"({"event":"moved","body":"robot 0","x":2,"y":-1,"yaw":28.647889757,"by":"control"})"
            "\n"
            R"({"event":"reset","by":"view"})"
            "\n"
            R"({"event":"paused","by":"view"})"
            "\n"
            R"({"event":"resumed","by":"view"})"
            "\n"
            R"({"event":"paused","by":"view"})"
            "\n"
            R"({"event":"resumed","by":"view"})"
            "\n"));
}

// Supplies main() with the application object that widgets need. The moc file is included after it
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(tst_SimView)
#include "tst_simview.moc"
