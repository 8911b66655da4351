// The console window: Connect button, the three-by-three drive pad, the two speed
// sliders, and the robot link and motion state behind them.
//
// Contracts, which tests and other code rely on (docs/architecture.md): the members in
// their declaration order; the slots by signature, in this order, with the parameter names
// nSpeed and dDegrees; reverseSpeed(), which nothing calls; and the link members, which
// keep what a failed Connect created (nothing deletes a client or a proxy). Helpers that
// need the window's insides are friends outside it, not new members.
#ifndef TOVRIN_TOVRIN_H
#define TOVRIN_TOVRIN_H

#include <QWidget>

class QLabel;
class QPushButton;
class QToolButton;
class QSlider;
class QHBoxLayout;
class QGridLayout;
class QVBoxLayout;
class QKeyEvent;

namespace PlayerCc {
class PlayerClient;
class Position2dProxy;
class CameraProxy;
} // namespace PlayerCc

class Tovrin : public QWidget
{
    Q_OBJECT

public:
    Tovrin(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private slots:
    void connectToRobot();
    void moveForward();
    void moveForwardLeft();
    void moveForwardRight();
    void moveBackward();
    void moveBackwardLeft();
    void moveBackwardRight();
    void rotateCCW();
    void rotateCW();
    void stopMoving();
    void setLinearSpeed(int nSpeed);
    void setAngularSpeedInDegrees(int dDegrees);
    void takePictureShot();

private:
    // Code of the last drive command sent without error; 5 and 7 are unused.
    enum MoveCode : quint8
    {
        MoveStopped = 0,
        MoveBackwardLeft = 1,
        MoveBackward = 2,
        MoveBackwardRight = 3,
        MoveRotateCCW = 4,
        MoveRotateCW = 6,
        MoveForwardLeft = 8,
        MoveForward = 9,
        MoveForwardRight = 10
    };

    void createActions();
    void enableButtons(bool enable);

    int normalizeSliderSpeed(double speed);
    void reverseSpeed();
    void reverseTurnRate();
    void refreshCurrentMove();

    void increaseLinearSpeed();
    void decreaseLinearSpeed();
    void increaseAngularSpeed();
    void decreaseAngularSpeed();

    QLabel* linearSpeedLabel = nullptr;
    QLabel* angularSpeedLabel = nullptr;
    QPushButton* connectButton = nullptr;
    QToolButton* forwardLeftButton = nullptr;
    QToolButton* forwardRightButton = nullptr;
    QToolButton* forwardButton = nullptr;
    QToolButton* rotateCCWButton = nullptr;
    QToolButton* rotateCWButton = nullptr;
    QToolButton* backwardLeftButton = nullptr;
    QToolButton* backwardRightButton = nullptr;
    QToolButton* backwardButton = nullptr;
    QToolButton* cameraButton = nullptr;
    QSlider* linearSpeedSlider = nullptr;
    QSlider* angularSpeedSlider = nullptr;
    QHBoxLayout* topLayout = nullptr;
    QGridLayout* padLayout = nullptr;
    QVBoxLayout* mainLayout = nullptr;
    PlayerCc::PlayerClient* robot = nullptr;
    PlayerCc::Position2dProxy* positionProxy = nullptr;
    bool connected = false;
    int angularSpeedDegrees = 0;
    double linearSpeed = 0;
    double angularSpeed = 0;
    PlayerCc::CameraProxy* cameraProxy = nullptr;
    MoveCode currentMove = MoveStopped;

    // The shared body of the drive commands and the table of the pad (Tovrin.cpp).
    friend void drive(Tovrin& console, MoveCode move);
    friend struct Pad;

    friend class TestConsole;
    friend class TestFaults;
};

#endif
