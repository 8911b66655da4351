// The console window against the simulator over loopback TCP: what the robot receives,
// and the exact bytes the console writes to standard output and standard error.
#include "ConsoleHarness.h"
#include "Loopback.h"
#include "OutputCapture.h"

#include "NumericLocale.h"
#include "StopSignals.h"
#include "Tovrin.h"
#include "args.h"

#include <libplayerc++/playerc++.h>
#include <protocol/messages.h>
#include <simulator/Server.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

using protocol::kAccessOpen;
using protocol::kCameraInterface;
using protocol::kCommand;
using protocol::kPlayerInterface;
using protocol::kPlayerReqData;
using protocol::kPlayerReqDev;
using protocol::kPosition2dCmdVel;
using protocol::kPosition2dInterface;
using protocol::kPosition2dReqMotorPower;
using protocol::kRequest;

namespace {

#ifdef TOVRIN_SYSTEM_PLAYER
// Where the real libplayerc++ behaves otherwise than the project's layer, so that the
// test cannot pin the layer's behaviour.
const char kMotorNackIgnored[] =
    "the real libplayerc++ ignores a refused motor power request: the console connects";
// Skip reason for the two tests that close the connection from the server side and expect the next
// command to fail. With a library that lets that first command through, their expected error
// reports would not come.
const char kFirstSendAfterCloseSucceeds[] =
    "the real libplayerc++ does not look for a close before sending: the first command "
    "after the server closed goes out without an error";
#endif

// radians() is compared with the console's values by == and as 17-digit text, so this constant has
// to equal the console's to the last bit. A shorter value would fail the rows although the robot
// turns as it should.
constexpr double kPi = 3.141592653589793;
// The whole standard output of a successful connection. The second part comes from setting the
// linear slider for 0.1 m/s, which is 10 hundredths, and it has no newline at its end, so a
// comparison with one added fails.
const char kConnected[] = "\nDone Creating robot as PlayerClient\n\nNormalized Speed is 10";

// The turn rate the console sends for a rate in degrees, computed as it must be.
double radians(int degrees)
{
    // The product is formed before the division because the order decides the rounding, and the
    // results are compared bit for bit. For 90 degrees this is 282.743.../180 = 1.5707963...
    return (degrees * kPi) / 180;
}

// The fields of a velocity command as the server recorded it: forward speed in m/s, sideways
// speed, turn rate in rad/s and the state value. The expected lists of these tests hold py 0 and
// state 1 for drives and stops alike, so a stop differs from a drive only in its speeds.
struct Velocity
{
    double px;
    double py;
    double pa;
    uint32_t state;
};

bool isVelocity(const sim::Received& r)
{
    // The event is checked first because the server's records also hold connects and disconnects,
    // which are no messages. The type, interface and subtype together then single out velocity
    // commands from requests such as motor power.
    return r.event == sim::Event::Message && r.type == kCommand &&
           r.interf == kPosition2dInterface && r.subtype == kPosition2dCmdVel;
}

bool isRequest(const sim::Received& r, uint32_t interf, uint32_t subtype)
{
    // For a device open, interf is the player interface itself; the device asked for stands in
    // devInterf and devIndex. A caller who wants the open of one device has to compare those
    // fields as well.
    return r.event == sim::Event::Message && r.type == kRequest && r.interf == interf &&
           r.subtype == subtype;
}

QString velocityText(const Velocity& v)
{
    // Seventeen significant digits give a double back exactly, so two equal texts mean equal
    // values. A negative zero is written as "-0" and so differs from "0", which a plain == would
    // let pass: a stop sent as -0 would fail the comparison.
    return QString::asprintf("(%.17g, %.17g, %.17g, state %u)", v.px, v.py, v.pa, v.state);
}

// The eight drive commands from the connection's speeds (0.1 m/s, 90 deg/s; a forward-left
// move leaves them so): the pad button, the code, the velocity sent and the line printed.
struct DriveAtStart
{
    const char* name;
    // Has to be spelled as in the name list of padButton(), which gives nullptr for a name it does
    // not know.
    const char* button;
    // The value of currentMove while the move lasts. 0 stands for stopped, and 5 and 7 belong to
    // no move.
    int code;
    double forward;
    // Signed, with positive turning left (counterclockwise). The sign also appears in the printed
    // line, as in "-90 deg/sec".
    int degrees;
    const char* line;
};
// The turn signs of the backward moves are the reverse of the forward ones: backward-left turns at
// -90 and backward-right at +90, because a robot that backs up while turning clockwise swings its
// path to its left. The pad test, the refresh test, the key map and the IPv6 test take their
// expectations from here, so a changed row changes all four.
const DriveAtStart kDrives[] = {
    {"forward-left", "forwardLeft", 8, 0.1, 90,
     "\nMoving Forward-Left at 0.100000 m/sec and 90 deg/sec\n"},
    {"forward", "forward", 9, 0.1, 0, "\nMoving Forward at 0.100000 m/sec\n"},
    {"forward-right", "forwardRight", 10, 0.1, -90,
     "\nMoving Forward-Right at 0.100000 m/sec and -90 deg/sec\n"},
    {"rotate ccw", "rotateCCW", 4, 0.0, 90, "\nTurning Left at 90 deg/sec\n"},
    {"rotate cw", "rotateCW", 6, 0.0, -90, "\nTurning Right at -90 deg/sec\n"},
    {"backward-left", "backwardLeft", 1, -0.1, -90,
     "\nMoving Backward-Left at -0.100000 m/sec and -90 deg/sec\n"},
    {"backward", "backward", 2, -0.1, 0, "\nMoving Backward at -0.100000 m/sec\n"},
    {"backward-right", "backwardRight", 3, -0.1, 90,
     "\nMoving Backward-Right at -0.100000 m/sec and 90 deg/sec\n"},
};

// The drive command with that code, or nullptr.
const DriveAtStart* driveWithCode(int code)
{
    // A plain search, since the codes have gaps (5 and 7) and the rows are in pad order, so a code
    // is no index into the table.
    for (const DriveAtStart& d : kDrives)
        if (d.code == code)
            return &d;
    // The refresh table uses this result to find the unused codes. The callers that read a line
    // straight from the result pass a fixed code that has a row, and a code without one would
    // crash them.
    return nullptr;
}

} // namespace

// One row of each larger table: the whole row is the table's one column.

// A drive command from the stored speeds, and what it sends, prints and stores.
struct DriveSignsRow
{
    // The slot's name without parentheses, as QMetaObject::invokeMethod takes it.
    const char* slot;
    // Written straight into the window's field, past the slider, so that a row can start from a
    // negative speed, which no slider value gives.
    double startLinear;
    int startDegrees;
    double sentForward;
    int sentDegrees;
    const char* line;
    // What the command leaves in the window. Forward moves store a positive speed and backward
    // moves a negative one, while a rotation leaves the linear speed as it was: rotateCCW from
    // -0.25 m/s and -45 deg/s stores -0.25 and +45.
    double storedLinear;
    int storedDegrees;
    int code;
};
// Makes the struct known to QVariant-style storage, which QTest::addColumn and QFETCH use to carry
// a row. The macro has to stand at global scope and after the complete struct, so these row types
// are outside the unnamed namespace.
Q_DECLARE_METATYPE(DriveSignsRow)

// A key pressed and released during a forward-left move at 0.1 m/s and 90 deg/s.
struct KeyRow
{
    const char* name;
    int key;
    // Held as an int so that a single modifier and a combination such as Control with keypad fit
    // the same field. keyMap() turns it back into Qt::KeyboardModifiers.
    int modifiers;
    QByteArray out; // of the press; "snapshot": the camera summary and a newline
    bool sends;     // the press sends one velocity command: forward, degrees
    // Read only when sends is true; rows that send nothing hold 0 here and in degrees.
    double forward;
    int degrees;
    // A step or a snapshot keeps 8, the forward-left move the test starts from. A key without an
    // action has 0 here, because its press stops the robot.
    int code; // after the press
    // True for the drive keys only. The release of a step, snapshot or other key must send
    // nothing, so a robot stepped in mid-move goes on moving.
    bool releaseStops;
};
Q_DECLARE_METATYPE(KeyRow)

// A linear step during a move, and the same move issued again afterwards.
struct LinearStepRow
{
    const char* name;
    // The slot invoked before the step and again after it; "stopMoving" gives the rows for a robot
    // at rest.
    const char* move;
    int key;
    double sentForward;
    int sentDegrees;
    // The drive line, if the move has one, followed directly by the normalized speed, which ends
    // without a newline. This order shows that the command goes out before the slider is moved.
    QByteArray out;
    int slider;
    // The slider's value divided by 100, positive even when the move was backward, because moving
    // the slider stores its own value over the signed speed.
    double stored;
    // The forward speed when the same move is issued again. It shows that the move puts its own
    // sign on the positive speed the slider stored: 0.11 stored while backing up is sent as -0.11.
    double nextSent;
};
Q_DECLARE_METATYPE(LinearStepRow)

// A turn-rate step (Control with plus or minus) from a slider value during a move.
struct AngularStepRow
{
    const char* name;
    // Set on the slider after the connection, when the slider is coupled, so it is the stored turn
    // rate as well.
    int startSlider;
    const char* move;
    int stepsBefore; // Control-plus presses before the one checked
    int key;
    // False for a step that is refused at the limit; then the two sent fields are not read.
    bool sends;
    double sentForward;
    int sentDegrees;
    QByteArray out;
    // Ends at 270 although the stored rate can reach 300, so the two may differ by one step.
    int slider;
    // With the sign the move gave it, for example -60 after one step down from 90 while turning
    // clockwise.
    int stored;
};
Q_DECLARE_METATYPE(AngularStepRow)

class TestConsole : public QObject, protected ConsoleHarness
{
    Q_OBJECT

private slots:
    // Qt Test runs init() and cleanup() around each test function and each data row, so no row
    // sees the window, the server or the files of the one before.
    void init();
    void cleanup();

    // Window and start-up.
    void startState();
    void metaObjectListsTheThirteenSlots();
    void layoutAndTexts();
    void controlsNameTheirActionAndKeys();
    void enableButtonsTouchesExactlyThePad();
    void connectRunsOnPressBeforeRelease();
    void connectMnemonicAltC();

    // Robot link.
    void connectionWritesNoticeAndSendsNoVelocity();
    void connectAgainDoesNothing();
    // Qt Test pairs a function with its table by the _data suffix alone. Renaming one without the
    // other leaves the test without its rows, and QFETCH then fails at run time.
    void connectsAndDrivesOverIpv6_data();
    void connectsAndDrivesOverIpv6();
    void failedFirstStage_data();
    void failedFirstStage();
    void retryAfterFailuresCouplesEachSignalOnce();
    void failedCameraStageCostsOnlyTheCameraButton_data();
    void failedCameraStageCostsOnlyTheCameraButton();
    void drivingThroughProxyOfFailedMotorStage();
    void deviceIndexGoesIntoTheOpenRequest();

    // Snapshot.
    void snapshotOnCompleteClick();
    void snapshotNeedsCompleteClick();
    void failedSnapshotDisablesWholePad();

    // Motion state and drive commands.
    void driveCommandSigns_data();
    void driveCommandSigns();
    void padButtonsDriveOnPressAndStopOnRelease_data();
    void padButtonsDriveOnPressAndStopOnRelease();
    void stopMovingKeepsSpeeds();
    void refreshCurrentMove_data();
    void refreshCurrentMove();
    void slidersStoreSpeedsAndSendNothing();
    void normalizeSliderSpeed_data();
    void normalizeSliderSpeed();
    void reversals();
    void failedSendReportsAndKeepsCurrentMove();

    // The operator leaving.
    void stopWhenOperatorLeaves_data();
    void stopWhenOperatorLeaves();
    void stopSignalEndsLikeClosingTheWindow_data();
    void stopSignalEndsLikeClosingTheWindow();

