#include "Tovrin.h"

#include "args.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <libplayerc++/playerc++.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>

namespace {

constexpr double kPi = 3.141592653589793;

// Runs an action when the watched console window is closed or stops being the active
// window. The operator can then no longer release the key or button that holds a move,
// so the robot is stopped instead of driving on unattended. It is a separate object so
// that the window keeps exactly its own slots, members and overrides.
class OperatorLeaveWatcher : public QObject
{
public:
    OperatorLeaveWatcher(QObject* parent, std::function<void()> action)
        : QObject(parent), mAction(std::move(action))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // qobject_cast fails while the window is being destroyed (its QWidget part is
        // all that is left), so nothing runs on a half-destroyed window.
        if ((event->type() == QEvent::Close || event->type() == QEvent::WindowDeactivate) &&
            qobject_cast<Tovrin*>(watched))
            mAction();
        return false;
    }

private:
    std::function<void()> mAction;
};

#ifdef TOVRIN_PLAYERCXX_BATCH
// Sends what the client's batch holds. A failure is the failed send of the commands it
// held, which were velocity commands, and reads as theirs did when each had its own write.
void sendHeld(PlayerCc::PlayerClient& robot)
{
    try {
        robot.EndBatch();
    } catch (const PlayerCc::PlayerError& error) {
        throw PlayerCc::PlayerError("Position2dProxy::SetSpeed()", error.GetErrorStr(),
                                    error.GetErrorCode());
    }
}

// The stop of an auto-repeat release, held in a batch of the client's for the press of
// the same key that Qt delivers right behind it: the drive that press sends ends the
// batch (drive()), and the two go out in one write, so that a lost or delayed segment
// cannot leave the robot at the stop between them. Should no drive follow, the stop goes
// out at the end of the current pass of the event loop, alone; never later.
//
// Why a zero timer is that end: Qt hands a repeat's release and press to the window in
// one delivery of the window system's events (X11: the press is already queued when Qt
// marks the release as a repeat; Wayland: Qt makes both at once), or of posted events,
// and no timer runs inside a delivery; the timer runs as soon as the loop is back, before
// it waits for anything. A separate object, so that the window keeps exactly its own
// members; a child of the window, so that the window's end sends a stop still held.
class HeldStop : public QObject
{
public:
    HeldStop(QObject* console, PlayerCc::PlayerClient* robot,
             std::function<void(const PlayerCc::PlayerError&)> failed)
        : QObject(console), mRobot(robot), mFailed(std::move(failed))
    {
        mRobot->BeginBatch();
        QTimer::singleShot(0, this, [this] {
            try {
                send();
            } catch (const PlayerCc::PlayerError& error) {
                mFailed(error);
            }
            deleteLater();
        });
    }
    ~HeldStop() override
    {
        // The window is going: the stop still goes; the error has only its report.
        try {
            send();
        } catch (const PlayerCc::PlayerError& error) {
            std::cerr << error << std::endl;
        }
    }

private:
    void send()
    {
        if (mRobot->InBatch())
            sendHeld(*mRobot);
    }

    PlayerCc::PlayerClient* mRobot; // the console never deletes a client
    std::function<void(const PlayerCc::PlayerError&)> mFailed;
};
#endif

// The action and its keys, for the tool tip and for a screen reader alike.
void describe(QWidget* widget, const QString& text)
{
    widget->setToolTip(text);
    widget->setAccessibleName(text);
}

// A compiled-in picture, all of which are PNG, read as PNG outright: a reader left to find
// the format (as QIcon's own is) first loads every image format plugin of Qt to ask it.
QIcon pngIcon(const QString& path)
{
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return QIcon(QPixmap::fromImage(reader.read()));
}

QToolButton* createPadButton(QWidget* parent, const char* picture, const QString& text)
{
    auto* button = new QToolButton(parent);
    button->setIcon(pngIcon(QString::fromLatin1(picture)));
    button->setIconSize(QSize(48, 48));
    describe(button, text);
    return button;
}

