/*
 * Shows a simulated world in the left half of a widget and one robot's camera picture in the right
 * half, and turns mouse and key input into calls on the server. A timer drives refresh(), which
 * copies room, robots and picture from the server into members; painting and hit tests work on
 * these copies. A drag changes only mDrag until the button is released; then the drop goes to the
 * server and refresh() fetches what came of it. Drawing and picking agree because toWidget() and
 * toWorld() share roomArea() and scale().
 */
#include "SimView.h"

#include "simulator/Server.h"
#include "simulator/World.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QWheelEvent>
#include <QtMath>

#include <clocale>
#include <cmath>

namespace {

constexpr int kRepaintMs = 100;
// Points kept per robot. Neighbours are more than 0.01 m apart, so a full path covers about 200 m
// or more.
constexpr size_t kMaxPath = 20000;
constexpr int kMargin = 12;
constexpr int kStatusHeight = 20;
// A press and release closer than this is a click, not a drag.
constexpr double kClickTolerance = 3; // pixels
// Drops land on whole centimetres and whole degrees; one step of the wheel turns this far.
constexpr double kWheelStepDegrees = 15;

// Rounds to the nearest hundredth: 1.236 becomes 123.6, then 124, then 1.24.
double toCentimetre(double v)
{
    return std::round(v * 100) / 100;
}

// Takes and returns radians, but rounds in degrees: 0.8 rad is 45.84 degrees, becomes 46 and
// returns as about 0.803 rad.
double toWholeDegree(double radians)
{
    return qDegreesToRadians(std::round(qRadiansToDegrees(radians)));
}

QColor toColour(const sim::Rgb& c)
{
    return QColor(c.r, c.g, c.b);
}

} // namespace

SimView::SimView(sim::Server& server, QWidget* parent)
    : QWidget(parent), mServer(server), mTimer(new QTimer(this))
{
    setFocusPolicy(Qt::StrongFocus);
    updateTitle();
    mTimer->setInterval(kRepaintMs);
    // The timer is only wired here; showEvent() starts it and hideEvent() stops it.
    connect(mTimer, &QTimer::timeout, this, &SimView::refresh);
}

QSize SimView::sizeHint() const
{
    return QSize(1000, 460);
}

void SimView::showEvent(QShowEvent*)
{
    // Fetches the state at once, so the first picture need not wait for the first timer tick.
    refresh();
    mTimer->start(); // repaint only while someone can see it
}

void SimView::hideEvent(QHideEvent*)
{
    mTimer->stop();
}

void SimView::updateTitle()
{
    setWindowTitle(mPaused ? tr("tovrin-sim (paused)") : tr("tovrin-sim"));
}

// Runs on every tick and also straight after input, so that the operator sees the result of an
// action without waiting for the timer. Stale paths are cleared before the new poses are added, so
// a path restarts at the pose fetched below.
void SimView::refresh()
{
    uint64_t layout = 0;
    mRoom = mServer.room(&layout);
    if (layout != mLayout) {
        // Bodies were put elsewhere: the paths so far lead nowhere.
        for (Robot& r : mRobots)
            r.path.clear();
        mLayout = layout;
    }
    const bool paused = mServer.paused();
    if (paused != mPaused) {
        mPaused = paused;
        updateTitle();
    }
    const std::vector<sim::RobotStatus> robots = mServer.robots();
    // Resizing keeps the existing entries, and with them the paths: a path belongs to a robot's
    // index.
    mRobots.resize(robots.size());
    for (size_t i = 0; i < robots.size(); ++i) {
        Robot& r = mRobots[i];
        r.x = robots[i].pose.x;
        r.y = robots[i].pose.y;
        r.yaw = robots[i].pose.yaw;
        r.stalled = robots[i].stalled;
        r.motors = robots[i].motorsOn;
        // Measured from the last point kept, not from the last pose seen, so slow motion still
        // adds up: at 0.004 m per refresh, the third one (0.012 m) adds a point. A robot at rest
        // adds none.
        if (r.path.empty() || std::hypot(r.path.back().x() - r.x, r.path.back().y() - r.y) > 0.01) {
            // Dropping the older half at once moves the remaining points once per 10000 additions
            // instead of at each one.
            if (r.path.size() >= kMaxPath)
                r.path.erase(r.path.begin(), r.path.begin() + kMaxPath / 2);
            r.path.emplace_back(r.x, r.y);
        }
    }
    int w = 0, h = 0;
    const std::vector<uint8_t> pixels = mServer.cameraImage(&w, &h, mSelected);
    // Takes the picture only if it has exactly three bytes per pixel, 230400 for 320 x 240;
    // otherwise the previous one stays. The row length is given because the rows are packed
    // without padding. QImage merely refers to the buffer it is given, so copy() is needed before
    // pixels goes out of scope.
    if (w > 0 && h > 0 && pixels.size() == size_t(w) * size_t(h) * 3)
        mCamera = QImage(pixels.data(), w, h, w * 3, QImage::Format_RGB888).copy();
    update();
}