    // Keyboard control and speed stepping.
    void keyMap_data();
    void keyMap();
    void linearStepSequence_data();
    void linearStepSequence();
    void linearStepDuringMove_data();
    void linearStepDuringMove();
    void angularStep_data();
    void angularStep();
    void refusedStepAtMinus300LeavesPlus300();
    void controlHeldDuringMoveDoesNotStop();
    void releasingAnyDriveKeyStops();
    void keysBeforeConnect();
    void keysAfterLinkFailure();
    void autoRepeatedKeysRepeatTheirAction();
    void autoRepeatPairSendsStopAndDrive_data();
    void autoRepeatPairSendsStopAndDrive();
    void loneAutoRepeatReleaseStillStops_data();
    void loneAutoRepeatReleaseStillStops();

private:
    void startServer(const sim::Options& options = sim::Options());
    Output connectNow();
    // Has to run after a connection attempt, since a retry puts new objects in the window's
    // pointers. connectNow() does so itself; a test that connects through the button or a shortcut
    // calls it by hand.
    void track();
    // Everything the console sent has reached the server once this returns: a motor
    // power request waits for its reply, and one connection keeps its order.
    void fence();
    void markRecords();
    std::vector<sim::Received> sinceMark();
    std::vector<Velocity> velocitiesSinceMark();
    // The velocities the server has received since the mark, as text, asking nothing of
    // the console (no fence): what its commands alone have brought.
    QString arrivedSinceMark() const;
    bool linkAlive() const;
    // Sends to the window itself, not to the widget with the focus, and returns when the event has
    // been handled, so the output and the window's state can be checked on the next line.
    void sendKey(QEvent::Type type, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                 bool autoRepeat = false);
    // The same event posted: the event loop delivers it, with the others posted before it.
    void postKey(QEvent::Type type, int key, bool autoRepeat);
    void pressAndRelease(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    QByteArray cameraSummary() const { return summaryOf(w->cameraProxy); }
    QList<QToolButton*> padButtons() const;
    QToolButton* padButton(const QString& name) const;
    void verifyPad(bool directionsEnabled, bool cameraEnabled) const;
    QString port() const { return QString::number(server->port()); }

    // The simulator of the current row. A test that needs other options calls startServer() again,
    // which replaces this object and gives the new port to the console's settings.
    std::unique_ptr<sim::Server> server;
    // Index into server->received() of the first record not yet looked at. It belongs to one
    // server's list and can lie past the end of a replacement's shorter list, so readers limit it
    // to the size.
    size_t mark = 0;
};

// ---- fixture ----------------------------------------------------------------------------

void TestConsole::init()
{
    enterWorkDir();
    // A failed QVERIFY or QCOMPARE leaves only the function it stands in, so a failure in a helper
    // has to be asked for here. Going on would open a window and write snapshots in whatever
    // directory the test was started from.
    if (QTest::currentTestFailed())
        return;
    startServer();
    // The console reads these settings when it connects, not when the window opens. Tests can
    // therefore change the host, port or index with the window already open, and the next
    // connection attempt uses them.
    gHostname = "127.0.0.1";
    gPort = server->port();
    openWindow();
    // The server made above has an empty record list, so counting starts at its beginning.
    mark = 0;
}

void TestConsole::cleanup()
{
    // Picks up the pointers the test may have left in the window since the last call, before
    // everything is released.
    track();
    releaseAll(Release::ProxiesFirst);
    // The server goes last, after the client objects that were connected to it have been released.
    server.reset();
}

void TestConsole::startServer(const sim::Options& options)
{
    // The old server is destroyed before the new one is made, so there is one server at a time and
    // records read later are the new one's. The mark is left as it is.
    server.reset();
    sim::Options o = options;
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide; a port set by the caller is overwritten. The number is known only once the server
    // has started, which is why gPort is read after start().
    o.port = 0;
    server = std::make_unique<sim::Server>(o);
    server->start();
    gPort = server->port();
}

void TestConsole::track()
{
    // The window is gone after the row that deletes it, and cleanup() still calls this.
    if (w)
        keep(w->robot, w->positionProxy, w->cameraProxy);
}

Output TestConsole::connectNow()
{
    // Calls the slot by name through the meta-object. The window lives in this thread, so the call
    // is direct and the whole attempt, with its output, is over before the capture ends.
    const Output o = captured([&] { QMetaObject::invokeMethod(w, "connectToRobot"); });
    track();
    return o;
}

void TestConsole::fence()
{
    // Without a proxy there is no connection that could have commands under way. The window itself
    // has to exist, as it is read without a check.
    if (!w->positionProxy)
        return;
    try {
        // The motors of a connected robot are already on, so asking again changes nothing, but
        // each fence leaves one motor power request in the server's records. Tests that list or
        // count the requests have to allow for it. On a broken link the call throws as well, and
        // the fence then simply returns.
        w->positionProxy->SetMotorEnable(true);
    } catch (const PlayerCc::PlayerError&) {
        // A refused request has still passed everything sent before it.
    }
}

void TestConsole::markRecords()
{
    // The fence comes before the size is read. Otherwise a command still on its way would arrive
    // after the mark and be counted for the next step of the test.
    fence();
    mark = server->received().size();
}

bool TestConsole::linkAlive() const
{
    return w->positionProxy && server->clientCount() > 0;
}

std::vector<sim::Received> TestConsole::sinceMark()
{
    // Leaves the mark where it is, so a second call gives the same records again, plus those of
    // its own fence.
    fence();
    const std::vector<sim::Received> all = server->received();
    // The limit covers a server started anew in the middle of a test: with a mark of 8 and only 3
    // records, the result is empty instead of a range that starts past the end.
    std::vector<sim::Received> recent(all.begin() + long(std::min(mark, all.size())), all.end());
    return recent;
}

std::vector<Velocity> TestConsole::velocitiesSinceMark()
{
    std::vector<Velocity> result;
    // The fence's own motor power requests and other messages are dropped here, so the result
    // holds drive and stop commands only, in the order of their arrival.
    for (const sim::Received& r : sinceMark())
        if (isVelocity(r))
            result.push_back(Velocity{r.px, r.py, r.pa, r.state});
    // Moves the mark on, so the next call gives only what was sent after this one. Two calls in a
    // row give an empty second list, and a result needed twice has to be kept.
    markRecords();
    return result;
}

void TestConsole::sendKey(QEvent::Type type, int key, Qt::KeyboardModifiers modifiers,
                          bool autoRepeat)
{
    // The event carries no text, so the console can go by the key code and the modifiers only. It
    // may live on the stack because sendEvent() returns after delivery.
    QKeyEvent event(type, key, modifiers, QString(), autoRepeat);
    QApplication::sendEvent(w, &event);
}

void TestConsole::postKey(QEvent::Type type, int key, bool autoRepeat)
{
    // postEvent() takes over the event and deletes it after delivery, so it has to be made with
    // new. Nothing happens until the event loop runs.
    QCoreApplication::postEvent(w, new QKeyEvent(type, key, Qt::NoModifier, QString(), autoRepeat));
}

void TestConsole::pressAndRelease(int key, Qt::KeyboardModifiers modifiers)
{
    // Both events carry the same modifiers. For Control-plus this means the release comes with
    // Control still held, as it does on a keyboard.
    sendKey(QEvent::KeyPress, key, modifiers);
    sendKey(QEvent::KeyRelease, key, modifiers);
}

QList<QToolButton*> TestConsole::padButtons() const
{
    // Row by row from the top left, as the buttons lie in the pad. padButton() finds a name's
    // button by this order, and verifyPad() reports a button by its index here.
    return {w->forwardLeftButton,  w->forwardButton,  w->forwardRightButton,
            w->rotateCCWButton,    w->cameraButton,   w->rotateCWButton,
            w->backwardLeftButton, w->backwardButton, w->backwardRightButton};
}

QToolButton* TestConsole::padButton(const QString& name) const
{
    // Has to list the names in the order of padButtons(). Swapping two entries in only one of the
    // lists would make tests press the wrong button without any error here.
    const QStringList names = {"forwardLeft",  "forward",  "forwardRight",
                               "rotateCCW",    "camera",   "rotateCW",
                               "backwardLeft", "backward", "backwardRight"};
    const int i = int(names.indexOf(name));
    // indexOf() gives -1 for an unknown name, and at(-1) would be out of range. The caller checks
    // for nullptr.
    return i < 0 ? nullptr : padButtons().at(i);
}

void TestConsole::verifyPad(bool directionsEnabled, bool cameraEnabled) const
{
    for (QToolButton* b : padButtons()) {
        // The camera button has an expectation of its own, because a robot without a camera can
        // still be driven.
        const bool expected = b == w->cameraButton ? cameraEnabled : directionsEnabled;
        // A failure returns from this function only. The test is marked as failed, but the caller
        // goes on with its next line.
        QVERIFY2(b->isEnabled() == expected,
                 qPrintable(QStringLiteral("pad button at %1 should be %2")
                                .arg(padButtons().indexOf(b))
                                .arg(expected ? "enabled" : "disabled")));
    }
}

// Compares what the robot received with the expected commands, exactly.
#define VERIFY_VELOCITIES(actual, expected)                                                        \
    do {                                                                                           \
        const std::vector<Velocity>& a_ = (actual);                                                \
        const std::vector<Velocity>& e_ = (expected);                                              \
        QStringList at_, et_;                                                                      \
        for (const Velocity& v : a_)                                                               \
            at_ << velocityText(v);                                                                \
        for (const Velocity& v : e_)                                                               \
            et_ << velocityText(v);                                                                \
        QCOMPARE(at_.join(QStringLiteral(" ")), et_.join(QStringLiteral(" ")));                    \
    } while (0)

namespace {

QString velocitiesText(const std::vector<Velocity>& velocities)
{
    // Gives the same text as the comparison macro, as one string. The tests that wait for arriving
    // commands compare this string again and again until it matches.
    QStringList texts;
    for (const Velocity& v : velocities)
        texts << velocityText(v);
    return texts.join(QStringLiteral(" "));
}

} // namespace

QString TestConsole::arrivedSinceMark() const
{
    // A fence would send a request over the same connection and could take a held command along
    // with it. The auto-repeat tests have to see whether the stop goes out on its own, so only the
    // server's list is read.
    const std::vector<sim::Received> all = server->received();
    std::vector<Velocity> arrived;
    // The mark is not moved, so repeated calls give a growing list, and the expected text has to
    // hold everything since the mark. The window is not used, so this still works after the window
    // has been deleted.
    for (size_t i = std::min(mark, all.size()); i < all.size(); ++i)
        if (isVelocity(all[i]))
            arrived.push_back(Velocity{all[i].px, all[i].py, all[i].pa, all[i].state});
    return velocitiesText(arrived);
}

// ---- window and start-up -----------------------------------------------------------------

void TestConsole::startState()
{
    // Before a connection there is nothing to drive, so the whole pad is disabled and only Connect
    // can be pressed.
    verifyPad(false, false);
    QVERIFY(w->connectButton->isEnabled());
    QVERIFY(w->connectButton->isDefault());
    // The linear slider starts at its minimum of 5, or 0.05 m/s, while the stored speed checked
    // below is 0. The two agree only after a connection.
    QCOMPARE(w->linearSpeedSlider->value(), 5);
    QCOMPARE(w->angularSpeedSlider->value(), 0);
    QVERIFY(!w->connected);
    QVERIFY(!w->robot);
    QVERIFY(!w->positionProxy);
    QVERIFY(!w->cameraProxy);
    QCOMPARE(int(w->currentMove), 0);

    // The sliders are coupled to nothing before the connection.
    const Output o = captured([&] {
        w->linearSpeedSlider->setValue(30);
        w->angularSpeedSlider->setValue(200);
    });
    // If the sliders were already coupled, these would be 0.3 and 200 after the changes above.
    QCOMPARE(w->linearSpeed, 0.0);
    QCOMPARE(w->angularSpeedDegrees, 0);
    QCOMPARE(w->angularSpeed, 0.0);
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray());
    // Opening the window and moving the sliders must not reach for the robot.
    QCOMPARE(server->clientCount(), 0);
}

void TestConsole::metaObjectListsTheThirteenSlots()
{
    const QMetaObject* mo = w->metaObject();
    QCOMPARE(QByteArray(mo->className()), QByteArray("Tovrin"));
    QCOMPARE(mo->superClass(), &QWidget::staticMetaObject);
    // The counts include what QWidget brings along, and the offset is where the class's own
    // entries start. Equality means the class adds none of its own.
    QCOMPARE(mo->propertyCount(), mo->propertyOffset());
    QCOMPARE(mo->enumeratorCount(), mo->enumeratorOffset());
    QCOMPARE(mo->classInfoCount(), mo->classInfoOffset());
    QCOMPARE(mo->constructorCount(), 0);

    // In the order of declaration, since moc numbers the methods so and the loop compares by
    // index. Adding, moving or renaming a slot in the header has to be repeated here.
    const QList<QByteArray> expected = {
        "connectToRobot()",    "moveForward()",       "moveForwardLeft()",
        "moveForwardRight()",  "moveBackward()",      "moveBackwardLeft()",
        "moveBackwardRight()", "rotateCCW()",         "rotateCW()",
        "stopMoving()",        "setLinearSpeed(int)", "setAngularSpeedInDegrees(int)",
        "takePictureShot()"};
    // Signals and invokable methods count as well, so this also shows that the class declares
    // neither.
    QCOMPARE(mo->methodCount() - mo->methodOffset(), int(expected.size()));
    for (int i = 0; i < int(expected.size()); ++i) {
        const QMetaMethod m = mo->method(mo->methodOffset() + i);
        QCOMPARE(m.methodSignature(), expected.at(i));
        QCOMPARE(m.methodType(), QMetaMethod::Slot);
        QCOMPARE(m.access(), QMetaMethod::Private);
        QCOMPARE(QByteArray(m.typeName()), QByteArray("void"));
    }
    // Entries 10 and 11 of the list above are the two slots that take a parameter. The names come
    // from the header, so renaming a parameter there fails here.
    QCOMPARE(mo->method(mo->methodOffset() + 10).parameterNames(), QList<QByteArray>{"nSpeed"});
    QCOMPARE(mo->method(mo->methodOffset() + 11).parameterNames(), QList<QByteArray>{"dDegrees"});
}

void TestConsole::layoutAndTexts()
{
    QCOMPARE(w->windowTitle(), QStringLiteral("Tovrin Console (Player/Stage)"));
    QCOMPARE(w->connectButton->text(), QStringLiteral("&Connect"));
    // One letter to a line, with an empty line between the words, so that the label runs downwards
    // beside the upright slider.
    QCOMPARE(w->linearSpeedLabel->text(), QStringLiteral("L\ni\nn\ne\na\nr\n\nS\np\ne\ne\nd"));
    QCOMPARE(w->angularSpeedLabel->text(), QStringLiteral("Angular Speed"));
    QCOMPARE(w->linearSpeedLabel->alignment(), Qt::Alignment(Qt::AlignCenter));
    QCOMPARE(w->angularSpeedLabel->alignment(), Qt::Alignment(Qt::AlignCenter));
    QCOMPARE(w->linearSpeedSlider->orientation(), Qt::Vertical);
    QCOMPARE(w->angularSpeedSlider->orientation(), Qt::Horizontal);
    // In hundredths of a metre per second, so the slider covers 0.05 to 0.50 m/s. Stored speeds
    // can go one step past either end, as linearStepSequence() shows.
    QCOMPARE(w->linearSpeedSlider->minimum(), 5);
    QCOMPARE(w->linearSpeedSlider->maximum(), 50);
    // In degrees per second and without a sign; the direction comes from the move. The stored rate
    // can go one step further, to 300.
    QCOMPARE(w->angularSpeedSlider->minimum(), 0);
    QCOMPARE(w->angularSpeedSlider->maximum(), 270);
    for (QToolButton* b : padButtons()) {
        QCOMPARE(b->iconSize(), QSize(48, 48));
        // Every picture is drawn at 48 by 48, the 64-pixel camera scaled down.
        QVERIFY(!b->icon().isNull());
        // An icon made from a bitmap is scaled down to the size asked for but not up, so a picture
        // smaller than 48 by 48 would show up here.
        QCOMPARE(b->icon().pixmap(b->iconSize()).size(), QSize(48, 48));
        // QCOMPARE wants both sides to have the same type, hence the cast to the base class here
        // and for the layouts below.
        QCOMPARE(b->parentWidget(), static_cast<QWidget*>(w));
        QVERIFY(b->text().isEmpty());
    }

    QVERIFY(!w->windowIcon().isNull());

    // The pad in the directions it drives, the sliders right of and under it.
    struct Cell
    {
        QWidget* widget;
        int row, column, rowSpan, columnSpan;
    };
    // The order is the order in which the widgets were added to the grid, since the loop uses the
    // index both for this table and for the layout's items.
    const Cell cells[] = {
        {w->forwardLeftButton, 0, 0, 1, 1},   {w->forwardButton, 0, 1, 1, 1},
        {w->forwardRightButton, 0, 2, 1, 1},  {w->rotateCCWButton, 1, 0, 1, 1},
        {w->cameraButton, 1, 1, 1, 1},        {w->rotateCWButton, 1, 2, 1, 1},
        {w->backwardLeftButton, 2, 0, 1, 1},  {w->backwardButton, 2, 1, 1, 1},
        {w->backwardRightButton, 2, 2, 1, 1}, {w->linearSpeedSlider, 0, 3, 3, 1},
        {w->angularSpeedSlider, 3, 0, 1, 3},  {w->linearSpeedLabel, 0, 4, 3, 1},
        {w->angularSpeedLabel, 4, 0, 1, 3},
    };
    // Nine buttons, two sliders and two labels. A widget added to the pad needs its own row in the
    // table and a new count here and in the loop.
    QCOMPARE(w->padLayout->count(), 13);
    QCOMPARE(w->padLayout->spacing(), 0);
    for (int i = 0; i < 13; ++i) {
        const Cell& c = cells[i];
        QCOMPARE(w->padLayout->indexOf(c.widget), i);
        int row, column, rowSpan, columnSpan;
        w->padLayout->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
        QCOMPARE(row, c.row);
        QCOMPARE(column, c.column);
        QCOMPARE(rowSpan, c.rowSpan);
        QCOMPARE(columnSpan, c.columnSpan);
    }
    QCOMPARE(w->layout(), static_cast<QLayout*>(w->mainLayout));
    QCOMPARE(w->mainLayout->count(), 2);
    QCOMPARE(w->mainLayout->itemAt(0)->layout(), static_cast<QLayout*>(w->topLayout));
    QCOMPARE(w->mainLayout->itemAt(1)->layout(), static_cast<QLayout*>(w->padLayout));
    QCOMPARE(w->mainLayout->stretch(1), 2);
    QCOMPARE(w->topLayout->indexOf(w->connectButton), 0);

    // The height is fixed, the width is not.
    const int height = w->height();
    // Equal minimum and maximum are what Qt keeps for a fixed height, so the resize below, 40
    // pixels taller, has to be cut back to the old height.
    QCOMPARE(w->minimumHeight(), height);
    QCOMPARE(w->maximumHeight(), height);
    QVERIFY(w->minimumWidth() < w->maximumWidth());
    w->resize(w->width() + 40, height + 40);
    QCOMPARE(w->height(), height);
}