// The Player error report; the caller then disables what the failure costs.
void reportPlayerError(const PlayerCc::PlayerError& error)
{
    std::cerr << error << std::endl;
}

// A number of the command line as the user gave it, when the number was read from that
// text, with the value strtol read from it (before it was cut to an int); else the number.
struct Given
{
    long value;
    std::string text;
};

Given given(const std::string& text, int number)
{
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (!text.empty() && static_cast<int>(value) == number)
        return {value, text};
    return {number, std::to_string(number)};
}

// The port and the device index are refused before anything goes on the wire, in the
// terms of the text given: an int made of "-1" would be shown as 4294967295 by the client
// layer, and an index beyond 16 bits reach the server cut to them.
void checkServerAddress()
{
    const Given port = given(gPortText, gPort);
    if (port.value < 1 || port.value > 65535)
        throw PlayerCc::PlayerError("PlayerClient::Connect()", "invalid port " + port.text +
                                                                   " for [" + gHostname +
                                                                   "]: must be 1 to 65535");
    const Given index = given(gIndexText, gIndex);
    if (index.value < 0 || index.value > 65535)
        throw PlayerCc::PlayerError("PlayerClient::Connect()",
                                    "invalid device index " + index.text + ": must be 0 to 65535");
}

} // namespace

// The pad, row by row, which is also the order in which its buttons are created, laid
// out, switched and coupled: each button's member, picture, tool tip, place in the grid,
// drive command (slot and move code; none for the camera button, which the camera stage
// couples) and its two keys, one in each block: 7 8 9 / 4 5 6 / 1 2 3 and
// U I O / J K L / M , . (Qt gives keypad digits and letters of either case the same codes).
struct Pad
{
    struct Button
    {
        QToolButton* Tovrin::*member;
        const char* picture;
        const char* text; // through Tovrin's tr
        int row;
        int column;
        const char* slot;
        Tovrin::MoveCode move;
        Qt::Key digitKey;
        Qt::Key letterKey;

        bool drives() const { return slot != nullptr; }
        bool hasKey(int key) const { return key == digitKey || key == letterKey; }
    };
    static const Button buttons[9];

    // The button whose key this is, or none.
    static const Button* forKey(int key)
    {
        const Button* b = std::find_if(std::begin(buttons), std::end(buttons),
                                       [key](const Button& b) { return b.hasKey(key); });
        return b == std::end(buttons) ? nullptr : b;
    }
};