// The left half less its margins and the status line: a 1000 x 460 widget gives 476 x 416 pixels
// at (12, 12).
QRectF SimView::roomArea() const
{
    return QRectF(kMargin, kMargin, width() / 2 - 2 * kMargin,
                  height() - 2 * kMargin - kStatusHeight);
}

// Pixels per metre. The smaller ratio makes the whole room fit: in 476 x 416 pixels, a room of 8 m
// by 6 m gets min(59.5, 69.3) = 59.5.
double SimView::scale() const
{
    const sim::Room& room = mRoom;
    const QRectF area = roomArea();
    return std::min(area.width() / (2 * room.halfWidth), area.height() / (2 * room.halfDepth));
}

// World (x east, y north) to widget (y down), the room centred in its area.
QPointF SimView::toWidget(double x, double y) const
{
    const QPointF centre = roomArea().center();
    return QPointF(centre.x() + x * scale(), centre.y() - y * scale());
}

// The inverse of toWidget(). With the centre at (250, 220) and 59.5 pixels per metre, the widget
// point (309.5, 160.5) is (1, 1) in the world; both must change together.
QPointF SimView::toWorld(const QPointF& at) const
{
    const QPointF centre = roomArea().center();
    return QPointF((at.x() - centre.x()) / scale(), (centre.y() - at.y()) / scale());
}

// Compares in pixels against the same circle that paintRoom() draws, edge included. Returns -1
// when no robot is hit.
int SimView::robotAt(const QPointF& at) const
{
    for (size_t i = 0; i < mRobots.size(); ++i) {
        const QPointF d = at - toWidget(mRobots[i].x, mRobots[i].y);
        if (std::hypot(d.x(), d.y()) <= sim::kRobotRadius * scale())
            return int(i);
    }
    return -1;
}

int SimView::obstacleAt(const QPointF& at) const
{
    const QPointF w = toWorld(at);
    // The last drawn is on top.
    for (size_t i = mRoom.obstacles.size(); i-- > 0;) {
        // The same outlines as drawn: a cylinder is a circle, anything else a box along the axes
        // given by its half extents.
        const sim::Obstacle& o = mRoom.obstacles[i];
        const bool inside =
            o.shape == sim::Obstacle::Cylinder
                ? std::hypot(w.x() - o.x, w.y() - o.y) <= o.radius
                : std::fabs(w.x() - o.x) <= o.halfX && std::fabs(w.y() - o.y) <= o.halfY;
        if (inside)
            return int(i);
    }
    return -1;
}