// What a screen reader announces and the tool tip shows: the action and its keys.
void TestConsole::controlsNameTheirActionAndKeys()
{
    const QList<QPair<QWidget*, QString>> controls = {
        {w->forwardLeftButton, "Forward-left (U or 7)"},
        {w->forwardButton, "Forward (I or 8)"},
        {w->forwardRightButton, "Forward-right (O or 9)"},
        {w->rotateCCWButton, "Turn left (J or 4)"},
        {w->cameraButton, "Snapshot (K or 5)"},
        {w->rotateCWButton, "Turn right (L or 6)"},
        {w->backwardLeftButton, "Backward-left (M or 1)"},
        {w->backwardButton, "Backward (, or 2)"},
        {w->backwardRightButton, "Backward-right (. or 3)"},
        {w->linearSpeedSlider, "Linear speed (plus and minus)"},
        {w->angularSpeedSlider, "Turn rate (Control+plus and Control+minus)"},
    };
    for (const auto& [widget, text] : controls) {
        // Qt's accessibility cache owns the interface, so it is not deleted here.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(a);
        QCOMPARE(a->text(QAccessible::Name), text);
        QCOMPARE(widget->toolTip(), text);
    }
    // The other widgets keep no tool tip of their own.
    for (QWidget* other :
         {static_cast<QWidget*>(w), static_cast<QWidget*>(w->connectButton),
          static_cast<QWidget*>(w->linearSpeedLabel), static_cast<QWidget*>(w->angularSpeedLabel)})
        QVERIFY(other->toolTip().isEmpty());
}

void TestConsole::enableButtonsTouchesExactlyThePad()
{
    // The window's child widgets are split into the nine pad buttons and all others, so a widget
    // added later is checked without a change to this test.
    QList<QWidget*> pad;
    for (QToolButton* b : padButtons())
        pad << b;
    QList<QWidget*> others;
    for (QWidget* c : w->findChildren<QWidget*>())
        if (!pad.contains(c))
            others << c;
    // Makes sure that the other list really holds the controls that matter. If they were missing,
    // comparing their states would prove nothing.
    QVERIFY(others.contains(w->connectButton));
    QVERIFY(others.contains(w->linearSpeedSlider));
    w->angularSpeedSlider->setEnabled(false); // a state enableButtons must leave alone
    QList<bool> before;
    for (QWidget* c : others)
        before << c->isEnabled();

    // Both changes of state are covered, and the last pass turns the pad on again after it was
    // off. The slider disabled above must stay disabled even while the pad is enabled.
    for (bool enable : {true, false, true}) {
        w->enableButtons(enable);
        verifyPad(enable, enable);
        QList<bool> now;
        for (QWidget* c : others)
            now << c->isEnabled();
        QCOMPARE(now, before);
        // Enabling the pad by itself must not count as a connection.
        QVERIFY(!w->connected);
    }
}

void TestConsole::connectRunsOnPressBeforeRelease()
{
    Output o;
    {
        OutputCapture capture;
        // Press and release are sent apart so that everything below is checked while the mouse
        // button is still down. A connection made only on a complete click would not have happened
        // yet.
        QTest::mousePress(w->connectButton, Qt::LeftButton);
        o = capture.finish();
    }
    track();
    QVERIFY(w->connected);
    QCOMPARE(o.out, QByteArray(kConnected));
    QVERIFY(!w->connectButton->isEnabled());
    const std::vector<sim::Received> r = sinceMark();
    // The open of position2d in the server's records proves that the press reached the robot and
    // did not only change the window.
    QVERIFY(std::any_of(r.begin(), r.end(), [](const sim::Received& m) {
        return isRequest(m, kPlayerInterface, kPlayerReqDev) &&
               m.devInterf == kPosition2dInterface && m.access == kAccessOpen;
    }));
    // Sent after the checks, so the press above does not stay without its release when the window
    // is taken down.
    QTest::mouseRelease(w->connectButton, Qt::LeftButton);
}

void TestConsole::connectMnemonicAltC()
{
    // Qt delivers a shortcut only to the active window, so the key must not be sent before the
    // window is active.
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    const Output o = captured([&] { QTest::keyClick(w, Qt::Key_C, Qt::AltModifier); });
    track();
    QVERIFY(w->connected);
    QCOMPARE(o.out, QByteArray(kConnected));
    QCOMPARE(o.err, QByteArray());
    // A shortcut clicks the button with an animation, and a timer lets it up again. Waiting for
    // that keeps the timer from firing into the clean-up.
    QTRY_VERIFY(!w->connectButton->isDown());
}

// ---- robot link -------------------------------------------------------------------------

void TestConsole::connectionWritesNoticeAndSendsNoVelocity()
{
    const Output o = connectNow();
    QCOMPARE(o.out, QByteArray(kConnected));
    QCOMPARE(o.err, QByteArray());

    QVERIFY(w->connected);
    QVERIFY(w->robot && w->positionProxy && w->cameraProxy);
    // The connection sets the start speeds itself: 0.1 m/s is slider value 10 and 90 deg/s is 90,
    // whatever the sliders showed before.
    QCOMPARE(w->linearSpeedSlider->value(), 10);
    QCOMPARE(w->angularSpeedSlider->value(), 90);
    QCOMPARE(w->linearSpeed, 0.1);
    QCOMPARE(w->angularSpeedDegrees, 90);
    // Compared with ==, since QCOMPARE accepts doubles that are only nearly equal.
    QVERIFY(w->angularSpeed == radians(90));
    QCOMPARE(int(w->currentMove), 0);
    verifyPad(true, true);
    QVERIFY(!w->connectButton->isEnabled());
    QVERIFY(server->motorsOn());

    // One client that opened position2d:0, switched its motors on and opened camera:0,
    // and no velocity command.
    const std::vector<sim::Received> r = sinceMark();
    // count_if returns a signed difference type, which is long here, so the expected number has to
    // be a long as well.
    QCOMPARE(std::count_if(r.begin(), r.end(),
                           [](const sim::Received& m) { return m.event == sim::Event::Connect; }),
             long(1));
    QCOMPARE(std::count_if(r.begin(), r.end(), isVelocity), long(0));
    // The requests that matter become short texts in the order of arrival, so one comparison
    // checks which were sent, how often and in what order. Other messages are left out.
    QStringList requests;
    for (const sim::Received& m : r) {
        if (isRequest(m, kPlayerInterface, kPlayerReqDev))
            requests << QStringLiteral("open %1:%2 access %3")
                            .arg(m.devInterf)
                            .arg(m.devIndex)
                            .arg(m.access);
        else if (isRequest(m, kPosition2dInterface, kPosition2dReqMotorPower))
            requests << QStringLiteral("motor power %1").arg(m.state);
    }
    // The order decides what a refusal costs. Position and motor power come first, and the
    // connection fails without them; the camera is opened last, and its refusal leaves the robot
    // drivable.
    QCOMPARE(requests, QStringList({"open 4:0 access 1", "motor power 1", "open 40:0 access 1",
                                    "motor power 1"})); // the last is the test's own fence
}

void TestConsole::connectAgainDoesNothing()
{
    connectNow();
    // The addresses are kept to show that a second attempt makes no new client and no new proxies.
    PlayerCc::PlayerClient* robot = w->robot;
    PlayerCc::Position2dProxy* position = w->positionProxy;
    PlayerCc::CameraProxy* camera = w->cameraProxy;
    markRecords();
    // Calls the slot directly. The button is disabled by now and would not pass a click on, so
    // this tests the slot's own check and not the button's state.
    const Output o = connectNow();
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray());
    QCOMPARE(w->robot, robot);
    QCOMPARE(w->positionProxy, position);
    QCOMPARE(w->cameraProxy, camera);
    const std::vector<sim::Received> r = sinceMark();
    QCOMPARE(r.size(), size_t(1)); // only the fence
    QCOMPARE(server->clientCount(), 1);
}

// -h ::1 against a server on the IPv6 loopback: the same bytes and commands as over IPv4
// (console.ipv6 runs it; where loopback has no IPv6 it is skipped).
void TestConsole::connectsAndDrivesOverIpv6_data()
{
    QTest::addColumn<QString>("host"); // given with -h
    QTest::newRow("plain") << "::1";
    QTest::newRow("in brackets, as tovrin-sim and tovrin-guard take it") << "[::1]";
}

void TestConsole::connectsAndDrivesOverIpv6()
{
    QFETCH(QString, host);
#ifdef TOVRIN_SYSTEM_PLAYER
    QSKIP("the real libplayerc++ connects to IPv4 addresses only");
#endif
    if (!loopback::haveIpv6Loopback())
        QSKIP("no IPv6 on loopback");
    sim::Options options;
    options.bindAddress = "::1";
    // Replaces the IPv4 server that init() started and stores the new port, so only the host is
    // given through the options below.
    startServer(options);
    // parseOptions() returns 0 when the options were accepted. Only -h is given, and the port set
    // by startServer() stays in force.
    QCOMPARE(parseOptions({"-h", host}), 0);
    const Output c = connectNow();
    QCOMPARE(c.out, QByteArray(kConnected));
    QCOMPARE(c.err, QByteArray());
    // Shows that the server really listens on the IPv6 address. Otherwise the connection could
    // have been made over IPv4 and proved nothing.
    QCOMPARE(QString::fromStdString(server->address()), QStringLiteral("[::1]:%1").arg(port()));
    markRecords();
    const Output o = captured([&] { QVERIFY(QMetaObject::invokeMethod(w, "moveForward")); });
    QCOMPARE(o.out, QByteArray(driveWithCode(9)->line));
    QCOMPARE(o.err, QByteArray());
    // The parentheses around the expected list are needed: the preprocessor would otherwise split
    // the braced list at its commas and pass the macro too many arguments.
    VERIFY_VELOCITIES(velocitiesSinceMark(), (std::vector<Velocity>{{0.1, 0, 0, 1}}));
}

void TestConsole::failedFirstStage_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QStringList>("args"); // parsed before Connect, over the test's settings
    QTest::addColumn<QString>("expectedOut");
    QTest::addColumn<QString>("expectedErr"); // %1: the port
    // These two columns tell how far the attempt came. A failed connect or a bad setting stores
    // neither object, while a refused motor request leaves both in the window.
    QTest::addColumn<bool>("clientStored");
    QTest::addColumn<bool>("proxyStored");

    const QStringList none;
    // 111 is the number Linux gives to a refused connection, so the expected text holds for that
    // system.
    QTest::newRow("no server") << "no server" << none << ""
                               << "PlayerClient::Connect()(-1) : connect call on "
                                  "[127.0.0.1:%1] failed with error [111:Connection refused]\n"
                               << false << false;
    // 70000 is above 65535, the highest TCP port. The message shows that the console refuses it
    // before trying to connect.
    QTest::newRow("port out of range")
        << "port 70000" << none << ""
        << "PlayerClient::Connect()(-1) : invalid port 70000 for [127.0.0.1]: must be 1 to "
           "65535\n"
        << false << false;
    // The port and the index as typed, not as the int strtol's value became.
    QTest::newRow("port typed as -1")
        << "typed" << QStringList{"-p", "-1"} << ""
        << "PlayerClient::Connect()(-1) : invalid port -1 for [127.0.0.1]: must be 1 to 65535\n"
        << false << false;
    // 99999999999 does not fit an int, whose largest value is 2147483647. The report still has to
    // show the digits as they were typed.
    QTest::newRow("port typed beyond an int")
        << "typed" << QStringList{"-p", "99999999999"} << ""
        << "PlayerClient::Connect()(-1) : invalid port 99999999999 for [127.0.0.1]: must be 1 "
           "to 65535\n"
        << false << false;
    // Qt's option, which the console's own parsing reads as -p latform.
    QTest::newRow("-platform xcb meets -p")
        << "typed" << QStringList{"-platform", "xcb"} << ""
        << "PlayerClient::Connect()(-1) : invalid port latform for [127.0.0.1]: must be 1 to "
           "65535\n"
        << false << false;
    QTest::newRow("index typed as -1")
        << "typed" << QStringList{"-i", "-1"} << ""
        << "PlayerClient::Connect()(-1) : invalid device index -1: must be 0 to 65535\n"
        << false << false;
    // 65536 is the first value that no longer fits 16 bits. Cut down to 16 bits it would become 0
    // and quietly open the first device.
    QTest::newRow("index beyond 16 bits")
        << "typed" << QStringList{"-i", "65536"} << ""
        << "PlayerClient::Connect()(-1) : invalid device index 65536: must be 0 to 65535\n"
        << false << false;
    QTest::newRow("index typed beyond an int")
        << "typed" << QStringList{"-i", "99999999999"} << ""
        << "PlayerClient::Connect()(-1) : invalid device index 99999999999: must be 0 to "
           "65535\n"
        << false << false;
    // The only row in which the client is made before the failure, so the notice is printed, but
    // without the normalized speed that follows a full connection.
    QTest::newRow("motor power refused")
        << "refuse motor power" << none << "\nDone Creating robot as PlayerClient\n"
        << "Position2dProxy::SetMotorEnable()(-1) : got NACK from request "
           "position2d:0:request:2\n"
        << true << true;
}