const Pad::Button Pad::buttons[9] = {
    {&Tovrin::forwardLeftButton, ":/images/buttons/fwdleft.png",
     QT_TRANSLATE_NOOP("Tovrin", "Forward-left (U or 7)"), 0, 0, SLOT(moveForwardLeft()),
     Tovrin::MoveForwardLeft, Qt::Key_7, Qt::Key_U},
    {&Tovrin::forwardButton, ":/images/buttons/forward.png",
     QT_TRANSLATE_NOOP("Tovrin", "Forward (I or 8)"), 0, 1, SLOT(moveForward()),
     Tovrin::MoveForward, Qt::Key_8, Qt::Key_I},
    {&Tovrin::forwardRightButton, ":/images/buttons/fwdright.png",
     QT_TRANSLATE_NOOP("Tovrin", "Forward-right (O or 9)"), 0, 2, SLOT(moveForwardRight()),
     Tovrin::MoveForwardRight, Qt::Key_9, Qt::Key_O},
    {&Tovrin::rotateCCWButton, ":/images/buttons/ccw.png",
     QT_TRANSLATE_NOOP("Tovrin", "Turn left (J or 4)"), 1, 0, SLOT(rotateCCW()),
     Tovrin::MoveRotateCCW, Qt::Key_4, Qt::Key_J},
    {&Tovrin::cameraButton, ":/images/buttons/camera-photo.png",
     QT_TRANSLATE_NOOP("Tovrin", "Snapshot (K or 5)"), 1, 1, nullptr, Tovrin::MoveStopped,
     Qt::Key_5, Qt::Key_K},
    {&Tovrin::rotateCWButton, ":/images/buttons/cw.png",
     QT_TRANSLATE_NOOP("Tovrin", "Turn right (L or 6)"), 1, 2, SLOT(rotateCW()),
     Tovrin::MoveRotateCW, Qt::Key_6, Qt::Key_L},
    {&Tovrin::backwardLeftButton, ":/images/buttons/backleft.png",
     QT_TRANSLATE_NOOP("Tovrin", "Backward-left (M or 1)"), 2, 0, SLOT(moveBackwardLeft()),
     Tovrin::MoveBackwardLeft, Qt::Key_1, Qt::Key_M},
    {&Tovrin::backwardButton, ":/images/buttons/backward.png",
     QT_TRANSLATE_NOOP("Tovrin", "Backward (, or 2)"), 2, 1, SLOT(moveBackward()),
     Tovrin::MoveBackward, Qt::Key_2, Qt::Key_Comma},
    {&Tovrin::backwardRightButton, ":/images/buttons/backright.png",
     QT_TRANSLATE_NOOP("Tovrin", "Backward-right (. or 3)"), 2, 2, SLOT(moveBackwardRight()),
     Tovrin::MoveBackwardRight, Qt::Key_3, Qt::Key_Period},
};

Tovrin::Tovrin(QWidget* parent) : QWidget(parent)
{
    createActions();
    installEventFilter(new OperatorLeaveWatcher(this, [this] {
        if (positionProxy && currentMove != MoveStopped)
            stopMoving();
    }));
}

void Tovrin::createActions()
{
    connected = false;

    connectButton = new QPushButton(tr("&Connect"));
    connectButton->setDefault(true);
    connectButton->setEnabled(true);
    connect(connectButton, SIGNAL(pressed()), this, SLOT(connectToRobot()));

    linearSpeedLabel = new QLabel(tr("L\ni\nn\ne\na\nr\n\nS\np\ne\ne\nd"));
    linearSpeedLabel->setAlignment(Qt::AlignCenter);
    angularSpeedLabel = new QLabel(tr("Angular Speed"));
    angularSpeedLabel->setAlignment(Qt::AlignCenter);

    for (const Pad::Button& b : Pad::buttons)
        this->*b.member = createPadButton(this, b.picture, tr(b.text));

    enableButtons(false);

    // No values are set: setting the range brings the new sliders' 0 into range, so
    // they stand at 5 and 0 until the connection sets them.
    linearSpeedSlider = new QSlider(Qt::Vertical);
    linearSpeedSlider->setRange(5, 50);
    angularSpeedSlider = new QSlider(Qt::Horizontal);
    angularSpeedSlider->setRange(0, 270);
    describe(linearSpeedSlider, tr("Linear speed (plus and minus)"));
    describe(angularSpeedSlider, tr("Turn rate (Control+plus and Control+minus)"));

    topLayout = new QHBoxLayout;
    topLayout->addWidget(connectButton);

    padLayout = new QGridLayout;
    padLayout->setSpacing(0);
    for (const Pad::Button& b : Pad::buttons)
        padLayout->addWidget(this->*b.member, b.row, b.column, 1, 1);
    padLayout->addWidget(linearSpeedSlider, 0, 3, 3, 1);
    padLayout->addWidget(angularSpeedSlider, 3, 0, 1, 3);
    padLayout->addWidget(linearSpeedLabel, 0, 4, 3, 1);
    padLayout->addWidget(angularSpeedLabel, 4, 0, 1, 3);

    mainLayout = new QVBoxLayout;
    mainLayout->addLayout(topLayout, 0);
    mainLayout->addLayout(padLayout, 0);
    mainLayout->setStretchFactor(padLayout, 2);

    setLayout(mainLayout);
    setWindowTitle(tr("Tovrin Console (Player/Stage)"));
    setFixedHeight(sizeHint().height());
    setWindowIcon(pngIcon(QStringLiteral(":player_icon")));
}