void SimView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPointF at = event->pos();
    const QPointF w = toWorld(at);
    mDrag = Drag{};
    // Robots are tried before obstacles, as they are painted over them.
    if (const int robot = robotAt(at); robot >= 0) {
        // A click on a robot's body shows that robot's camera picture.
        mSelected = robot;
        const Robot& r = mRobots[size_t(robot)];
        mDrag.kind = Drag::Robot;
        mDrag.index = robot;
        mDrag.turn = event->modifiers() & Qt::ShiftModifier;
        // Keeps the body from jumping its centre under the pointer: taken 0.05 m right of its
        // centre and pulled to x = 2.05, it lands at x = 2.00.
        mDrag.grab = w - QPointF(r.x, r.y);
        // The whole pose is noted, since a drag changes either the place or the yaw and the drop
        // sends both.
        mDrag.x = r.x;
        mDrag.y = r.y;
        mDrag.yaw = r.yaw;
        // Fetches the newly chosen robot's picture now. It comes after the copies from r, because
        // refresh() overwrites the entries of mRobots.
        refresh();
    } else if (const int obstacle = obstacleAt(at); obstacle >= 0) {
        const sim::Obstacle& o = mRoom.obstacles[size_t(obstacle)];
        mDrag.kind = Drag::Obstacle;
        mDrag.index = obstacle;
        mDrag.grab = w - QPointF(o.x, o.y);
        mDrag.x = o.x;
        mDrag.y = o.y;
    } else {
        QWidget::mousePressEvent(event);
        return;
    }
    mDrag.pressedAt = at;
}

void SimView::dragTo(const QPointF& at)
{
    if (mDrag.kind == Drag::None)
        return;
    const QPointF d = at - mDrag.pressedAt;
    // Once set, moved stays set, so a drag brought back to its start is still a drag and not a
    // click.
    mDrag.moved = mDrag.moved || std::hypot(d.x(), d.y()) > kClickTolerance;
    if (!mDrag.moved)
        return;
    const QPointF w = toWorld(at);
    if (mDrag.turn) {
        const Robot& r = mRobots[size_t(mDrag.index)];
        // Yaw counts counter-clockwise from east, so a pointer straight above the robot gives 90
        // degrees.
        mDrag.yaw = toWholeDegree(std::atan2(w.y() - r.y, w.x() - r.x));
    } else {
        mDrag.x = toCentimetre(w.x() - mDrag.grab.x());
        mDrag.y = toCentimetre(w.y() - mDrag.grab.y());
    }
    // Only the preview changes here; the server hears of the move at the release.
    update();
}

void SimView::mouseMoveEvent(QMouseEvent* event)
{
    if (mDrag.kind == Drag::None) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    dragTo(event->pos());
}

void SimView::mouseReleaseEvent(QMouseEvent* event)
{
    // The release of another button leaves the drag going.
    if (mDrag.kind == Drag::None || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // Takes in the release point itself, which may differ from that of the last move event.
    dragTo(event->pos());
    // The drag is cleared before the refresh, so the next paint shows the server's position and
    // not the preview.
    const Drag drop = mDrag;
    mDrag = Drag{};
    // The server refuses a drop onto another body or a wall; the body then stays where
    // it was, which the next picture shows.
    if (drop.moved && drop.kind == Drag::Robot)
        mServer.placeRobot(drop.index, drop.x, drop.y, drop.yaw, "view");
    else if (drop.moved && drop.kind == Drag::Obstacle)
        mServer.placeObstacle(drop.index, drop.x, drop.y, "view");
    refresh();
}

void SimView::wheelEvent(QWheelEvent* event)
{
    const QPointF at = event->position();
    const int robot = robotAt(at);
    // Qt counts eighths of a degree, 120 to a usual wheel notch. A delta of 240 makes 2 steps, or
    // 30 degrees; 100 makes 0 and goes to the base class.
    const int steps = event->angleDelta().y() / 120;
    if (robot < 0 || steps == 0 || mDrag.kind != Drag::None) {
        QWidget::wheelEvent(event);
        return;
    }
    // Up (away from the user) turns counter-clockwise, like a positive turn rate.
    const Robot& r = mRobots[size_t(robot)];
    mServer.placeRobot(robot, r.x, r.y,
                       toWholeDegree(r.yaw + qDegreesToRadians(steps * kWheelStepDegrees)), "view");
    event->accept();
    refresh();
}

void SimView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_R:
        mServer.reset("view");
        break;
    case Qt::Key_P:
    case Qt::Key_Space:
        // The toggle goes by pause()'s answer and not by mPaused, which is only as fresh as the
        // last refresh().
        if (!mServer.pause("view"))
            mServer.resume("view");
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    refresh();
}