void TestConsole::failedFirstStage()
{
    QFETCH(QString, situation);
    QFETCH(QStringList, args);
    QFETCH(QString, expectedOut);
    QFETCH(QString, expectedErr);
    QFETCH(bool, clientStored);
    QFETCH(bool, proxyStored);
#ifdef TOVRIN_SYSTEM_PLAYER
    if (situation == "refuse motor power")
        QSKIP(kMotorNackIgnored);
#endif

    // The situation's text chooses how the failure is brought about, so a row added to the table
    // needs a branch here. A text that is not listed falls through to the refused motor request.
    if (situation == "no server")
        gPort = loopback::unusedPort();
    else if (situation == "port 70000")
        gPort = 70000;
    else if (situation == "typed")
        parseOptions(args);
    else {
        sim::Faults f;
        f.refuseMotorPower = true;
        server->setFaults(f);
    }
    // Read after the branches, because the first of them has just chosen a port without a server.
    const QString portText = QString::number(gPort);

    const Output o = connectNow();
    QCOMPARE(QString::fromUtf8(o.out), expectedOut);
    // Only the first row names the port; arg() on the others would warn.
    QCOMPARE(QString::fromUtf8(o.err),
             expectedErr.contains("%1") ? expectedErr.arg(portText) : expectedErr);

    // Even the row that has a client and a proxy does not count as connected, and Connect stays
    // enabled so that the operator can try again.
    QVERIFY(!w->connected);
    QCOMPARE(w->robot != nullptr, clientStored);
    QCOMPARE(w->positionProxy != nullptr, proxyStored);
    QVERIFY(!w->cameraProxy);
    verifyPad(false, false);
    QVERIFY(w->connectButton->isEnabled());
    // The speeds, sliders and couplings are untouched.
    QCOMPARE(w->linearSpeed, 0.0);
    // With the slider still at its starting value, this shows that the start speeds are set only
    // after the motors are on.
    QCOMPARE(w->angularSpeedDegrees, 0);
    QCOMPARE(w->linearSpeedSlider->value(), 5);
    QCOMPARE(w->angularSpeedSlider->value(), 0);
    // A change of the slider is not stored, so the failed attempt has not connected the slider's
    // signal either. If it had, a retry would connect the signal a second time.
    w->linearSpeedSlider->setValue(20);
    QCOMPARE(w->linearSpeed, 0.0);
    // Only with a proxy is there a connection whose records can be looked at. The mark is still 0,
    // so everything since the server started is searched: no drive command and no attempt to open
    // the camera.
    if (w->positionProxy) {
        const std::vector<sim::Received> r = sinceMark();
        QCOMPARE(std::count_if(r.begin(), r.end(), isVelocity), long(0));
        QVERIFY(!std::any_of(r.begin(), r.end(), [](const sim::Received& m) {
            return m.devInterf == kCameraInterface;
        }));
    }
}

void TestConsole::retryAfterFailuresCouplesEachSignalOnce()
{
#ifdef TOVRIN_SYSTEM_PLAYER
    QSKIP(kMotorNackIgnored);
#endif
    // Kept because gPort is about to be pointed at a port where nothing listens, and the later
    // attempts have to find the real server again.
    const quint16 serverPort = server->port();
    gPort = loopback::unusedPort();
    Output o = connectNow();
    QVERIFY(!w->connected);
    QVERIFY(o.err.startsWith("PlayerClient::Connect()(-1) : connect call on"));

    gPort = serverPort;
    sim::Faults refuse;
    refuse.refuseMotorPower = true;
    server->setFaults(refuse);
    o = connectNow();
    QVERIFY(!w->connected);
    // Remembered so that the successful attempt can be shown to use a new client and a new proxy
    // instead of those left by the refused one.
    PlayerCc::PlayerClient* failedClient = w->robot;
    PlayerCc::Position2dProxy* failedProxy = w->positionProxy;
    QVERIFY(failedClient && failedProxy);
    QVERIFY(w->connectButton->isEnabled());

    server->setFaults(sim::Faults());
    // The third attempt goes through the button itself, which must have stayed usable after two
    // failures.
    o = captured([&] { QTest::mouseClick(w->connectButton, Qt::LeftButton); });
    track();
    QCOMPARE(o.out, QByteArray(kConnected));
    QCOMPARE(o.err, QByteArray());
    QVERIFY(w->connected);
    QVERIFY(w->robot != failedClient);
    QVERIFY(w->positionProxy != failedProxy);

    // One press gives one drive command, its release one stop; one click one snapshot.
    markRecords();
    o = captured([&] {
        QTest::mousePress(w->forwardButton, Qt::LeftButton);
        QTest::mouseRelease(w->forwardButton, Qt::LeftButton);
    });
    QCOMPARE(o.out, QByteArray("\nMoving Forward at 0.100000 m/sec\n"));
    VERIFY_VELOCITIES(velocitiesSinceMark(), (std::vector<Velocity>{{0.1, 0, 0, 1}, {0, 0, 0, 1}}));
    o = captured([&] { QTest::mouseClick(w->cameraButton, Qt::LeftButton); });
    QCOMPARE(o.out, cameraSummary() + "\n");
    // A click coupled twice would have taken two pictures and left a second file with the next
    // number.
    QVERIFY(QFile::exists("camera0000.ppm"));
    QVERIFY(!QFile::exists("camera0001.ppm"));
}

void TestConsole::failedCameraStageCostsOnlyTheCameraButton_data()
{
    // Two ways to lose the camera: a server that has one and refuses it, and a server that offers
    // none. Both have to end in the same report and the same state.
    QTest::addColumn<bool>("noCameraDevice");
    QTest::newRow("camera refused") << false;
    QTest::newRow("no camera device") << true;
}

void TestConsole::failedCameraStageCostsOnlyTheCameraButton()
{
    QFETCH(bool, noCameraDevice);
    if (noCameraDevice) {
        sim::Options options;
        options.camera = false;
        startServer(options);
    } else {
        sim::Faults f;
        f.refuseCamera = true;
        server->setFaults(f);
    }

    Output o = connectNow();
    // The notice is complete, with the normalized speed, because the camera is tried as a stage of
    // its own that does not undo the first.
    QCOMPARE(o.out, QByteArray(kConnected));
#ifdef TOVRIN_SYSTEM_PLAYER
    QCOMPARE(o.err, QByteArray("CameraProxy::CameraProxy()(-1) : could not subscribe\n"));
#else
    QCOMPARE(QString::fromUtf8(o.err),
             QStringLiteral("CameraProxy::CameraProxy()(-1) : could not subscribe to camera:0 on "
                            "[127.0.0.1:%1]: got NACK from request player:0:request:3\n")
                 .arg(port()));
#endif
    QVERIFY(w->connected);
    QVERIFY(!w->cameraProxy);
    verifyPad(true, false);
    QVERIFY(!w->connectButton->isEnabled());

    // The snapshot keys do nothing; driving works.
    markRecords();
    // The digit, the letter and the button all lead to a snapshot. click() on a disabled button
    // does nothing, while the keys do not depend on the button and need the console's own check
    // for a missing camera.
    o = captured([&] {
        pressAndRelease(Qt::Key_5);
        pressAndRelease(Qt::Key_K);
        w->cameraButton->click();
    });
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray());
    QVERIFY(!QFile::exists("camera0000.ppm"));
    const std::vector<sim::Received> r = sinceMark();
    // Not even a request for data may be sent, since there is no camera proxy that could use the
    // answer.
    QVERIFY(!std::any_of(r.begin(), r.end(), [](const sim::Received& m) {
        return isRequest(m, kPlayerInterface, kPlayerReqData);
    }));
    markRecords();
    o = captured([&] { QTest::mouseClick(w->rotateCCWButton, Qt::LeftButton); });
    QCOMPARE(o.out, QByteArray("\nTurning Left at 90 deg/sec\n"));
    // A click is a press and a release, so it gives a drive followed by a stop.
    VERIFY_VELOCITIES(velocitiesSinceMark(),
                      (std::vector<Velocity>{{0, 0, radians(90), 1}, {0, 0, 0, 1}}));
}

void TestConsole::drivingThroughProxyOfFailedMotorStage()
{
#ifdef TOVRIN_SYSTEM_PLAYER
    QSKIP(kMotorNackIgnored);
#endif
    sim::Faults f;
    f.refuseMotorPower = true;
    server->setFaults(f);
    connectNow();
    // The special state of this test: not connected as far as the window is concerned, but with a
    // proxy that can send.
    QVERIFY(!w->connected && w->positionProxy);

    // The keys reach the drive commands, which send the speeds stored before (none).
    markRecords();
    const Output o = captured([&] { pressAndRelease(Qt::Key_8); });
    QCOMPARE(o.out, QByteArray("\nMoving Forward at 0.000000 m/sec\n"));
    QCOMPARE(o.err, QByteArray());
    // Two equal commands with different causes: the press sends a forward move at the stored speed
    // of 0, and the release sends the stop.
    VERIFY_VELOCITIES(velocitiesSinceMark(), (std::vector<Velocity>{{0, 0, 0, 1}, {0, 0, 0, 1}}));
    QCOMPARE(int(w->currentMove), 0);
}

// The simulator offers index 0 only, so -i 1 asks for position2d:1 and is refused.
void TestConsole::deviceIndexGoesIntoTheOpenRequest()
{
    // Changed with the window already open, which works because the index is read at the
    // connection.
    gIndex = 1;
    const Output o = connectNow();
    // The client is made before the device is opened, so the notice appears although the attempt
    // fails.
    QCOMPARE(o.out, QByteArray("\nDone Creating robot as PlayerClient\n"));
#ifdef TOVRIN_SYSTEM_PLAYER
    // The real library's report names neither the device nor the server.
    QCOMPARE(o.err, QByteArray("Position2dProxy::Position2dProxy()(-1) : could not subscribe\n"));
#else
    QCOMPARE(QString::fromUtf8(o.err),
             QStringLiteral("Position2dProxy::Position2dProxy()(-1) : could not subscribe to "
                            "position2d:1 on [127.0.0.1:%1]: got NACK from request "
                            "player:0:request:3\n")
                 .arg(port()));
#endif
    QVERIFY(!w->connected);
    verifyPad(false, false);
    QStringList opens;
    // The records are read without a fence, since no proxy was stored. The refusal has already
    // been answered, so the server must have seen the request.
    for (const sim::Received& m : server->received())
        if (isRequest(m, kPlayerInterface, kPlayerReqDev))
            opens << QStringLiteral("open %1:%2").arg(m.devInterf).arg(m.devIndex);
    // Just one open: after the refusal the console neither tries another index nor goes on to the
    // camera.
    QCOMPARE(opens, QStringList({"open 4:1"}));
}

// ---- snapshot ---------------------------------------------------------------------------

void TestConsole::snapshotOnCompleteClick()
{
    connectNow();
    // The second round shows that the file number counts up and that the first picture is not
    // written over.
    for (const char* name : {"camera0000.ppm", "camera0001.ppm"}) {
        markRecords();
        const Output o = captured([&] { QTest::mouseClick(w->cameraButton, Qt::LeftButton); });
        QCOMPARE(o.out, cameraSummary() + "\n");
        // The summary begins with the picture's width and height, separated by tabs.
        QVERIFY(o.out.startsWith("320\t240\t"));
        QCOMPARE(o.err, QByteArray());

        QFile file(QString::fromLatin1(name));
        QVERIFY2(file.open(QIODevice::ReadOnly), name);
        const QByteArray ppm = file.readAll();
        const QByteArray header = "P6\n320 240\n255\n";
        QVERIFY(ppm.startsWith(header));
        // A binary PPM is its header followed by three bytes per pixel: 15 + 320 * 240 * 3 =
        // 230415 bytes. A picture cut short would have the right start but not this size.
        QCOMPARE(ppm.size(), header.size() + 320 * 240 * 3);

        // One data round per snapshot; no drive command.
        const std::vector<sim::Received> r = sinceMark();
        QCOMPARE(std::count_if(r.begin(), r.end(),
                               [](const sim::Received& m) {
                                   return isRequest(m, kPlayerInterface, kPlayerReqData);
                               }),
                 long(1));
        // A snapshot must not touch the motion, not even with a stop.
        QCOMPARE(std::count_if(r.begin(), r.end(), isVelocity), long(0));
    }
    QVERIFY(!QFile::exists("camera0002.ppm"));
    verifyPad(true, true);
}

void TestConsole::snapshotNeedsCompleteClick()
{
    connectNow();
    markRecords();
    const Output o = captured([&] {
        QTest::mousePress(w->cameraButton, Qt::LeftButton);
        // The release lands 20 pixels right of the button and 20 above it. Qt then gives pressed
        // and released but not clicked, so this fails if the snapshot hangs on either of the other
        // two signals.
        QTest::mouseRelease(w->cameraButton, Qt::LeftButton, Qt::NoModifier,
                            QPoint(w->cameraButton->width() + 20, -20));
    });
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray());
    // The row has its own working directory, which starts empty, so any file at all would come
    // from the console.
    QVERIFY(QDir().entryList(QDir::Files).isEmpty());
    const std::vector<sim::Received> r = sinceMark();
    QVERIFY(!std::any_of(r.begin(), r.end(), [](const sim::Received& m) {
        return isRequest(m, kPlayerInterface, kPlayerReqData);
    }));
}

void TestConsole::failedSnapshotDisablesWholePad()
{
    connectNow();
    // A working directory that no longer exists cannot take the file, even for root.
    const QString gone = workDir->filePath("gone");
    QVERIFY(QDir().mkdir(gone));
    QVERIFY(QDir::setCurrent(gone));
    // The directory is removed after it has been entered. The process stays in a place without a
    // name, where a new file cannot be made.
    QVERIFY(QDir().rmdir(gone));

    Output o = captured([&] { QTest::mouseClick(w->cameraButton, Qt::LeftButton); });
#ifdef TOVRIN_SYSTEM_PLAYER
    // The real libplayerc++'s SaveFrame does not report a file it could not write: the
    // console shows the summary as for a stored snapshot, and the pad stays enabled.
    QCOMPARE(o.out, cameraSummary() + "\n");
    QCOMPARE(o.err, QByteArray());
    verifyPad(true, true);
    return;
#endif
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray("CameraProxy::SaveFrame()(-1) : could not write camera0000.ppm: "
                               "No such file or directory\n"));
    // The failure disables the drive buttons too, not only the camera button, although the link
    // still works.
    verifyPad(false, false);
    QVERIFY(!w->connectButton->isEnabled());
    // The proxy stays, which lets the K key below take a picture once the directory is usable
    // again.
    QVERIFY(w->cameraProxy);

    // The keys still drive and still try snapshots.
    markRecords();
    // Keys go to the window and not through the buttons, so the disabled pad does not hold them
    // back.
    o = captured([&] { pressAndRelease(Qt::Key_I); });
    QCOMPARE(o.out, QByteArray("\nMoving Forward at 0.100000 m/sec\n"));
    VERIFY_VELOCITIES(velocitiesSinceMark(), (std::vector<Velocity>{{0.1, 0, 0, 1}, {0, 0, 0, 1}}));
    QVERIFY(QDir::setCurrent(workDir->path()));
    o = captured([&] { pressAndRelease(Qt::Key_K); });
    QCOMPARE(o.err, QByteArray());
    QCOMPARE(o.out, cameraSummary() + "\n");
    // Only the number of files is checked, not the name: one picture from the second attempt and
    // nothing left from the failed one.
    QCOMPARE(QDir().entryList({"camera*.ppm"}, QDir::Files).size(), 1);
}

