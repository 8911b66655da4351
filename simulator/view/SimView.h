// The --view window: the room from above with the robot's pose and path, and the
// current camera picture beside it.
#ifndef TOVRIN_SIMULATOR_SIMVIEW_H
#define TOVRIN_SIMULATOR_SIMVIEW_H

#include <QImage>
#include <QPointF>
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

private slots:
    void refresh();

private:
    void paintRoom(QPainter& p, const QRectF& area);
    sim::Server& mServer;
    QTimer* mTimer;
    QImage mCamera;
    std::vector<QPointF> mPath;
    double mX = 0, mY = 0, mYaw = 0;
    bool mStalled = false;
    bool mMotors = false;
};

// Runs the window until it is closed or quit() is called on the application.
int runViewWindow(sim::Server& server, int& argc, char** argv);

#endif