// Paints from the bottom up: floor, walls, obstacles, paths, robots. A body being dragged is drawn
// at its drop position instead of its last fetched one.
void SimView::paintRoom(QPainter& p)
{
    const sim::Room& room = mRoom;
    const double scale = this->scale();
    auto map = [this](double x, double y) { return toWidget(x, y); };
    // The rectangle's top left corner is the one with the largest y, because the widget's y runs
    // down.
    p.fillRect(QRectF(map(-room.halfWidth, room.halfDepth), map(room.halfWidth, -room.halfDepth)),
               QColor(150, 140, 120));
    const double wall = 4;
    p.setPen(QPen(toColour(room.north), wall));
    p.drawLine(map(-room.halfWidth, room.halfDepth), map(room.halfWidth, room.halfDepth));
    p.setPen(QPen(toColour(room.south), wall));
    p.drawLine(map(-room.halfWidth, -room.halfDepth), map(room.halfWidth, -room.halfDepth));
    p.setPen(QPen(toColour(room.east), wall));
    p.drawLine(map(room.halfWidth, -room.halfDepth), map(room.halfWidth, room.halfDepth));
    p.setPen(QPen(toColour(room.west), wall));
    p.drawLine(map(-room.halfWidth, -room.halfDepth), map(-room.halfWidth, room.halfDepth));
    for (const sim::Wall& w : room.walls) {
        // Flat caps end the line at the wall's end points; the default square cap would add half
        // the pen's width at each end.
        p.setPen(QPen(toColour(w.colour), wall, Qt::SolidLine, Qt::FlatCap));
        p.drawLine(map(w.x0, w.y0), map(w.x1, w.y1));
    }

    p.setPen(Qt::black);
    for (size_t i = 0; i < room.obstacles.size(); ++i) {
        // A copy, so the preview leaves mRoom as the server gave it.
        sim::Obstacle o = room.obstacles[i];
        if (mDrag.kind == Drag::Obstacle && mDrag.moved && mDrag.index == int(i)) {
            o.x = mDrag.x; // where it would land
            o.y = mDrag.y;
        }
        p.setBrush(toColour(o.colour));
        if (o.shape == sim::Obstacle::Cylinder)
            p.drawEllipse(map(o.x, o.y), o.radius * scale, o.radius * scale);
        else
            p.drawRect(
                QRectF(map(o.x - o.halfX, o.y + o.halfY), map(o.x + o.halfX, o.y - o.halfY)));
    }

    for (size_t i = 0; i < mRobots.size(); ++i) {
        const Robot& r = mRobots[i];
        if (r.path.size() < 2)
            continue;
        QPainterPath path(map(r.path.front().x(), r.path.front().y()));
        for (const QPointF& pt : r.path)
            path.lineTo(map(pt.x(), pt.y()));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(toColour(sim::robotColour(int(i))).darker(150), 1.5));
        p.drawPath(path);
    }

    // Each robot: its collision circle in its own colour (dashed while its motors are
    // off), a line along its heading, closed by a bar while it is stalled, and its index.
    // The robot whose camera is shown has a white ring.
    QFont font = p.font();
    font.setBold(true);
    font.setPixelSize(std::max(8, int(sim::kRobotRadius * scale)));
    p.setFont(font);
    for (size_t i = 0; i < mRobots.size(); ++i) {
        const Robot& shown = mRobots[i];
        // Holds just the drawn values, as a copy of the whole Robot would duplicate its path too.
        struct
        {
            double x, y, yaw;
            bool motors, stalled;
        } r{shown.x, shown.y, shown.yaw, shown.motors, shown.stalled};
        if (mDrag.kind == Drag::Robot && mDrag.moved && mDrag.index == int(i)) {
            r.x = mDrag.x; // where it would land
            r.y = mDrag.y;
            r.yaw = mDrag.yaw;
        }
        const QPointF at = map(r.x, r.y);
        const double radius = sim::kRobotRadius * scale;
        const QColor colour = toColour(sim::robotColour(int(i)));
        p.setBrush(colour);
        p.setPen(QPen(Qt::black, 1.5, r.motors ? Qt::SolidLine : Qt::DashLine));
        p.drawEllipse(at, radius, radius);
        // With a single robot there is no choice to mark.
        if (int(i) == mSelected && mRobots.size() > 1) {
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(Qt::white, 2));
            p.drawEllipse(at, radius + 4, radius + 4);
        }
        const double c = std::cos(r.yaw), s = std::sin(r.yaw);
        // In metres from the centre: the line starts outside the middle, where the index stands,
        // and sticks out half a radius beyond the circle.
        const double from = sim::kRobotRadius * 0.6, to = sim::kRobotRadius * 1.5;
        p.setPen(QPen(Qt::black, 2));
        p.drawLine(map(r.x + from * c, r.y + from * s), map(r.x + to * c, r.y + to * s));
        if (r.stalled) {
            // The bar runs along (-s, c), at right angles to the heading (c, s). At yaw 0 it goes
            // from half above the line's tip to half below it.
            const double half = sim::kRobotRadius * 0.6;
            p.setPen(QPen(Qt::black, 4, Qt::SolidLine, Qt::FlatCap));
            p.drawLine(map(r.x + to * c - half * s, r.y + to * s + half * c),
                       map(r.x + to * c + half * s, r.y + to * s - half * c));
        }
        const QRectF label(at.x() - radius, at.y() - radius, 2 * radius, 2 * radius);
        // Picks a readable index colour by the brightness of the fill: pure red has a grey value
        // of 87 and gets white, yellow 215 and gets black.
        p.setPen(qGray(colour.rgb()) < 110 ? Qt::white : Qt::black);
        p.drawText(label, Qt::AlignCenter, QString::number(i));
    }
}