// ---- motion state and drive commands ----------------------------------------------------

void TestConsole::driveCommandSigns_data()
{
    QTest::addColumn<DriveSignsRow>("row");
    // Most commands start once from positive and once from negative speeds and must send the same
    // both times. The rows from 0 also check that no negative zero is sent, since the comparison
    // text would show "-0".
    const DriveSignsRow rows[] = {
        {"moveForward", 0.25, 45, 0.25, 0, "\nMoving Forward at 0.250000 m/sec\n", 0.25, 45, 9},
        {"moveForward", -0.25, -45, 0.25, 0, "\nMoving Forward at 0.250000 m/sec\n", 0.25, -45, 9},
        {"moveForwardLeft", 0.25, 45, 0.25, 45,
         "\nMoving Forward-Left at 0.250000 m/sec and 45 deg/sec\n", 0.25, 45, 8},
        {"moveForwardLeft", -0.25, -45, 0.25, 45,
         "\nMoving Forward-Left at 0.250000 m/sec and 45 deg/sec\n", 0.25, 45, 8},
        {"moveForwardRight", 0.25, 45, 0.25, -45,
         "\nMoving Forward-Right at 0.250000 m/sec and -45 deg/sec\n", 0.25, -45, 10},
        {"moveForwardRight", -0.25, -45, 0.25, -45,
         "\nMoving Forward-Right at 0.250000 m/sec and -45 deg/sec\n", 0.25, -45, 10},
        {"moveBackward", 0.25, 45, -0.25, 0, "\nMoving Backward at -0.250000 m/sec\n", -0.25, 45,
         2},
        {"moveBackward", -0.25, -45, -0.25, 0, "\nMoving Backward at -0.250000 m/sec\n", -0.25, -45,
         2},
        {"moveBackwardLeft", 0.25, 45, -0.25, -45,
         "\nMoving Backward-Left at -0.250000 m/sec and -45 deg/sec\n", -0.25, -45, 1},
        {"moveBackwardLeft", -0.25, -45, -0.25, -45,
         "\nMoving Backward-Left at -0.250000 m/sec and -45 deg/sec\n", -0.25, -45, 1},
        {"moveBackwardRight", 0.25, 45, -0.25, 45,
         "\nMoving Backward-Right at -0.250000 m/sec and 45 deg/sec\n", -0.25, 45, 3},
        {"moveBackwardRight", -0.25, -45, -0.25, 45,
         "\nMoving Backward-Right at -0.250000 m/sec and 45 deg/sec\n", -0.25, 45, 3},
        {"rotateCCW", 0.25, 45, 0, 45, "\nTurning Left at 45 deg/sec\n", 0.25, 45, 4},
        {"rotateCCW", -0.25, -45, 0, 45, "\nTurning Left at 45 deg/sec\n", -0.25, 45, 4},
        {"rotateCW", 0.25, 45, 0, -45, "\nTurning Right at -45 deg/sec\n", 0.25, -45, 6},
        {"rotateCW", -0.25, -45, 0, -45, "\nTurning Right at -45 deg/sec\n", -0.25, -45, 6},
        {"rotateCCW", 0, 0, 0, 0, "\nTurning Left at 0 deg/sec\n", 0, 0, 4},
        {"moveBackward", 0, 0, 0, 0, "\nMoving Backward at 0.000000 m/sec\n", 0, 0, 2},
    };
    // The signs belong in the row's name, because otherwise the two rows of one slot would read
    // alike.
    for (const DriveSignsRow& r : rows)
        QTest::addRow("%s from %+g m/s %+d deg/s", r.slot, r.startLinear, r.startDegrees) << r;
}

void TestConsole::driveCommandSigns()
{
    QFETCH(DriveSignsRow, row);

    connectNow();
    // The linear speed is set past the slider, but the turn rate goes through its setter, so that
    // the stored value in radians matches the degrees.
    w->linearSpeed = row.startLinear;
    w->setAngularSpeedInDegrees(row.startDegrees);

    // The same command twice: the signs are forced, never toggled.
    for (int i = 0; i < 2; ++i) {
        markRecords();
        // A failed check inside the lambda leaves only the lambda. The test then goes on, and the
        // comparisons below fail too because nothing was printed or sent.
        const Output o = captured([&] { QVERIFY(QMetaObject::invokeMethod(w, row.slot)); });
        QCOMPARE(o.out, QByteArray(row.line));
        QCOMPARE(o.err, QByteArray());
        VERIFY_VELOCITIES(
            velocitiesSinceMark(),
            (std::vector<Velocity>{{row.sentForward, 0, radians(row.sentDegrees), 1}}));
        // Checked after both passes: a command that flipped the sign instead of setting it would
        // come out right once and wrong the second time.
        QCOMPARE(w->linearSpeed, row.storedLinear);
        QCOMPARE(w->angularSpeedDegrees, row.storedDegrees);
        QVERIFY(w->angularSpeed == radians(row.storedDegrees));
        QCOMPARE(int(w->currentMove), row.code);
    }
}

void TestConsole::padButtonsDriveOnPressAndStopOnRelease_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<double>("sentForward");
    QTest::addColumn<int>("sentDegrees");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("code");

    for (const DriveAtStart& d : kDrives)
        QTest::newRow(d.name) << QString::fromLatin1(d.button) << d.forward << d.degrees
                              << QByteArray(d.line) << d.code;
}

void TestConsole::padButtonsDriveOnPressAndStopOnRelease()
{
    QFETCH(QString, button);
    QFETCH(double, sentForward);
    QFETCH(int, sentDegrees);
    QFETCH(QByteArray, line);
    QFETCH(int, code);

    connectNow();
    QToolButton* b = padButton(button);
    // Catches a name in the drive table that padButton() does not know, before the pointer is
    // used.
    QVERIFY(b);
    markRecords();
    Output o = captured([&] { QTest::mousePress(b, Qt::LeftButton); });
    QCOMPARE(o.out, line);
    // Checked while the button is still down, so the drive must have gone out on the press. The
    // call also moves the mark, and the list after the release holds the stop alone.
    VERIFY_VELOCITIES(velocitiesSinceMark(),
                      (std::vector<Velocity>{{sentForward, 0, radians(sentDegrees), 1}}));
    QCOMPARE(int(w->currentMove), code);

    o = captured([&] { QTest::mouseRelease(b, Qt::LeftButton); });
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray());
    // Exactly one stop, silent on both outputs, unlike a drive command, which prints its line.
    VERIFY_VELOCITIES(velocitiesSinceMark(), (std::vector<Velocity>{{0, 0, 0, 1}}));
    QCOMPARE(int(w->currentMove), 0);
}

void TestConsole::stopMovingKeepsSpeeds()
{
    connectNow();
    // Backward-left is chosen because it stores both speeds as negative, so the checks below show
    // that the stop keeps the signs as well as the amounts.
    captured([&] { w->moveBackwardLeft(); });
    markRecords();
    const Output o = captured([&] { w->stopMoving(); });
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray());
    VERIFY_VELOCITIES(velocitiesSinceMark(), (std::vector<Velocity>{{0, 0, 0, 1}}));
    QCOMPARE(int(w->currentMove), 0);
    QCOMPARE(w->linearSpeed, -0.1);
    QCOMPARE(w->angularSpeedDegrees, -90);
}

void TestConsole::refreshCurrentMove_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<double>("sentForward");
    QTest::addColumn<int>("sentDegrees");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("codeAfter");

    // Every other code re-sends the stop.
    const QByteArray none;
    // 0 is the stopped state, so refreshing it sends a stop again and prints nothing.
    QTest::newRow("0 stopped") << 0 << 0.0 << 0 << none << 0;
    // Goes through 1 to 10 so that the gaps 5 and 7 get rows of their own: their refresh sends a
    // stop and sets the code to 0.
    for (int code = 1; code <= 10; ++code) {
        if (const DriveAtStart* d = driveWithCode(code))
            QTest::addRow("%d %s", code, d->name)
                << code << d->forward << d->degrees << QByteArray(d->line) << code;
        else
            QTest::addRow("%d unused", code) << code << 0.0 << 0 << none << 0;
    }
    QTest::newRow("11 beyond") << 11 << 0.0 << 0 << none << 0;
    QTest::newRow("255 beyond") << 255 << 0.0 << 0 << none << 0;
}

void TestConsole::refreshCurrentMove()
{
    QFETCH(int, code);
    QFETCH(double, sentForward);
    QFETCH(int, sentDegrees);
    QFETCH(QByteArray, line);
    QFETCH(int, codeAfter);

    connectNow();
    // Written straight into the field, since no command of the console leaves an unused code
    // there. The decltype cast spares the test from naming the field's type.
    w->currentMove = static_cast<decltype(w->currentMove)>(code);
    markRecords();
    const Output o = captured([&] { w->refreshCurrentMove(); });
    QCOMPARE(o.out, line);
    QCOMPARE(o.err, QByteArray());
    VERIFY_VELOCITIES(velocitiesSinceMark(),
                      (std::vector<Velocity>{{sentForward, 0, radians(sentDegrees), 1}}));
    // An unused code does not survive: the stop that is sent for it also resets the field.
    QCOMPARE(int(w->currentMove), codeAfter);
}

void TestConsole::slidersStoreSpeedsAndSendNothing()
{
    connectNow();
    // Backing up leaves -0.1 in the window, so a slider that kept the old sign would store -0.3
    // below.
    captured([&] { w->moveBackward(); });
    markRecords();
    Output o = captured([&] {
        w->linearSpeedSlider->setValue(30);
        w->angularSpeedSlider->setValue(45);
    });
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(w->linearSpeed, 0.3); // positive whatever the move
    QCOMPARE(w->angularSpeedDegrees, 45);
    QVERIFY(w->angularSpeed == radians(45));
    // A slider change during a move does not reach the robot until the next command. The Control
    // and plus or minus steps differ in this, as they issue the move again themselves.
    VERIFY_VELOCITIES(velocitiesSinceMark(), std::vector<Velocity>());

    // The next command sends the new speed with its own sign.
    o = captured([&] { w->moveBackward(); });
    QCOMPARE(o.out, QByteArray("\nMoving Backward at -0.300000 m/sec\n"));
    // The slider stored +45, and turning right makes it -45 before it is sent.
    o = captured([&] { w->rotateCW(); });
    QCOMPARE(o.out, QByteArray("\nTurning Right at -45 deg/sec\n"));
    VERIFY_VELOCITIES(velocitiesSinceMark(),
                      (std::vector<Velocity>{{-0.3, 0, 0, 1}, {0, 0, radians(-45), 1}}));
    o = captured([&] { w->angularSpeedSlider->setValue(270); });
    QCOMPARE(w->angularSpeedDegrees, 270);
    QCOMPARE(o.out, QByteArray());
}

void TestConsole::normalizeSliderSpeed_data()
{
    QTest::addColumn<double>("speed");
    QTest::addColumn<int>("value");
    // The result is the amount of the speed in hundredths, cut off and not rounded: 0.199 gives
    // 19.9 and so 19, and -0.506 gives 50. The results may lie outside the slider's range, as 4
    // and 55 do; the slider itself limits them later.
    QTest::newRow("0.1") << 0.1 << 10;
    QTest::newRow("-0.2") << -0.2 << 20;
    QTest::newRow("0.045 truncates") << 0.045 << 4;
    QTest::newRow("0.199 truncates") << 0.199 << 19;
    QTest::newRow("0.55") << 0.55 << 55;
    QTest::newRow("-0.506") << -0.506 << 50;
    QTest::newRow("0") << 0.0 << 0;
}

void TestConsole::normalizeSliderSpeed()
{
    QFETCH(double, speed);
    QFETCH(int, value);
    // A value unlike any row's, so the test notices if the function used the stored speed in place
    // of its argument or wrote to it.
    w->linearSpeed = 0.33;
    // No row expects -1, so a call that never ran cannot pass.
    int result = -1;
    const Output o = captured([&] { result = w->normalizeSliderSpeed(speed); });
    QCOMPARE(result, value);
    QCOMPARE(o.out, QByteArray("\nNormalized Speed is ") + QByteArray::number(value));
    QCOMPARE(w->linearSpeed, 0.33);
    // The function only calculates and prints. Moving the slider is left to its caller.
    QCOMPARE(w->linearSpeedSlider->value(), 5);
}

void TestConsole::reversals()
{
    w->linearSpeed = 0.25;
    // Set through the setter so that the radians start out in step with the degrees; the reversal
    // then has to change both.
    w->setAngularSpeedInDegrees(-60);
    w->reverseSpeed();
    w->reverseTurnRate();
    QCOMPARE(w->linearSpeed, -0.25);
    QCOMPARE(w->angularSpeedDegrees, 60);
    QVERIFY(w->angularSpeed == radians(60));
    w->setAngularSpeedInDegrees(7);
    QVERIFY(w->angularSpeed == (7 * kPi) / 180); // multiplied before dividing
}

void TestConsole::failedSendReportsAndKeepsCurrentMove()
{
#ifdef TOVRIN_SYSTEM_PLAYER
    QSKIP(kFirstSendAfterCloseSucceeds);
#endif
    connectNow();
    captured([&] { w->moveForward(); });
    server->closeAllClients();
    // The close takes effect on its own time. Without waiting for the server's own record of it,
    // the next command could still go out and the expected error would be missing.
    QVERIFY(server->waitFor([](const std::vector<sim::Received>& r) {
        return std::any_of(r.begin(), r.end(), [](const sim::Received& m) {
            return m.event == sim::Event::Disconnect;
        });
    }));
    // The part of the report that is the same for each failing call here; the name of the call
    // that failed is put in front of it.
    const QByteArray report =
        "connection to [127.0.0.1:" + port().toLatin1() + "] closed by the server\n";

    Output o = captured([&] { w->moveBackward(); });
    // The line of a move is printed only after its command was sent, so a failed send prints
    // nothing on standard output.
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, "Position2dProxy::SetSpeed()(-1) : " + report);
    verifyPad(false, false);
    // Still the forward move from before the close. The new code is stored only after a successful
    // send, so the field names the last move the robot was really given.
    QCOMPARE(int(w->currentMove), 9);
    QCOMPARE(w->linearSpeed, -0.1); // the sign change stays

    // A failed stop keeps the move, so a later refresh re-issues it.
    o = captured([&] { w->stopMoving(); });
    QCOMPARE(o.err, "Position2dProxy::SetSpeed()(-1) : " + report);
    QCOMPARE(int(w->currentMove), 9);
    o = captured([&] { w->refreshCurrentMove(); });
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, "Position2dProxy::SetSpeed()(-1) : " + report);
    // The refresh issued the forward move again, which made the speed positive before its send
    // failed. This proves that code 9 was still in force after the failed stop.
    QCOMPARE(w->linearSpeed, 0.1);
    QVERIFY(w->positionProxy);
    // After a lost link the window keeps its proxy and offers no new connection.
    QVERIFY(!w->connectButton->isEnabled());
}