void Tovrin::enableButtons(bool enable)
{
    for (const Pad::Button& b : Pad::buttons)
        (this->*b.member)->setEnabled(enable);
}

// Robot link

void Tovrin::connectToRobot()
{
    if (connected)
        return;

    try {
        checkServerAddress();
        robot = new PlayerCc::PlayerClient(gHostname, gPort, PLAYERC_TRANSPORT_TCP);
        std::cout << "\nDone Creating robot as PlayerClient\n";
        positionProxy = new PlayerCc::Position2dProxy(robot, gIndex);
        positionProxy->SetMotorEnable(true);

        linearSpeed = 0.1;
        setAngularSpeedInDegrees(90);

        // Each slider gets its starting value before it is coupled, so setting it does
        // not run the setter.
        linearSpeedSlider->setValue(normalizeSliderSpeed(linearSpeed));
        connect(linearSpeedSlider, SIGNAL(valueChanged(int)), this, SLOT(setLinearSpeed(int)));
        angularSpeedSlider->setValue(std::abs(angularSpeedDegrees));
        connect(angularSpeedSlider, SIGNAL(valueChanged(int)), this,
                SLOT(setAngularSpeedInDegrees(int)));

        for (const Pad::Button& b : Pad::buttons) {
            if (!b.drives())
                continue;
            connect(this->*b.member, SIGNAL(pressed()), this, b.slot);
            connect(this->*b.member, SIGNAL(released()), this, SLOT(stopMoving()));
        }

        enableButtons(true);
        connected = true;
        connectButton->setEnabled(false);
    } catch (const PlayerCc::PlayerError& error) {
        reportPlayerError(error);
        enableButtons(false);
        return;
    }

    // Without a camera the console still drives; only the camera button is lost.
    try {
        robot->ReadIfWaiting();
        cameraProxy = new PlayerCc::CameraProxy(robot, gIndex);
        connect(cameraButton, SIGNAL(clicked()), this, SLOT(takePictureShot()));
    } catch (const PlayerCc::PlayerError& error) {
        reportPlayerError(error);
        cameraButton->setEnabled(false);
    }
}

void Tovrin::takePictureShot()
{
    if (!cameraProxy)
        return;

    try {
        robot->Read();
        cameraProxy->SaveFrame("camera", 4);
        std::cout << *cameraProxy << std::endl;
    } catch (const PlayerCc::PlayerError& error) {
        reportPlayerError(error);
        enableButtons(false);
    }
}

// Motion state and drive commands. Each command forces the signs of the stored speeds
// to its direction (a zero is left alone), sends one velocity command, and only when
// that went out records its code and prints its line.

namespace {

// How a command treats a stored speed: forced positive or negative before sending, or
// not used (0 is sent and the stored value and its sign are left alone).
enum class Sign
{
    Unused,
    Positive,
    Negative,
};

void force(Sign sign, double* speed)
{
    if ((sign == Sign::Positive && *speed < 0) || (sign == Sign::Negative && *speed > 0))
        *speed = -*speed;
}

bool wrongSign(Sign sign, int degrees)
{
    return (sign == Sign::Positive && degrees < 0) || (sign == Sign::Negative && degrees > 0);
}

} // namespace