void SimView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(40, 40, 40));
    const int half = width() / 2;
    paintRoom(p);
    const QRectF camArea(half + kMargin, kMargin, width() - half - 2 * kMargin,
                         height() - 2 * kMargin - kStatusHeight);
    if (!mCamera.isNull()) {
        // Fits the picture in without distortion and centres it: 320 x 240 in an area of 476 x 416
        // becomes 476 x 357.
        const QSizeF s = QSizeF(mCamera.size()).scaled(camArea.size(), Qt::KeepAspectRatio);
        const QRectF target(camArea.center() - QPointF(s.width() / 2, s.height() / 2), s);
        p.drawImage(target, mCamera);
    }
    // Without robots mSelected has nothing to index, so the status line is left out.
    if (mRobots.empty())
        return;
    const Robot& r = mRobots[size_t(mSelected)];
    const QString robot =
        mRobots.size() > 1 ? tr("robot %1 of %2   ").arg(mSelected).arg(mRobots.size()) : QString();
    // paintRoom() leaves its bold font and last pen set in the painter.
    p.setFont(font());
    p.setPen(Qt::white);
    p.drawText(QRectF(kMargin, height() - kMargin - 18, width() - 2 * kMargin, 18),
               Qt::AlignLeft | Qt::AlignVCenter,
               tr("%1   %2x %3 m   y %4 m   yaw %5 deg   motors %6%7   clients %8%9")
                   .arg(QString::fromStdString(mServer.address()))
                   .arg(robot)
                   .arg(r.x, 0, 'f', 2)
                   .arg(r.y, 0, 'f', 2)
                   .arg(qRadiansToDegrees(r.yaw), 0, 'f', 1)
                   .arg(r.motors ? tr("on") : tr("off"))
                   .arg(r.stalled ? tr("   stalled") : QString())
                   .arg(mServer.clientCount())
                   .arg(mPaused ? tr("   paused") : QString()));
}

int runViewWindow(sim::Server& server, int& argc, char** argv)
{
    // Must exist before any widget is made, and outlives the view, which is destroyed first. It
    // keeps a reference to argc, hence the reference parameter.
    QApplication app(argc, argv);
    // QApplication takes the C library's locale from the environment; the program's
    // printed numbers stay in the C notation (as the console's do).
    std::setlocale(LC_NUMERIC, "C");
    SimView view(server);
    view.show();
    return app.exec();
}