// ---- the operator leaving ----------------------------------------------------------------

void TestConsole::stopWhenOperatorLeaves_data()
{
    QTest::addColumn<bool>("close"); // otherwise another window becomes active
    // The slot invoked before leaving. An empty text means connected but not yet moved, and "-"
    // means not connected at all.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<int>("stops");

    for (bool close : {true, false}) {
        const char* how = close ? "close" : "deactivate";
        QTest::addRow("%s while moving", how) << close << QByteArray("moveForwardLeft") << 1;
        QTest::addRow("%s while rotating", how) << close << QByteArray("rotateCW") << 1;
        // Leaving sends a stop only while a move is on, so these rows expect none beyond the
        // operator's own.
        QTest::addRow("%s after a stop", how) << close << QByteArray("stopMoving") << 0;
        QTest::addRow("%s before any move", how) << close << QByteArray() << 0;
        QTest::addRow("%s unconnected", how) << close << QByteArray("-") << 0;
    }
}

void TestConsole::stopWhenOperatorLeaves()
{
    QFETCH(bool, close);
    QFETCH(QByteArray, before);
    QFETCH(int, stops);

    if (before != "-") {
        connectNow();
        if (!before.isEmpty()) {
            // A forward move always comes first, so that the stop in the "after a stop" rows ends
            // a real move.
            captured([&] { QMetaObject::invokeMethod(w, "moveForward"); });
            captured([&] { QMetaObject::invokeMethod(w, before.constData()); });
        }
        // The mark comes after the preparation, so only what leaving the window causes is counted.
        markRecords();
    }
    w->activateWindow();
    // The window has to be active first, or there would be no activation to lose and the test
    // would wait for nothing.
    QVERIFY(QTest::qWaitForWindowActive(w));

    QWidget other;
    const Output o = captured([&] {
        if (close) {
            QVERIFY(w->close());
        } else {
            other.show();
            other.activateWindow();
            // The window system reports the change of the active window through the event loop,
            // which this check keeps running until it has come.
            QTRY_VERIFY(!w->isActiveWindow());
        }
    });
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray());
    if (before == "-") {
        QCOMPARE(server->clientCount(), 0);
        return;
    }
    // The constructor with a count gives a list of 0 or 1 equal stops, which fits both kinds of
    // row.
    VERIFY_VELOCITIES(velocitiesSinceMark(), std::vector<Velocity>(size_t(stops), {0, 0, 0, 1}));
    QCOMPARE(int(w->currentMove), 0);

    // Coming back and leaving again while stopped sends nothing more.
    if (!close) {
        w->activateWindow();
        QTRY_VERIFY(w->isActiveWindow());
        other.activateWindow();
        QTRY_VERIFY(!w->isActiveWindow());
        // The move is already 0 after the first time, so leaving again has nothing to stop.
        VERIFY_VELOCITIES(velocitiesSinceMark(), std::vector<Velocity>());
    }
}

void TestConsole::stopSignalEndsLikeClosingTheWindow_data()
{
    QTest::addColumn<int>("signal");
    // The rows with false send the signal before exec() starts. It must not be lost: the window
    // has to close once the loop runs.
    QTest::addColumn<bool>("inLoop"); // raised while the event loop runs, or just before it
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<int>("stops");

    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
        QTest::addRow("%s while moving", name) << sig << true << QByteArray("moveForwardLeft") << 1;
        QTest::addRow("%s while rotating, before the loop", name)
            << sig << false << QByteArray("rotateCW") << 1;
        QTest::addRow("%s after a stop", name) << sig << true << QByteArray("stopMoving") << 0;
        QTest::addRow("%s unconnected", name) << sig << true << QByteArray("-") << 0;
    }
}

void TestConsole::stopSignalEndsLikeClosingTheWindow()
{
    QFETCH(int, signal);
    QFETCH(bool, inLoop);
    QFETCH(QByteArray, before);
    QFETCH(int, stops);

    // Installs the handling of the stop signals for this window. It comes first, since an
    // unhandled SIGTERM would end the whole test program.
    QVERIFY2(closeOnStopSignals(w), std::strerror(errno));
    struct sigaction current = {};
    // With a null new action, sigaction only reads what is set for the signal and changes nothing.
    QCOMPARE(::sigaction(signal, nullptr, &current), 0);
    if (signal == SIGHUP && current.sa_handler == SIG_IGN)
        QSKIP("SIGHUP was ignored when this test started (nohup); the console keeps that");

    if (before != "-") {
        connectNow();
        captured([&] { QMetaObject::invokeMethod(w, "moveForward"); });
        captured([&] { QMetaObject::invokeMethod(w, before.constData()); });
        markRecords();
    }

    // exec() gives 0 for a normal end and 99 from the timer below, so -1 is left only if the loop
    // was not reached.
    int status = -1;
    const Output o = captured([&] {
        QTimer hang; // only catches a loop that never ends
        // If the signal is not noticed, the loop ends after 30 seconds with 99 and the status
        // check fails, instead of the test hanging without a report.
        hang.setSingleShot(true);
        QObject::connect(&hang, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        hang.start(30000);
        // A single shot of 0 ms fires as soon as the loop runs, so the signal arrives inside
        // exec().
        if (inLoop)
            QTimer::singleShot(0, [signal] { ::raise(signal); });
        else
            ::raise(signal);
        status = QApplication::exec();
    });
    // 0 means the loop ended as it does when the last window closes.
    QCOMPARE(status, 0);
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray());
    QVERIFY(!w->isVisible());
    if (before == "-") {
        QCOMPARE(server->clientCount(), 0);
        return;
    }
    VERIFY_VELOCITIES(velocitiesSinceMark(), std::vector<Velocity>(size_t(stops), {0, 0, 0, 1}));
    QCOMPARE(int(w->currentMove), 0);
}

// ---- keyboard ---------------------------------------------------------------------------

void TestConsole::keyMap_data()
{
    QTest::addColumn<KeyRow>("row");

    // From a forward-left move at 0.1 m/s and 90 deg/s.
    const int none = Qt::NoModifier;
    const int keypad = Qt::KeypadModifier;
    // Looks the text up by the move's code. The codes used here all have a row in the drive table,
    // so the pointer is not checked.
    auto line = [](int code) { return QByteArray(driveWithCode(code)->line); };
    const QByteArray fl = line(8), f = line(9), fr = line(10), ccw = line(4), cw = line(6),
                     bl = line(1), b = line(2), br = line(3);
    // Only a marker. The summary depends on the picture taken, so keyMap() works it out after the
    // key press.
    const QByteArray snap = "snapshot";

    // The steps change the speed by a tenth and the turn rate by 30: from 0.1 m/s, plus sends 0.11
    // and minus 0.09, and from 90 deg/s, Control-plus sends 120 and Control-minus 60. Control
    // alone does nothing, so that it can be held for such a step. Other keys without an action,
    // Shift and Alt among them, stop the robot on the press.
    const KeyRow rows[] = {
        {"7", Qt::Key_7, none, fl, true, 0.1, 90, 8, true},
        {"keypad 7", Qt::Key_7, keypad, fl, true, 0.1, 90, 8, true},
        {"U", Qt::Key_U, none, fl, true, 0.1, 90, 8, true},
        {"Shift-U", Qt::Key_U, Qt::ShiftModifier, fl, true, 0.1, 90, 8, true},
        {"8", Qt::Key_8, none, f, true, 0.1, 0, 9, true},
        {"keypad 8", Qt::Key_8, keypad, f, true, 0.1, 0, 9, true},
        {"Control-8", Qt::Key_8, Qt::ControlModifier, f, true, 0.1, 0, 9, true},
        {"I", Qt::Key_I, none, f, true, 0.1, 0, 9, true},
        {"9", Qt::Key_9, none, fr, true, 0.1, -90, 10, true},
        {"keypad 9", Qt::Key_9, keypad, fr, true, 0.1, -90, 10, true},
        {"O", Qt::Key_O, none, fr, true, 0.1, -90, 10, true},
        {"4", Qt::Key_4, none, ccw, true, 0, 90, 4, true},
        {"keypad 4", Qt::Key_4, keypad, ccw, true, 0, 90, 4, true},
        {"J", Qt::Key_J, none, ccw, true, 0, 90, 4, true},
        {"5", Qt::Key_5, none, snap, false, 0, 0, 8, false},
        {"keypad 5", Qt::Key_5, keypad, snap, false, 0, 0, 8, false},
        {"K", Qt::Key_K, none, snap, false, 0, 0, 8, false},
        {"6", Qt::Key_6, none, cw, true, 0, -90, 6, true},
        {"keypad 6", Qt::Key_6, keypad, cw, true, 0, -90, 6, true},
        {"L", Qt::Key_L, none, cw, true, 0, -90, 6, true},
        {"1", Qt::Key_1, none, bl, true, -0.1, -90, 1, true},
        {"keypad 1", Qt::Key_1, keypad, bl, true, -0.1, -90, 1, true},
        {"M", Qt::Key_M, none, bl, true, -0.1, -90, 1, true},
        {"2", Qt::Key_2, none, b, true, -0.1, 0, 2, true},
        {"keypad 2", Qt::Key_2, keypad, b, true, -0.1, 0, 2, true},
        {"comma", Qt::Key_Comma, none, b, true, -0.1, 0, 2, true},
        {"3", Qt::Key_3, none, br, true, -0.1, 90, 3, true},
        {"keypad 3", Qt::Key_3, keypad, br, true, -0.1, 90, 3, true},
        {"period", Qt::Key_Period, none, br, true, -0.1, 90, 3, true},
        {"plus", Qt::Key_Plus, none,
         "\nMoving Forward-Left at 0.110000 m/sec and 90 deg/sec\n\nNormalized Speed is 11", true,
         0.11, 90, 8, false},
        {"keypad plus", Qt::Key_Plus, keypad,
         "\nMoving Forward-Left at 0.110000 m/sec and 90 deg/sec\n\nNormalized Speed is 11", true,
         0.11, 90, 8, false},
        {"minus", Qt::Key_Minus, none,
         "\nMoving Forward-Left at 0.090000 m/sec and 90 deg/sec\n\nNormalized Speed is 9", true,
         0.09, 90, 8, false},
        {"Control-plus", Qt::Key_Plus, Qt::ControlModifier,
         "\nMoving Forward-Left at 0.100000 m/sec and 120 deg/sec\n", true, 0.1, 120, 8, false},
        {"Control-Shift-plus", Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier,
         "\nMoving Forward-Left at 0.100000 m/sec and 120 deg/sec\n", true, 0.1, 120, 8, false},
        {"Control-minus", Qt::Key_Minus, Qt::ControlModifier,
         "\nMoving Forward-Left at 0.100000 m/sec and 60 deg/sec\n", true, 0.1, 60, 8, false},
        {"keypad Control-minus", Qt::Key_Minus, Qt::ControlModifier | Qt::KeypadModifier,
         "\nMoving Forward-Left at 0.100000 m/sec and 60 deg/sec\n", true, 0.1, 60, 8, false},
        {"Control", Qt::Key_Control, Qt::ControlModifier, "", false, 0, 0, 8, false},
        {"Shift", Qt::Key_Shift, Qt::ShiftModifier, "", true, 0, 0, 0, false},
        {"Alt", Qt::Key_Alt, Qt::AltModifier, "", true, 0, 0, 0, false},
        {"A", Qt::Key_A, none, "", true, 0, 0, 0, false},
        {"0", Qt::Key_0, none, "", true, 0, 0, 0, false},
        {"Space", Qt::Key_Space, none, "", true, 0, 0, 0, false},
        {"Up", Qt::Key_Up, none, "", true, 0, 0, 0, false},
        {"equal", Qt::Key_Equal, none, "", true, 0, 0, 0, false},
    };
    for (const KeyRow& r : rows)
        QTest::newRow(r.name) << r;
}

void TestConsole::keyMap()
{
    QFETCH(KeyRow, row);
    const auto mods = Qt::KeyboardModifiers(row.modifiers);

    connectNow();
    captured([&] { w->moveForwardLeft(); });
    markRecords();

    Output o = captured([&] { sendKey(QEvent::KeyPress, row.key, mods); });
    QCOMPARE(o.err, QByteArray());
    // The summary is asked for after the press, when the camera proxy holds the picture just
    // taken.
    if (row.out == "snapshot") {
        QCOMPARE(o.out, cameraSummary() + "\n");
        QVERIFY(QFile::exists("camera0000.ppm"));
    } else {
        QCOMPARE(o.out, row.out);
        // Guards against a key that drives and also takes a picture.
        QVERIFY(!QFile::exists("camera0000.ppm"));
    }
    const std::vector<Velocity> sent = velocitiesSinceMark();
    QCOMPARE(sent.size(), size_t(row.sends ? 1 : 0));
    if (row.sends) {
        // 0.1 * 1.1 is not exactly the double written as 0.11, so the forward speed gets a small
        // tolerance. The turn rate is made from whole degrees and is compared exactly.
        QVERIFY2(std::fabs(sent[0].px - row.forward) < 1e-12, qPrintable(velocityText(sent[0])));
        QCOMPARE(sent[0].py, 0.0);
        QVERIFY2(sent[0].pa == radians(row.degrees), qPrintable(velocityText(sent[0])));
    }
    QCOMPARE(int(w->currentMove), row.code);

    o = captured([&] { sendKey(QEvent::KeyRelease, row.key, mods); });
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray());
    // Gives one stop for the drive keys and an empty list for the others. For a key whose press
    // has already stopped the robot, the release must not send a second stop.
    VERIFY_VELOCITIES(velocitiesSinceMark(),
                      std::vector<Velocity>(row.releaseStops ? 1 : 0, {0, 0, 0, 1}));
    QCOMPARE(int(w->currentMove), row.releaseStops ? 0 : row.code);
}