// The one body of the eight drive commands and the stop: signs, send, then record and
// print, or the Player error report.
void drive(Tovrin& console, Tovrin::MoveCode move)
{
    struct Command
    {
        Tovrin::MoveCode move;
        Sign linear;
        Sign turn;
        const char* line; // printf format of the used speeds, linear first; none for a stop
    };
    // Backing up swaps the turn signs: backward-left turns clockwise, so that the robot
    // goes back towards its left side.
    static const Command kCommands[] = {
        {Tovrin::MoveStopped, Sign::Unused, Sign::Unused, nullptr},
        {Tovrin::MoveForward, Sign::Positive, Sign::Unused, "\nMoving Forward at %f m/sec\n"},
        {Tovrin::MoveForwardLeft, Sign::Positive, Sign::Positive,
         "\nMoving Forward-Left at %f m/sec and %i deg/sec\n"},
        {Tovrin::MoveForwardRight, Sign::Positive, Sign::Negative,
         "\nMoving Forward-Right at %f m/sec and %i deg/sec\n"},
        {Tovrin::MoveBackward, Sign::Negative, Sign::Unused, "\nMoving Backward at %f m/sec\n"},
        {Tovrin::MoveBackwardLeft, Sign::Negative, Sign::Negative,
         "\nMoving Backward-Left at %f m/sec and %i deg/sec\n"},
        {Tovrin::MoveBackwardRight, Sign::Negative, Sign::Positive,
         "\nMoving Backward-Right at %f m/sec and %i deg/sec\n"},
        {Tovrin::MoveRotateCCW, Sign::Unused, Sign::Positive, "\nTurning Left at %i deg/sec\n"},
        {Tovrin::MoveRotateCW, Sign::Unused, Sign::Negative, "\nTurning Right at %i deg/sec\n"},
    };
    const Command* c = std::find_if(std::begin(kCommands), std::end(kCommands),
                                    [move](const Command& k) { return k.move == move; });
    if (c == std::end(kCommands) || !console.positionProxy)
        return;

    force(c->linear, &console.linearSpeed);
    if (wrongSign(c->turn, console.angularSpeedDegrees))
        console.reverseTurnRate();
    const bool linear = c->linear != Sign::Unused;
    const bool turn = c->turn != Sign::Unused;
    try {
        console.positionProxy->SetSpeed(linear ? console.linearSpeed : 0, 0,
                                        turn ? console.angularSpeed : 0);
#ifdef TOVRIN_PLAYERCXX_BATCH
        // A drive after an auto-repeat release's stop (HeldStop) goes out with it in one
        // write; a stop joins it.
        if (move != Tovrin::MoveStopped && console.robot->InBatch())
            sendHeld(*console.robot);
#endif
        console.currentMove = move;
        if (linear && turn)
            printf(c->line, console.linearSpeed, console.angularSpeedDegrees);
        else if (linear)
            printf(c->line, console.linearSpeed);
        else if (turn)
            printf(c->line, console.angularSpeedDegrees);
    } catch (const PlayerCc::PlayerError& error) {
        reportPlayerError(error);
        console.enableButtons(false);
    }
}

void Tovrin::moveForward()
{
    drive(*this, MoveForward);
}

void Tovrin::moveForwardLeft()
{
    drive(*this, MoveForwardLeft);
}

void Tovrin::moveForwardRight()
{
    drive(*this, MoveForwardRight);
}

void Tovrin::moveBackward()
{
    drive(*this, MoveBackward);
}

void Tovrin::moveBackwardLeft()
{
    drive(*this, MoveBackwardLeft);
}

void Tovrin::moveBackwardRight()
{
    drive(*this, MoveBackwardRight);
}

void Tovrin::rotateCCW()
{
    drive(*this, MoveRotateCCW);
}

void Tovrin::rotateCW()
{
    drive(*this, MoveRotateCW);
}

// The stored speeds and their signs stay, so the next command moves at the same speeds.
void Tovrin::stopMoving()
{
    drive(*this, MoveStopped);
}

void Tovrin::setLinearSpeed(int nSpeed)
{
    linearSpeed = nSpeed / 100.0;
}

