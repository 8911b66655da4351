// The --view window: the room from above with every robot's pose and path, and the
// camera picture of one robot (robot 0 at first; a click on a robot chooses it) beside it.
#ifndef TOVRIN_SIMULATOR_SIMVIEW_H
#define TOVRIN_SIMULATOR_SIMVIEW_H

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QWidget>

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
    QRectF roomArea() const;
    QPointF toWidget(double x, double y) const;
    double scale() const;
    void paintRoom(QPainter& p);
    sim::Server& mServer;
    QTimer* mTimer;
    QImage mCamera;
    std::vector<Robot> mRobots;
    int mSelected = 0; // whose camera picture is shown
};

// Runs the window until it is closed or quit() is called on the application.
int runViewWindow(sim::Server& server, int& argc, char** argv);

#endif