void TestConsole::linearStepSequence_data()
{
    // The four lists run side by side, one entry per key press, so they must have the same length.
    QTest::addColumn<int>("key");
    QTest::addColumn<QList<double>>("sent");
    QTest::addColumn<QList<int>>("printed");
    QTest::addColumn<QList<int>>("slider");
    QTest::addColumn<QList<double>>("stored");

    // Each press sends the stored speed times 1.1, sets the slider to the hundredths cut off, and
    // the slider stores its value back. So 0.11 sends 0.121, the slider goes to 12, 0.12 is stored
    // and the next press sends 0.132. At the end 0.50 sends 0.55; the slider is already at 50 and
    // does not move, so 0.55 stays stored.
    QTest::newRow("plus from 0.1")
        << int(Qt::Key_Plus)
        << QList<double>{0.11,  0.121, 0.132, 0.143, 0.154, 0.165, 0.176, 0.187, 0.198, 0.209, 0.22,
                         0.242, 0.264, 0.286, 0.308, 0.33,  0.363, 0.396, 0.429, 0.462, 0.506, 0.55}
        << QList<int>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22,
                      24, 26, 28, 30, 33, 36, 39, 42, 46, 50, 55}
        << QList<int>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22,
                      24, 26, 28, 30, 33, 36, 39, 42, 46, 50, 50}
        << QList<double>{0.11, 0.12, 0.13, 0.14, 0.15, 0.16, 0.17, 0.18, 0.19, 0.20, 0.22,
                         0.24, 0.26, 0.28, 0.30, 0.33, 0.36, 0.39, 0.42, 0.46, 0.50, 0.55};
    // The same downwards with a factor of 0.9. The last step takes 0.05 to 0.045, whose 4
    // hundredths lie below the slider's minimum of 5. The slider stays where it is, and 0.045
    // stays stored.
    QTest::newRow("minus from 0.1")
        << int(Qt::Key_Minus) << QList<double>{0.09, 0.081, 0.072, 0.063, 0.054, 0.045}
        << QList<int>{9, 8, 7, 6, 5, 4} << QList<int>{9, 8, 7, 6, 5, 5}
        << QList<double>{0.09, 0.08, 0.07, 0.06, 0.05, 0.045};
}

void TestConsole::linearStepSequence()
{
    QFETCH(int, key);
    QFETCH(QList<double>, sent);
    QFETCH(QList<int>, printed);
    QFETCH(QList<int>, slider);
    QFETCH(QList<double>, stored);

    connectNow();
    // The steps have to be taken during a move so that each command carries the new speed; at rest
    // they would send zeros.
    captured([&] { w->moveForward(); });
    markRecords();
    for (int i = 0; i < int(sent.size()); ++i) {
        // The release is part of each step, so the single command counted below also shows that
        // letting go of the step key does not stop the robot.
        const Output o = captured([&] { pressAndRelease(key); });
        const QByteArray line =
            QString::asprintf("\nMoving Forward at %f m/sec\n\nNormalized Speed is %i", sent[i],
                              printed[i])
                .toLatin1();
        // The output is compared whole. On a failure it is shown percent-encoded, which makes the
        // newlines in it visible.
        QVERIFY2(o.out == line,
                 qPrintable(QStringLiteral("step %1: %2")
                                .arg(i + 1)
                                .arg(QString::fromLatin1(o.out.toPercentEncoding()))));
        const std::vector<Velocity> v = velocitiesSinceMark();
        QCOMPARE(v.size(), size_t(1));
        QVERIFY2(std::fabs(v[0].px - sent[i]) < 1e-12,
                 qPrintable(QStringLiteral("step %1 sent %2").arg(i + 1).arg(velocityText(v[0]))));
        QCOMPARE(w->linearSpeedSlider->value(), slider[i]);
        // The message gives the step's number, since a wrong stored value carries on into all
        // later steps and only the first failure tells where it began.
        QVERIFY2(std::fabs(w->linearSpeed - stored[i]) < 1e-12,
                 qPrintable(QStringLiteral("step %1 stored %2").arg(i + 1).arg(w->linearSpeed)));
        QCOMPARE(int(w->currentMove), 9);
    }
    // The stored speed is exactly the slider's unit whenever the slider moved.
    QVERIFY(w->linearSpeed != slider.last() / 100.0);

    // One step beyond the slider's end, then the next is refused.
    const double last = w->linearSpeed;
    const Output o = captured([&] { pressAndRelease(key); });
    // A refused step sends nothing and does not print the normalized speed either.
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray());
    VERIFY_VELOCITIES(velocitiesSinceMark(), std::vector<Velocity>());
    QCOMPARE(w->linearSpeed, last);
    QCOMPARE(w->linearSpeedSlider->value(), slider.last());
}

void TestConsole::linearStepDuringMove_data()
{
    QTest::addColumn<LinearStepRow>("row");
    const int plus = Qt::Key_Plus;
    const int minus = Qt::Key_Minus;
    // At rest a step sends a stop and still changes the stored speed. While rotating, the forward
    // speed sent stays 0, but the stored one is stepped for the next straight move. While backing
    // up, the sent speed keeps its minus although the slider stores a positive value.
    const LinearStepRow rows[] = {
        {"plus while stopped", "stopMoving", plus, 0.0, 0, "\nNormalized Speed is 11", 11, 0.11,
         0.0},
        {"minus while stopped", "stopMoving", minus, 0.0, 0, "\nNormalized Speed is 9", 9, 0.09,
         0.0},
        {"plus backing up", "moveBackward", plus, -0.11, 0,
         "\nMoving Backward at -0.110000 m/sec\n\nNormalized Speed is 11", 11, 0.11, -0.11},
        {"minus backing up right", "moveBackwardRight", minus, -0.09, 90,
         "\nMoving Backward-Right at -0.090000 m/sec and 90 deg/sec\n\nNormalized Speed is 9", 9,
         0.09, -0.09},
        {"minus rotating", "rotateCCW", minus, 0.0, 90,
         "\nTurning Left at 90 deg/sec\n\nNormalized Speed is 9", 9, 0.09, 0.0},
        {"plus rotating clockwise", "rotateCW", plus, 0.0, -90,
         "\nTurning Right at -90 deg/sec\n\nNormalized Speed is 11", 11, 0.11, 0.0},
    };
    for (const LinearStepRow& r : rows)
        QTest::newRow(r.name) << r;
}

void TestConsole::linearStepDuringMove()
{
    QFETCH(LinearStepRow, row);

    connectNow();
    captured([&] { QMetaObject::invokeMethod(w, row.move); });
    markRecords();
    // Only the press is sent, as the row describes what a single press does.
    const Output o = captured([&] { sendKey(QEvent::KeyPress, row.key); });
    QCOMPARE(o.out, row.out);
    QCOMPARE(o.err, QByteArray());
    const std::vector<Velocity> v = velocitiesSinceMark();
    QCOMPARE(v.size(), size_t(1));
    QVERIFY2(std::fabs(v[0].px - row.sentForward) < 1e-12, qPrintable(velocityText(v[0])));
    QVERIFY2(v[0].pa == radians(row.sentDegrees), qPrintable(velocityText(v[0])));
    QCOMPARE(w->linearSpeedSlider->value(), row.slider);
    QCOMPARE(w->linearSpeed, row.stored); // the slider's value / 100, positive

    captured([&] { QMetaObject::invokeMethod(w, row.move); });
    // Also one command for "stopMoving": a stop is sent again even when the robot already stands.
    const std::vector<Velocity> next = velocitiesSinceMark();
    QCOMPARE(next.size(), size_t(1));
    QCOMPARE(next[0].px, row.nextSent);
}

void TestConsole::angularStep_data()
{
    QTest::addColumn<AngularStepRow>("row");
    const int plus = Qt::Key_Plus;
    const int minus = Qt::Key_Minus;
    // The rate is stepped by 30 in the direction of the move. A step past 270 from below ends at
    // 270, so 250 gives 270 and not 280; from 270 one more step gives 300, and there the next is
    // refused. Downwards the end is 0, so 20 gives 0, and at 0 the move is still sent again.
    const AngularStepRow rows[] = {
        {"up 90 to 120 forward-left", 90, "moveForwardLeft", 0, plus, true, 0.1, 120,
         "\nMoving Forward-Left at 0.100000 m/sec and 120 deg/sec\n", 120, 120},
        {"up 250 clamps to 270", 250, "rotateCCW", 0, plus, true, 0.0, 270,
         "\nTurning Left at 270 deg/sec\n", 270, 270},
        {"up 270 to 300, slider stays", 270, "rotateCCW", 0, plus, true, 0.0, 300,
         "\nTurning Left at 300 deg/sec\n", 270, 300},
        {"up at 300 refused", 270, "rotateCCW", 1, plus, false, 0.0, 0, QByteArray(), 270, 300},
        {"up at -300 refused leaves +300", 270, "rotateCW", 1, plus, false, 0.0, 0, QByteArray(),
         270, 300},
        {"up while stopped", 90, "stopMoving", 0, plus, true, 0.0, 0, QByteArray(), 120, 120},
        {"down clockwise 90 to 60", 90, "rotateCW", 0, minus, true, 0.0, -60,
         "\nTurning Right at -60 deg/sec\n", 60, -60},
        {"down 20 to 0 re-sends rotation", 20, "rotateCW", 0, minus, true, 0.0, 0,
         "\nTurning Right at 0 deg/sec\n", 0, 0},
        {"down at 0 stays 0 and re-sends", 0, "rotateCCW", 0, minus, true, 0.0, 0,
         "\nTurning Left at 0 deg/sec\n", 0, 0},
        {"down backing up left", 90, "moveBackwardLeft", 0, minus, true, -0.1, -60,
         "\nMoving Backward-Left at -0.100000 m/sec and -60 deg/sec\n", 60, -60},
    };
    for (const AngularStepRow& r : rows)
        QTest::newRow(r.name) << r;
}

void TestConsole::angularStep()
{
    QFETCH(AngularStepRow, row);

    connectNow();
    // The slider is coupled after the connection and stores its value at once, as the next line
    // checks. The move that follows then puts its sign on it.
    w->angularSpeedSlider->setValue(row.startSlider);
    QCOMPARE(w->angularSpeedDegrees, row.startSlider);
    captured([&] {
        QMetaObject::invokeMethod(w, row.move);
        for (int i = 0; i < row.stepsBefore; ++i)
            pressAndRelease(Qt::Key_Plus, Qt::ControlModifier);
    });
    // Placed after the extra steps, whose own commands must not count for the step under test.
    markRecords();
    const Output o = captured([&] { pressAndRelease(row.key, Qt::ControlModifier); });
    QCOMPARE(o.out, row.out);
    QCOMPARE(o.err, QByteArray());
    std::vector<Velocity> expected;
    // A refused step leaves the expected list empty. Otherwise the one command has to match
    // exactly, turn rate included.
    if (row.sends)
        expected.push_back({row.sentForward, 0, radians(row.sentDegrees), 1});
    VERIFY_VELOCITIES(velocitiesSinceMark(), expected);
    // The slider and the stored rate are checked apart, because beyond 270 only the stored rate
    // goes on.
    QCOMPARE(w->angularSpeedSlider->value(), row.slider);
    QCOMPARE(w->angularSpeedDegrees, row.stored);
    QVERIFY(w->angularSpeed == radians(row.stored));
}

void TestConsole::refusedStepAtMinus300LeavesPlus300()
{
    connectNow();
    // The top of the slider, so that a single step reaches the limit of 300.
    w->angularSpeedSlider->setValue(270);
    captured([&] {
        w->rotateCW();
        pressAndRelease(Qt::Key_Plus, Qt::ControlModifier); // -270 to -300
    });
    QCOMPARE(w->angularSpeedDegrees, -300);
    captured([&] { pressAndRelease(Qt::Key_Plus, Qt::ControlModifier); }); // refused
    // The refused step has dropped the minus sign of the clockwise turn. The robot is told
    // nothing, and the stored value changes with no command sent.
    QCOMPARE(w->angularSpeedDegrees, 300);
    QVERIFY(w->angularSpeed == radians(300));
    markRecords();
    const Output o = captured([&] {
        w->rotateCCW();
        w->rotateCW();
    });
    // Both rotations set their own sign, so the sign left by the refused step does not show in
    // what is sent.
    QCOMPARE(o.out, QByteArray("\nTurning Left at 300 deg/sec\n\nTurning Right at -300 deg/sec\n"));
    VERIFY_VELOCITIES(velocitiesSinceMark(),
                      (std::vector<Velocity>{{0, 0, radians(300), 1}, {0, 0, radians(-300), 1}}));
}

void TestConsole::controlHeldDuringMoveDoesNotStop()
{
    connectNow();
    captured([&] { w->moveForward(); });
    markRecords();
    // QTest presses and releases Control around the key, as a keyboard does.
    const Output o = captured([&] {
        QTest::keyPress(w, Qt::Key_Control);
        QTest::keyClick(w, Qt::Key_Plus, Qt::ControlModifier);
        QTest::keyRelease(w, Qt::Key_Control);
    });
    // The rate went up to 120, but a straight move does not turn, so the line names only the
    // forward speed.
    QCOMPARE(o.out, QByteArray("\nMoving Forward at 0.100000 m/sec\n"));
    // One command for the step, and none for Control going down or up or for the plus key being
    // released.
    VERIFY_VELOCITIES(velocitiesSinceMark(), (std::vector<Velocity>{{0.1, 0, 0, 1}}));
    QCOMPARE(int(w->currentMove), 9);
    QCOMPARE(w->angularSpeedDegrees, 120);
    QCOMPARE(w->angularSpeedSlider->value(), 120);

    // Shift, by contrast, stops the robot.
    captured([&] { QTest::keyClick(w, Qt::Key_Shift); });
    VERIFY_VELOCITIES(velocitiesSinceMark(), (std::vector<Velocity>{{0, 0, 0, 1}}));
    QCOMPARE(int(w->currentMove), 0);
}

void TestConsole::releasingAnyDriveKeyStops()
{
    connectNow();
    markRecords();
    // The release of the first key stops the robot although the second is still held.
    const Output o = captured([&] {
        sendKey(QEvent::KeyPress, Qt::Key_8);
        sendKey(QEvent::KeyPress, Qt::Key_J);
        sendKey(QEvent::KeyRelease, Qt::Key_8);
    });
    QCOMPARE(o.out,
             QByteArray("\nMoving Forward at 0.100000 m/sec\n\nTurning Left at 90 deg/sec\n"));
    VERIFY_VELOCITIES(
        velocitiesSinceMark(),
        (std::vector<Velocity>{{0.1, 0, 0, 1}, {0, 0, radians(90), 1}, {0, 0, 0, 1}}));
    // The stop ends whatever move is current, here the rotation that J started, and not only the
    // move of the key released.
    QCOMPARE(int(w->currentMove), 0);
}

