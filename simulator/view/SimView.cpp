#include "SimView.h"

#include "simulator/Server.h"
#include "simulator/World.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QtMath>

#include <cmath>

namespace {

constexpr int kRepaintMs = 100;
constexpr size_t kMaxPath = 20000;
constexpr int kMargin = 12;

QColor toColour(const sim::Rgb& c)
{
    return QColor(c.r, c.g, c.b);
}

} // namespace

SimView::SimView(sim::Server& server, QWidget* parent)
    : QWidget(parent), mServer(server), mTimer(new QTimer(this))
{
    setWindowTitle(tr("tovrin-sim"));
    mTimer->setInterval(kRepaintMs);
    connect(mTimer, &QTimer::timeout, this, &SimView::refresh);
}

QSize SimView::sizeHint() const
{
    return QSize(1000, 460);
}

void SimView::showEvent(QShowEvent*)
{
    refresh();
    mTimer->start(); // repaint only while someone can see it
}

void SimView::hideEvent(QHideEvent*)
{
    mTimer->stop();
}

void SimView::refresh()
{
    const sim::Pose pose = mServer.pose();
    mX = pose.x;
    mY = pose.y;
    mYaw = pose.yaw;
    mStalled = mServer.stalled();
    mMotors = mServer.motorsOn();
    if (mPath.empty() || std::hypot(mPath.back().x() - mX, mPath.back().y() - mY) > 0.01) {
        if (mPath.size() >= kMaxPath)
            mPath.erase(mPath.begin(), mPath.begin() + kMaxPath / 2);
        mPath.emplace_back(mX, mY);
    }
    int w = 0, h = 0;
    const std::vector<uint8_t> pixels = mServer.cameraImage(&w, &h);
    if (w > 0 && h > 0 && pixels.size() == size_t(w) * size_t(h) * 3)
        mCamera = QImage(pixels.data(), w, h, w * 3, QImage::Format_RGB888).copy();
    update();
}

void SimView::paintRoom(QPainter& p, const QRectF& area)
{
    const sim::Room& room = sim::room();
    const double scale =
        std::min(area.width() / (2 * room.halfWidth), area.height() / (2 * room.halfDepth));
    // World (x east, y north) to widget (y down), centred in the area.
    const QPointF centre = area.center();
    auto map = [&](double x, double y) {
        return QPointF(centre.x() + x * scale, centre.y() - y * scale);
    };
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

    p.setPen(Qt::black);
    for (const sim::Obstacle& o : room.obstacles) {
        p.setBrush(toColour(o.colour));
        if (o.shape == sim::Obstacle::Cylinder)
            p.drawEllipse(map(o.x, o.y), o.radius * scale, o.radius * scale);
        else
            p.drawRect(
                QRectF(map(o.x - o.halfX, o.y + o.halfY), map(o.x + o.halfX, o.y - o.halfY)));
    }

    if (mPath.size() > 1) {
        QPainterPath path(map(mPath.front().x(), mPath.front().y()));
        for (const QPointF& pt : mPath)
            path.lineTo(map(pt.x(), pt.y()));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(30, 30, 200), 1.5));
        p.drawPath(path);
    }

    // The robot: its collision circle and an arrow along its heading.
    p.setPen(QPen(Qt::black, 1.5));
    p.setBrush(mStalled ? QColor(220, 40, 40)
                        : (mMotors ? QColor(60, 200, 60) : QColor(160, 160, 160)));
    const QPointF at = map(mX, mY);
    p.drawEllipse(at, sim::kRobotRadius * scale, sim::kRobotRadius * scale);
    const double len = sim::kRobotRadius * 1.4;
    p.drawLine(at, map(mX + len * std::cos(mYaw), mY + len * std::sin(mYaw)));
}

void SimView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(40, 40, 40));
    const int half = width() / 2;
    paintRoom(p, QRectF(kMargin, kMargin, half - 2 * kMargin, height() - 2 * kMargin - 20));
    const QRectF camArea(half + kMargin, kMargin, width() - half - 2 * kMargin,
                         height() - 2 * kMargin - 20);
    if (!mCamera.isNull()) {
        const QSizeF s = QSizeF(mCamera.size()).scaled(camArea.size(), Qt::KeepAspectRatio);
        const QRectF target(camArea.center() - QPointF(s.width() / 2, s.height() / 2), s);
        p.drawImage(target, mCamera);
    }
    p.setPen(Qt::white);
    p.drawText(QRectF(kMargin, height() - kMargin - 18, width() - 2 * kMargin, 18),
               Qt::AlignLeft | Qt::AlignVCenter,
               tr("port %1   x %2 m   y %3 m   yaw %4 deg   motors %5%6   clients %7")
                   .arg(mServer.port())
                   .arg(mX, 0, 'f', 2)
                   .arg(mY, 0, 'f', 2)
                   .arg(qRadiansToDegrees(mYaw), 0, 'f', 1)
                   .arg(mMotors ? tr("on") : tr("off"))
                   .arg(mStalled ? tr("   stalled") : QString())
                   .arg(mServer.clientCount()));
}

int runViewWindow(sim::Server& server, int& argc, char** argv)
{
    QApplication app(argc, argv);
    SimView view(server);
    view.show();
    return app.exec();
}
