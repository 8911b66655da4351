// The --view window: the room from above with every robot's pose and path, and the
// camera picture of one robot (robot 0 at first; a click on a robot chooses it) beside it.
// The operator's hand: the left button drags a robot or an obstacle elsewhere (with Shift,
// or with the wheel, it turns a robot), R resets the world, P or Space pauses and resumes.
#ifndef TOVRIN_SIMULATOR_SIMVIEW_H
#define TOVRIN_SIMULATOR_SIMVIEW_H

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QWidget>

#include "simulator/World.h"

#include <cstdint>
#include <vector>

class QTimer;

namespace sim {
class Server;
}

class SimView : public QWidget
{
    Q_OBJECT

public:
    explicit SimView(sim::Server& server, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void refresh();

private:
    struct Robot
    {
        double x = 0, y = 0, yaw = 0;
        bool stalled = false;
        bool motors = false;
        std::vector<QPointF> path;
    };
    // A body the left button holds.
    struct Drag
    {
        enum Kind
        {
            None,
            Robot,
            Obstacle
        } kind = None;
        int index = 0;
        bool turn = false;            // Shift at the press: the robot turns towards the pointer
        QPointF grab;                 // from the body's centre to where it was taken, m
        QPointF pressedAt;            // widget pixels
        bool moved = false;           // beyond a click's tolerance
        double x = 0, y = 0, yaw = 0; // where it would be dropped
    };
    QRectF roomArea() const;
    QPointF toWidget(double x, double y) const;
    QPointF toWorld(const QPointF& at) const;
    double scale() const;
    int robotAt(const QPointF& at) const;
    int obstacleAt(const QPointF& at) const;
    void dragTo(const QPointF& at);
    void paintRoom(QPainter& p);
    void updateTitle();
    sim::Server& mServer;
    QTimer* mTimer;
    QImage mCamera;
    sim::Room mRoom;
    uint64_t mLayout = ~uint64_t(0);
    bool mPaused = false;
    std::vector<Robot> mRobots;
    Drag mDrag;
    int mSelected = 0; // whose camera picture is shown
};

// Runs the window until it is closed or quit() is called on the application.
int runViewWindow(sim::Server& server, int& argc, char** argv);

#endif