void Tovrin::setAngularSpeedInDegrees(int dDegrees)
{
    angularSpeedDegrees = dDegrees;
    angularSpeed = (dDegrees * kPi) / 180;
}

void Tovrin::reverseTurnRate()
{
    setAngularSpeedInDegrees(-angularSpeedDegrees);
}

void Tovrin::reverseSpeed()
{
    linearSpeed = -linearSpeed;
}

int Tovrin::normalizeSliderSpeed(double speed)
{
    const int value = std::abs(static_cast<int>(speed * 100));
    printf("\nNormalized Speed is %i", value);
    return value;
}

// The current move again, at the stored speeds; a stop when stopped or when the code
// names no move.
void Tovrin::refreshCurrentMove()
{
    const bool known =
        std::any_of(std::begin(Pad::buttons), std::end(Pad::buttons),
                    [this](const Pad::Button& b) { return b.drives() && b.move == currentMove; });
    drive(*this, known ? currentMove : MoveStopped);
}

// Keyboard control and speed stepping. The limits are tested before a step, so each
// end of a slider can be passed by one step. A linear step re-sends the move before it
// moves the slider; an angular step moves the slider first.

void Tovrin::increaseLinearSpeed()
{
    if (std::fabs(linearSpeed) > 0.5)
        return;
    linearSpeed = linearSpeed * 1.1;
    refreshCurrentMove();
    linearSpeedSlider->setValue(normalizeSliderSpeed(linearSpeed));
}

void Tovrin::decreaseLinearSpeed()
{
    if (std::fabs(linearSpeed) < 0.05)
        return;
    linearSpeed = linearSpeed * 0.9;
    refreshCurrentMove();
    linearSpeedSlider->setValue(normalizeSliderSpeed(linearSpeed));
}

void Tovrin::increaseAngularSpeed()
{
    const int degrees = std::abs(angularSpeedDegrees);
    if (degrees > 270) {
        setAngularSpeedInDegrees(degrees);
        return;
    }
    setAngularSpeedInDegrees(degrees + 30);
    angularSpeedSlider->setValue(angularSpeedDegrees);
    refreshCurrentMove();
}

void Tovrin::decreaseAngularSpeed()
{
    const int degrees = std::abs(angularSpeedDegrees);
    setAngularSpeedInDegrees(degrees >= 30 ? degrees - 30 : 0);
    angularSpeedSlider->setValue(angularSpeedDegrees);
    refreshCurrentMove();
}

// The two key blocks mirror the pad (its table holds the keys); the handlers act on
// auto-repeated events like on any other. The stop of an auto-repeat release is held for
// the press behind it, and both go out in one write (HeldStop).
void Tovrin::keyPressEvent(QKeyEvent* event)
{
    if (const Pad::Button* b = Pad::forKey(event->key())) {
        if (b->drives())
            drive(*this, b->move);
        else
            takePictureShot();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Plus:
        if (event->modifiers() & Qt::ControlModifier)
            increaseAngularSpeed();
        else
            increaseLinearSpeed();
        break;
    case Qt::Key_Minus:
        if (event->modifiers() & Qt::ControlModifier)
            decreaseAngularSpeed();
        else
            decreaseLinearSpeed();
        break;
    case Qt::Key_Control:
        // Held for a turn-rate step; it must not stop a move in progress.
        break;
    default:
        stopMoving();
        QWidget::keyPressEvent(event);
        break;
    }
}

void Tovrin::keyReleaseEvent(QKeyEvent* event)
{
    const Pad::Button* b = Pad::forKey(event->key());
    if (b && b->drives()) {
#ifdef TOVRIN_PLAYERCXX_BATCH
        if (event->isAutoRepeat() && positionProxy)
            new HeldStop(this, robot, [this](const PlayerCc::PlayerError& error) {
                reportPlayerError(error);
                enableButtons(false);
            });
#endif
        stopMoving();
    } else
        QWidget::keyReleaseEvent(event);
}