void TestConsole::keysBeforeConnect()
{
    // Drive and snapshot keys do nothing; the steps change the stored speeds only.
    Output o = captured([&] {
        for (int key : {Qt::Key_7, Qt::Key_8,     Qt::Key_9,      Qt::Key_4, Qt::Key_5,
                        Qt::Key_6, Qt::Key_1,     Qt::Key_2,      Qt::Key_3, Qt::Key_U,
                        Qt::Key_I, Qt::Key_O,     Qt::Key_J,      Qt::Key_K, Qt::Key_L,
                        Qt::Key_M, Qt::Key_Comma, Qt::Key_Period, Qt::Key_A, Qt::Key_Minus})
            pressAndRelease(key);
    });
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray());
    // Minus is among the keys above; from a speed of 0 it is refused, so nothing is printed.
    QCOMPARE(w->linearSpeed, 0.0);
    QCOMPARE(int(w->currentMove), 0);

    o = captured([&] { pressAndRelease(Qt::Key_Plus); });
    // Plus is not refused at 0, but 0 * 1.1 is still 0. The slider is asked for 0, stays at its
    // minimum of 5 and so stores nothing, which is why the speed below is still 0.
    QCOMPARE(o.out, QByteArray("\nNormalized Speed is 0"));
    QCOMPARE(w->linearSpeed, 0.0);
    QCOMPARE(w->linearSpeedSlider->value(), 5);

    // From 0 in steps of 30. The last value stands twice because the step at 300 is refused and
    // leaves the rate as it is.
    const int up[] = {30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 300};
    for (int degrees : up) {
        pressAndRelease(Qt::Key_Plus, Qt::ControlModifier);
        QCOMPARE(w->angularSpeedDegrees, degrees);
        // The slider follows up to its end at 270 and stays there while the rate goes on to 300.
        QCOMPARE(w->angularSpeedSlider->value(), std::min(degrees, 270));
    }
    // The first step down brings the rate from 300 to 270, where slider and rate agree again. 0
    // stands twice, as the rate does not go below it.
    const int down[] = {270, 240, 210, 180, 150, 120, 90, 60, 30, 0, 0};
    for (int degrees : down) {
        pressAndRelease(Qt::Key_Minus, Qt::ControlModifier);
        QCOMPARE(w->angularSpeedDegrees, degrees);
        QCOMPARE(w->angularSpeedSlider->value(), degrees);
    }
    QCOMPARE(server->clientCount(), 0);
    // With no connection, none of the keys may have reached the server, and none may have left a
    // file.
    QVERIFY(server->received().empty());
    QVERIFY(QDir().entryList(QDir::Files).isEmpty());

    // The connection sets its own starting speeds.
    pressAndRelease(Qt::Key_Plus, Qt::ControlModifier);
    o = connectNow();
    QCOMPARE(o.out, QByteArray(kConnected));
    QCOMPARE(w->linearSpeed, 0.1);
    // Without the connection's own start values this would be 30, from the step just made.
    QCOMPARE(w->angularSpeedDegrees, 90);
    QCOMPARE(w->linearSpeedSlider->value(), 10);
    QCOMPARE(w->angularSpeedSlider->value(), 90);
}

void TestConsole::keysAfterLinkFailure()
{
#ifdef TOVRIN_SYSTEM_PLAYER
    QSKIP(kFirstSendAfterCloseSucceeds);
#endif
    connectNow();
    captured([&] { pressAndRelease(Qt::Key_8); });
    server->closeAllClients();
    // Waits until the server has noted the end of the connection, so that the next key surely
    // meets a closed link.
    QVERIFY(server->waitFor([](const std::vector<sim::Received>& r) {
        return std::any_of(r.begin(), r.end(), [](const sim::Received& m) {
            return m.event == sim::Event::Disconnect;
        });
    }));
    const QByteArray cause =
        "connection to [127.0.0.1:" + port().toLatin1() + "] closed by the server\n";

    // Every key still calls its operation, and every failing call reports again.
    Output o = captured([&] { sendKey(QEvent::KeyPress, Qt::Key_2); });
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, "Position2dProxy::SetSpeed()(-1) : " + cause);
    verifyPad(false, false);
    // The key pressed and released before the close left the robot stopped, and the failed
    // backward move does not change that.
    QCOMPARE(int(w->currentMove), 0);
    o = captured([&] { sendKey(QEvent::KeyRelease, Qt::Key_2); });
    // The release sends its stop although the press failed, so the operator gets a second report.
    QCOMPARE(o.err, "Position2dProxy::SetSpeed()(-1) : " + cause);
    o = captured([&] { pressAndRelease(Qt::Key_5); });
    QCOMPARE(o.out, QByteArray());
    // A snapshot first reads from the client, so this failure names Read() and not the call that
    // writes the file.
    QCOMPARE(o.err, "PlayerClient::Read()(-1) : " + cause);
    o = captured([&] { sendKey(QEvent::KeyPress, Qt::Key_Plus); });
    // The failed backward move has left -0.1 stored and no move set, so the step sends a stop,
    // which fails. The slider is moved all the same, and the speed becomes a positive 0.11.
    QCOMPARE(o.out, QByteArray("\nNormalized Speed is 11"));
    QCOMPARE(o.err, "Position2dProxy::SetSpeed()(-1) : " + cause);
    QCOMPARE(w->linearSpeed, 0.11); // the step completes: the slider moved and stored
    QCOMPARE(w->linearSpeedSlider->value(), 11);
    verifyPad(false, false);
    QVERIFY(!w->connectButton->isEnabled());
}

void TestConsole::autoRepeatedKeysRepeatTheirAction()
{
    connectNow();
    markRecords();
    // A held key as X delivers it: press, then release and press pairs marked as
    // auto-repeated, then the final release.
    Output o = captured([&] {
        sendKey(QEvent::KeyPress, Qt::Key_9);
        for (int i = 0; i < 2; ++i) {
            sendKey(QEvent::KeyRelease, Qt::Key_9, Qt::NoModifier, true);
            sendKey(QEvent::KeyPress, Qt::Key_9, Qt::NoModifier, true);
        }
        sendKey(QEvent::KeyRelease, Qt::Key_9);
    });
    const QByteArray line = "\nMoving Forward-Right at 0.100000 m/sec and -90 deg/sec\n";
    // One line for each of the three presses; the stops between them print nothing.
    QCOMPARE(o.out, line + line + line);
    const Velocity go{0.1, 0, radians(-90), 1};
    const Velocity stop{0, 0, 0, 1};
    // The auto-repeated releases count as real ones, so the robot gets a stop before each repeated
    // drive.
    VERIFY_VELOCITIES(velocitiesSinceMark(), (std::vector<Velocity>{go, stop, go, stop, go, stop}));

    // An auto-repeated plus steps again for every repeat; so does a snapshot key.
    o = captured([&] {
        sendKey(QEvent::KeyPress, Qt::Key_Plus);
        sendKey(QEvent::KeyPress, Qt::Key_Plus, Qt::NoModifier, true);
        sendKey(QEvent::KeyPress, Qt::Key_Plus, Qt::NoModifier, true);
    });
    // The robot stands still here, so there are no drive lines. The three steps go from 0.10 to
    // 0.11, 0.12 and 0.13.
    QCOMPARE(o.out, QByteArray("\nNormalized Speed is 11\nNormalized Speed is 12"
                               "\nNormalized Speed is 13"));
    QCOMPARE(w->linearSpeedSlider->value(), 13);
    // At rest each step sends one stop, and the key is not released, so there are three commands.
    QCOMPARE(velocitiesSinceMark().size(), size_t(3));
    o = captured([&] {
        sendKey(QEvent::KeyPress, Qt::Key_K);
        sendKey(QEvent::KeyPress, Qt::Key_K, Qt::NoModifier, true);
    });
    QVERIFY(QFile::exists("camera0000.ppm"));
    QVERIFY(QFile::exists("camera0001.ppm"));
    // Each snapshot prints one line, so two newlines mean two pictures and no other output.
    QCOMPARE(o.out.count('\n'), 2);
}

void TestConsole::autoRepeatPairSendsStopAndDrive_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("posted"); // through the event loop, else sent one by one
    QTest::addColumn<double>("forward");
    QTest::addColumn<int>("degrees");
    QTest::addColumn<QByteArray>("line");

    // The rows mix digit and letter keys, forward, backward and turning moves, and both ways of
    // delivery, since events sent directly and events from the queue reach the console at
    // different points of the loop.
    QTest::addRow("9 sent") << int(Qt::Key_9) << false << 0.1 << -90
                            << QByteArray("\nMoving Forward-Right at 0.100000 m/sec and -90 "
                                          "deg/sec\n");
    QTest::addRow("I posted") << int(Qt::Key_I) << true << 0.1 << 0
                              << QByteArray("\nMoving Forward at 0.100000 m/sec\n");
    QTest::addRow("M posted") << int(Qt::Key_M) << true << -0.1 << -90
                              << QByteArray("\nMoving Backward-Left at -0.100000 m/sec and -90 "
                                            "deg/sec\n");
    QTest::addRow("4 sent") << int(Qt::Key_4) << false << 0.0 << 90
                            << QByteArray("\nTurning Left at 90 deg/sec\n");
}

// A held key: press, release and press pairs marked as auto-repeated, the final release.
// Each pair's stop and drive reach the robot (with the project's layer in one write: the
// release's stop is held until the press's drive), the final release's stop at once.
void TestConsole::autoRepeatPairSendsStopAndDrive()
{
    QFETCH(int, key);
    QFETCH(bool, posted);
    QFETCH(double, forward);
    QFETCH(int, degrees);
    QFETCH(QByteArray, line);

    connectNow();
    markRecords();
    const Velocity go{forward, 0, degrees ? radians(degrees) : 0, 1};
    const Velocity stop{0, 0, 0, 1};
    constexpr int kRepeats = 3;
    // Grows with each event and always holds all commands since the mark, because
    // arrivedSinceMark() gives the whole list each time.
    std::vector<Velocity> expected{go};
    const Output o = captured([&] {
        sendKey(QEvent::KeyPress, key);
        // Waits for the first drive to arrive on its own, so it cannot be mixed up with the
        // commands of the first pair.
        QTRY_COMPARE(arrivedSinceMark(), velocitiesText(expected));
        for (int i = 0; i < kRepeats; ++i) {
            if (posted) {
                // Both events are in the queue before the loop runs again, so the press follows
                // the release directly, as for a key held down.
                postKey(QEvent::KeyRelease, key, true);
                postKey(QEvent::KeyPress, key, true);
            } else {
                sendKey(QEvent::KeyRelease, key, Qt::NoModifier, true);
#ifndef TOVRIN_SYSTEM_PLAYER
                QVERIFY(w->robot->InBatch()); // the stop waits for the press
#endif
                sendKey(QEvent::KeyPress, key, Qt::NoModifier, true);
            }
            expected.insert(expected.end(), {stop, go});
            // The pair has to arrive without any further command or fence, which shows that the
            // held stop left with the drive.
            QTRY_COMPARE(arrivedSinceMark(), velocitiesText(expected));
#ifndef TOVRIN_SYSTEM_PLAYER
            // The press has to end the holding. If it went on, later commands would stay in the
            // client and not reach the robot.
            QVERIFY(!w->robot->InBatch());
#endif
        }
        // Not marked as auto-repeated, so its stop must not wait for another press.
        sendKey(QEvent::KeyRelease, key);
        expected.push_back(stop);
        QTRY_COMPARE(arrivedSinceMark(), velocitiesText(expected));
    });
    // One line for the first press and one for each repeat; neither the releases nor the holding
    // back print anything.
    QCOMPARE(o.out, line.repeated(kRepeats + 1));
    QCOMPARE(o.err, QByteArray());
    QCOMPARE(int(w->currentMove), 0);
    VERIFY_VELOCITIES(velocitiesSinceMark(), expected);
}

void TestConsole::loneAutoRepeatReleaseStillStops_data()
{
    // Says how the release is delivered and what happens to the window before the event loop gets
    // its turn.
    QTest::addColumn<QByteArray>("how");

    QTest::newRow("sent, then the event loop runs") << QByteArray("sent");
    QTest::newRow("posted") << QByteArray("posted");
    QTest::newRow("the window closed before the loop runs") << QByteArray("closed");
    QTest::newRow("the window deleted before the loop runs") << QByteArray("deleted");
}

// An auto-repeat release with no press behind it (the key let go as a repeat came, or
// the press went elsewhere): its stop reaches the robot all the same, with no further
// command to take it along.
void TestConsole::loneAutoRepeatReleaseStillStops()
{
    QFETCH(QByteArray, how);

    connectNow();
    // Starts the move that the lone release has to end. It comes before the mark, so only the stop
    // is counted.
    captured([&] { sendKey(QEvent::KeyPress, Qt::Key_O); });
    markRecords();
    const Velocity stop{0, 0, 0, 1};
    const Output o = captured([&] {
        if (how == "posted") {
            postKey(QEvent::KeyRelease, Qt::Key_O, true);
        } else {
            sendKey(QEvent::KeyRelease, Qt::Key_O, Qt::NoModifier, true);
            if (how == "closed") {
                // The window is closed while the stop may still be held, so the close must neither
                // lose it nor add a second one.
                QVERIFY(w->close());
            } else if (how == "deleted") {
                // Has to come before the delete: afterwards the pointers to the client and the
                // proxies could no longer be read from the window.
                track();
                delete w;
                // Tells cleanup() and the check below that the window is gone; track() then passes
                // it over.
                w = nullptr;
            }
        }
        // Runs the event loop while waiting and asks only the server, so it works without the
        // window too. Exactly one stop is expected in all four rows.
        QTRY_COMPARE(arrivedSinceMark(), velocitiesText({stop}));
    });
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray());
    if (!w)
        return;
    QCOMPARE(int(w->currentMove), 0);
#ifndef TOVRIN_SYSTEM_PLAYER
    QVERIFY(!w->robot->InBatch());
#endif
    // With the fence, anything still under way has arrived, so a second stop that came late would
    // show here.
    VERIFY_VELOCITIES(velocitiesSinceMark(), std::vector<Velocity>{stop});
}

int main(int argc, char** argv)
{
    // Without a choice by the caller the test runs without a display. The variable is read when
    // QApplication is made, so it has to be set before that.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef TOVRIN_SYSTEM_PLAYER
    // The real libplayerc sends without MSG_NOSIGNAL: a command to a server that has gone
    // raises SIGPIPE, which would end the test instead of failing the send.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    QApplication app(argc, argv);
    // Run under a locale with a decimal comma (console.locale), QApplication must have
    // taken it from the environment, or the rows would not show that it is kept out.
    const QByteArray locale = qgetenv("TOVRIN_TEST_LOCALE");
    // Set only for the run that checks the locale; other runs take whatever locale they find.
    if (!locale.isEmpty()) {
        // With a null argument, setlocale() only tells the current setting. The decimal point is
        // checked as well, since a locale name alone does not show that a comma is used.
        const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
        if (!numeric || locale != numeric || std::strcmp(std::localeconv()->decimal_point, ",")) {
            std::fprintf(stderr, "LC_NUMERIC is \"%s\", not %s with a decimal comma\n",
                         numeric ? numeric : "", locale.constData());
            // Ends the run as a failure, because passing with a decimal point would suggest that
            // the comma had been tested.
            return 1;
        }
    }
    // What the program's main does right after its QApplication.
    keepCNumericLocale();
    // The expected lines are written with a point, as in "0.100000 m/sec", and the console prints
    // through the C library's number formats. Under a comma locale they match only because the
    // call above has taken effect before the first test.
    return runTests<TestConsole>();
}

#include "tst_console.moc"
