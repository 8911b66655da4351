// The whole console against a misbehaving robot link, over real loopback TCP: the
// simulator's fault options, or a scripted peer for faults it has none for. Each row
// checks the Player error report on standard error byte for byte, the pad afterwards,
// that the blocking call let go of the GUI within the layer's 5 s limit, and that no
// snapshot file was lost or left half-written.
#include "ConsoleHarness.h"
#include "FaultScripts.h"
#include "Loopback.h"
#include "OutputCapture.h"
#include "WireCapture.h"

#include "Tovrin.h"
#include "args.h"

#include <libplayerc++/playerc++.h>
#include <simulator/Server.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <netdb.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A blocking call may hold the GUI for the layer's 5 s request limit; this is how long
// a row waits before calling it a hang.
constexpr qint64 kHangBoundMs = 6500;

const char kNotice[] = "\nDone Creating robot as PlayerClient\n";
const char kConnected[] = "\nDone Creating robot as PlayerClient\n\nNormalized Speed is 10";
const char kUnresolvable[] = "nonexistent.invalid";
// The user the GUI thread acts as for file access when the tests run as root.
constexpr uid_t kNobody = 65534;

enum class Link
{
    NoServer,     // nothing ever listened at the port
    JustClosed,   // a server listened there and has just gone
    Unresolvable, // the host name does not resolve
    Simulator,
    Peer,
};

enum class Step
{
    Connect,  // press Connect
    Drive,    // connect, the server closes every client, then drive key 8
    DrivePad, // the same with a press of the forward pad button
    Snapshot, // connect, then click the camera button
};

enum class Dir
{
    Plain,
    NotWritable,     // the working directory refuses new files
    EarlierSnapshot, // camera0000.ppm from an earlier run is there
};

struct Fault
{
    Link link = Link::Simulator;
    sim::Faults simFaults{};
    faults::Misbehaviour peer = faults::Misbehaviour::None;
    Step step = Step::Connect;
    Dir dir = Dir::Plain;
};

// Which buttons are enabled after the step.
struct Enabled
{
    bool directions; // the eight drive buttons of the pad
    bool camera;
    bool connect;
};

// Not connected: Connect can be pressed again.
constexpr Enabled kOnlyConnect{false, false, true};
// A failure after connecting: everything is off.
constexpr Enabled kNothing{false, false, false};
// Connected without a camera.
constexpr Enabled kPadWithoutCamera{true, false, false};
// Connected: the pad and its camera button.
constexpr Enabled kWholePad{true, true, false};

Fault simulator(Step step, sim::Faults f = {}, Dir dir = Dir::Plain)
{
    Fault x;
    x.link = Link::Simulator;
    x.simFaults = f;
    x.step = step;
    x.dir = dir;
    return x;
}

Fault peer(Step step, faults::Misbehaviour m)
{
    Fault x;
    x.link = Link::Peer;
    x.peer = m;
    x.step = step;
    return x;
}

Fault nothingAt(Link link)
{
    Fault x;
    x.link = link;
    return x;
}

// Every entry of the working directory, hidden ones included, with its bytes.
QMap<QString, QByteArray> directoryContents()
{
    QMap<QString, QByteArray> files;
    const QDir dir(QDir::currentPath());
    for (const QString& name :
         dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        QFile f(dir.filePath(name));
        files.insert(name, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>"));
    }
    return files;
}

QString names(const QMap<QString, QByteArray>& files)
{
    return QStringList(files.keys()).join(QStringLiteral(", "));
}

// For its lifetime file access from the calling thread goes through an ordinary user,
// so that a read-only directory refuses writes even when the tests run as root (root's
// file capabilities drop with a non-zero file-system uid). Only this thread changes:
// the simulator's thread and the rest of the process keep their identity.
class OrdinaryFileAccess
{
public:
    OrdinaryFileAccess()
    {
        if (::geteuid() != 0)
            return;
        mSwitched = true;
        ::setfsgid(kNobody);
        ::setfsuid(kNobody);
    }
    ~OrdinaryFileAccess()
    {
        if (!mSwitched)
            return;
        ::setfsuid(0);
        ::setfsgid(0);
    }
    OrdinaryFileAccess(const OrdinaryFileAccess&) = delete;
    OrdinaryFileAccess& operator=(const OrdinaryFileAccess&) = delete;

private:
    bool mSwitched = false;
};

// True when creating a file in the working directory fails for this thread now.
bool creatingFilesFails()
{
    const char probe[] = ".tovrin-faults-probe";
    const int fd = ::open(probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return true;
    ::close(fd);
    ::unlink(probe);
    return false;
}

bool sigpipeIsDefault()
{
    struct sigaction now
    {
    };
    sigset_t blocked;
    sigemptyset(&blocked);
    return ::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_DFL &&
           ::sigprocmask(SIG_BLOCK, nullptr, &blocked) == 0 && !sigismember(&blocked, SIGPIPE);
}

// ---- a bare client for checking the scripted peer against the Player 3.1 captures ----------

// Reads exactly aSize bytes within 5 s; false on close or timeout.
bool receiveExactly(int fd, uint8_t* aOut, size_t aSize)
{
    const auto deadline = loopback::Clock::now() + std::chrono::seconds(5);
    return loopback::receiveExactly(fd, aOut, aSize, deadline) == loopback::Receive::Complete;
}

// One whole message (header and body) from fd within 5 s, or nothing.
std::vector<uint8_t> receiveMessage(int fd)
{
    std::vector<uint8_t> bytes;
    const auto deadline = loopback::Clock::now() + std::chrono::seconds(5);
    if (loopback::receiveMessage(fd, &bytes, deadline) != loopback::Receive::Complete)
        return {};
    return bytes;
}

// A captured server message as a server on aPort sends it: the port in the header's and
// the device address's robot field, the timestamp left out of the comparison.
QByteArray comparable(std::vector<uint8_t> bytes, uint16_t aPort)
{
    if (bytes.size() < protocol::kHeaderSize)
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
    const protocol::Header h = protocol::decodeHeader(bytes.data());
    if (h.robot != 0)
        protocol::putU32(bytes.data() + 4, aPort);
    if (h.interf == protocol::kPlayerInterface && h.subtype == protocol::kPlayerReqDev &&
        bytes.size() >= protocol::kHeaderSize + 8)
        protocol::putU32(bytes.data() + protocol::kHeaderSize + 4, aPort);
    std::fill(bytes.begin() + 24, bytes.begin() + 32, uint8_t(0));
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size())).toHex(' ');
}

bool isDataRequest(const std::vector<uint8_t>& bytes)
{
    const protocol::Header h = protocol::decodeHeader(bytes.data());
    return h.type == protocol::kRequest && h.interf == protocol::kPlayerInterface &&
           h.subtype == protocol::kPlayerReqData;
}

} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Enabled)
Q_DECLARE_METATYPE(faults::Misbehaviour)

class TestFaults : public QObject, protected ConsoleHarness
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void faultMatrix_data();
    void faultMatrix();
    void sigpipeNeverEndsTheProcess_data();
    void sigpipeNeverEndsTheProcess();
    void scriptedPeerAnswersLikePlayer_data();
    void scriptedPeerAnswersLikePlayer();
    void deviceIndexOpensBothDevices();

private:
    void startLink(const Fault& fault);
    void connectCleanly();
    Output act(Step step, qint64* elapsedMs);
    void track();
    QString expand(QString text) const;
    QByteArray cameraSummary() const { return summaryOf(w ? w->cameraProxy : nullptr); }
    QList<QToolButton*> directionButtons() const;

    std::unique_ptr<sim::Server> server;
    std::unique_ptr<testpeer::ScriptedPeer> fakePeer;
    QString resolverText;
};

#ifdef TOVRIN_SYSTEM_PLAYER
// Rows where the real libplayerc++ behaves otherwise than the project's layer, so that the
// row's checks do not apply to it.
const char* realLibraryDiffers(const QString& row)
{
    static const QMap<QString, const char*> rows = {
        {"host does not resolve", "the real libplayerc asks the resolver for any host name"},
        {"silent after the banner", "the real libplayerc waits out two request timeouts (the "
                                    "data mode, then the subscription): 10 s"},
        {"motor power refused", "the real libplayerc++ ignores a refused motor power request"},
        {"server closes during a drive", "the real libplayerc does not look for a close before "
                                         "sending: the command goes out without an error"},
        {"server closes during a drive, pad button", "the same as the row before"},
        {"server closes during a snapshot", "against the scripted peer the real library's "
                                            "connect already reports an error"},
        {"header size beyond the bound", "the same as the row before"},
        {"truncated message", "the same as the row before"},
        {"frame size disagrees with width and height", "the same as the row before"},
        {"snapshot directory not writable",
         "the real libplayerc++'s SaveFrame does not report a file it could not write"},
        {"earlier snapshot kept",
         "the real libplayerc++'s SaveFrame overwrites camera0000.ppm from an earlier run"},
    };
    return rows.value(row, nullptr);
}

// The real libplayerc++'s report, where only its text differs from the layer's.
QString realLibraryReport(const QString& row, const QString& layerReport)
{
    static const QMap<QString, QString> reports = {
        {"no banner", "PlayerClient::Connect()(-1) : incomplete initialization string\n"},
        {"position2d refused", "Position2dProxy::Position2dProxy()(-1) : could not subscribe\n"},
        {"camera refused", "CameraProxy::CameraProxy()(-1) : could not subscribe\n"},
    };
    return reports.value(row, layerReport);
}

#endif

// ---- fixture ----------------------------------------------------------------------------

void TestFaults::initTestCase()
{
    // A write to a closed connection must not end the process through SIGPIPE, so the
    // signal keeps its default action here, as in the real program.
#ifdef TOVRIN_SYSTEM_PLAYER
    // A real libplayerc raises SIGPIPE on a closed connection; the console built against
    // it ignores the signal, and so does this test.
    std::signal(SIGPIPE, SIG_IGN);
#else
    std::signal(SIGPIPE, SIG_DFL);
    QVERIFY(sigpipeIsDefault());
#endif
}

void TestFaults::init()
{
    enterWorkDir();
    resolverText.clear();
}

void TestFaults::cleanup()
{
    track();
    releaseAll(Release::ClientsFirst);
    server.reset();
    fakePeer.reset();
}

void TestFaults::startLink(const Fault& fault)
{
    gHostname = "127.0.0.1";
    switch (fault.link) {
    case Link::NoServer:
        gPort = loopback::unusedPort();
        break;
    case Link::JustClosed: {
        sim::Options o;
        o.port = 0;
        auto gone = std::make_unique<sim::Server>(o);
        gone->start();
        gPort = gone->port();
        gone.reset();
        break;
    }
    case Link::Unresolvable:
        gHostname = kUnresolvable;
        gPort = loopback::unusedPort();
        break;
    case Link::Simulator: {
        sim::Options o;
        o.port = 0;
        o.faults = fault.simFaults;
        server = std::make_unique<sim::Server>(o);
        server->start();
        gPort = server->port();
        break;
    }
    case Link::Peer:
        fakePeer = faults::faultPeer(fault.peer);
        gPort = fakePeer->port();
        break;
    }
}

void TestFaults::connectCleanly()
{
    Output o;
    {
        OutputCapture capture;
        QTest::mousePress(w->connectButton, Qt::LeftButton);
        o = capture.finish();
    }
    QTest::mouseRelease(w->connectButton, Qt::LeftButton);
    track();
    QCOMPARE(o.err, QByteArray());
    QCOMPARE(o.out, QByteArray(kConnected));
    QVERIFY(w->connected);
}

Output TestFaults::act(Step step, qint64* elapsedMs)
{
    OutputCapture capture;
    QElapsedTimer t;
    t.start();
    switch (step) {
    case Step::Connect:
        QTest::mousePress(w->connectButton, Qt::LeftButton);
        break;
    case Step::Drive:
        QTest::keyPress(w, Qt::Key_8);
        break;
    case Step::DrivePad:
        QTest::mousePress(w->forwardButton, Qt::LeftButton);
        break;
    case Step::Snapshot:
        QTest::mouseClick(w->cameraButton, Qt::LeftButton);
        break;
    }
    *elapsedMs = t.elapsed();
    const Output o = capture.finish();
    if (step == Step::Connect)
        QTest::mouseRelease(w->connectButton, Qt::LeftButton);
    if (step == Step::DrivePad)
        QTest::mouseRelease(w->forwardButton, Qt::LeftButton);
    track();
    return o;
}

void TestFaults::track()
{
    if (w)
        keep(w->robot, w->positionProxy, w->cameraProxy);
}

QString TestFaults::expand(QString text) const
{
    return text.replace(QLatin1String("{port}"), QString::number(gPort))
        .replace(QLatin1String("{resolver}"), resolverText)
        .replace(QLatin1String("{summary}"), QString::fromLatin1(cameraSummary()));
}

QList<QToolButton*> TestFaults::directionButtons() const
{
    return {w->forwardLeftButton, w->forwardButton,      w->forwardRightButton,
            w->rotateCCWButton,   w->rotateCWButton,     w->backwardLeftButton,
            w->backwardButton,    w->backwardRightButton};
}

// ---- the fault matrix ---------------------------------------------------------------------

void TestFaults::faultMatrix_data()
{
    using M = faults::Misbehaviour;
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("expectedOut"); // {summary}: the camera summary afterwards
    QTest::addColumn<QString>("expectedErr"); // {port}, {resolver}: filled in by the row
    QTest::addColumn<Enabled>("enabled");
    QTest::addColumn<QString>("newFile"); // the one file the step may add

    const QString connectFailed =
        "PlayerClient::Connect()(-1) : connect call on [127.0.0.1:{port}] failed with error "
        "[111:Connection refused]\n";
    const QString closedRead =
        "PlayerClient::Read()(-1) : connection to [127.0.0.1:{port}] closed by the server\n";

    QTest::newRow("no server") << nothingAt(Link::NoServer) << "" << connectFailed << kOnlyConnect
                               << "";
    QTest::newRow("connection refused")
        << nothingAt(Link::JustClosed) << "" << connectFailed << kOnlyConnect << "";
    QTest::newRow("host does not resolve")
        << nothingAt(Link::Unresolvable) << ""
        << "PlayerClient::Connect()(-1) : could not resolve host "
           "[nonexistent.invalid:{port}]: {resolver}\n"
        << kOnlyConnect << "";
    {
        sim::Faults f;
        f.noBanner = true;
        QTest::newRow("no banner") << simulator(Step::Connect, f) << ""
                                   << "PlayerClient::Connect()(-1) : incomplete initialization "
                                      "string from [127.0.0.1:{port}] (0 of 32 bytes)\n"
                                   << kOnlyConnect << "";
    }
    {
        sim::Faults f;
        f.silentAfterBanner = true;
        QTest::newRow("silent after the banner")
            << simulator(Step::Connect, f) << ""
            << "PlayerClient::Connect()(-1) : timed out waiting for server reply to request "
               "player:0:request:5\n"
            << kOnlyConnect << "";
    }
    QTest::newRow("position2d refused")
        << peer(Step::Connect, M::RefusePosition) << kNotice
        << "Position2dProxy::Position2dProxy()(-1) : could not subscribe to position2d:0 on "
           "[127.0.0.1:{port}]: got NACK from request player:0:request:3\n"
        << kOnlyConnect << "";
    {
        sim::Faults f;
        f.refuseCamera = true;
        QTest::newRow("camera refused")
            << simulator(Step::Connect, f) << kConnected
            << "CameraProxy::CameraProxy()(-1) : could not subscribe to camera:0 on "
               "[127.0.0.1:{port}]: got NACK from request player:0:request:3\n"
            << kPadWithoutCamera << "";
    }
    {
        sim::Faults f;
        f.refuseMotorPower = true;
        QTest::newRow("motor power refused")
            << simulator(Step::Connect, f) << kNotice
            << "Position2dProxy::SetMotorEnable()(-1) : got NACK from request "
               "position2d:0:request:2\n"
            << kOnlyConnect << "";
    }
    const QString closedDrive = "Position2dProxy::SetSpeed()(-1) : connection to "
                                "[127.0.0.1:{port}] closed by the server\n";
    QTest::newRow("server closes during a drive")
        << simulator(Step::Drive) << "" << closedDrive << kNothing << "";
    // The failed press disables the pad, and a pad button disabled while held down is
    // released: its stop command fails and reports too.
    QTest::newRow("server closes during a drive, pad button")
        << simulator(Step::DrivePad) << "" << closedDrive + closedDrive << kNothing << "";
    QTest::newRow("server closes during a snapshot")
        << peer(Step::Snapshot, M::CloseOnData) << "" << closedRead << kNothing << "";
    QTest::newRow("header size beyond the bound")
        << peer(Step::Snapshot, M::HugeHeader) << ""
        << "PlayerClient::Read()(-1) : malformed message from [127.0.0.1:{port}]: message size "
           "2147483647 exceeds the limit of 33554432 bytes\n"
        << kNothing << "";
    QTest::newRow("truncated message")
        << peer(Step::Snapshot, M::Truncated) << "" << closedRead << kNothing << "";
    QTest::newRow("frame size disagrees with width and height")
        << peer(Step::Snapshot, M::FrameSizeMismatch) << ""
        << "PlayerClient::Read()(-1) : malformed message from [127.0.0.1:{port}]: camera frame "
           "of 640x480x24 bits carries 12 image bytes, expected 921600\n"
        << kNothing << "";
    QTest::newRow("snapshot directory not writable")
        << simulator(Step::Snapshot, {}, Dir::NotWritable) << ""
        << "CameraProxy::SaveFrame()(-1) : could not write camera0000.ppm: Permission denied\n"
        << kNothing << "";
    QTest::newRow("earlier snapshot kept")
        << simulator(Step::Snapshot, {}, Dir::EarlierSnapshot) << "{summary}\n"
        << "" << kWholePad << "camera0001.ppm";
}

void TestFaults::faultMatrix()
{
    QFETCH(Fault, fault);
    QFETCH(QString, expectedOut);
    QFETCH(QString, expectedErr);
    QFETCH(Enabled, enabled);
    QFETCH(QString, newFile);
#ifdef TOVRIN_SYSTEM_PLAYER
    if (const char* why = realLibraryDiffers(QTest::currentDataTag()))
        QSKIP(why);
    expectedErr = realLibraryReport(QTest::currentDataTag(), expectedErr);
#endif

    // Names under .invalid never resolve (RFC 6761); the client layer answers them itself
    // with the resolver's text for a name that does not exist, and asks no resolver.
    if (fault.link == Link::Unresolvable)
        resolverText = QString::fromLocal8Bit(::gai_strerror(EAI_NONAME));
    startLink(fault);
    openWindow();
    if (QTest::currentTestFailed())
        return;
    if (fault.step != Step::Connect)
        connectCleanly();
    if (QTest::currentTestFailed())
        return;
    if (fault.step == Step::Drive || fault.step == Step::DrivePad) {
        server->closeAllClients();
        QCOMPARE(server->clientCount(), 0);
    }

    // A snapshot from an earlier run, which must survive byte for byte.
    const QByteArray earlier("P6\n1 1\n255\n\x01\x02\x03", 14);
    if (fault.dir == Dir::EarlierSnapshot) {
        QFile f(QStringLiteral("camera0000.ppm"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(earlier), qint64(earlier.size()));
    }
    if (fault.dir == Dir::NotWritable)
        QVERIFY(::chmod(".", 0555) == 0);
    const QMap<QString, QByteArray> before = directoryContents();

    qint64 elapsed = 0;
    Output o;
    {
        std::unique_ptr<OrdinaryFileAccess> ordinary;
        if (fault.dir == Dir::NotWritable) {
            ordinary = std::make_unique<OrdinaryFileAccess>();
            if (!creatingFilesFails())
                QSKIP("a directory of mode 0555 accepts new files here even from uid 65534");
        }
        o = act(fault.step, &elapsed);
    }

    QCOMPARE(QString::fromLocal8Bit(o.err), expand(expectedErr));
    QCOMPARE(QString::fromLocal8Bit(o.out), expand(expectedOut));
    QVERIFY2(elapsed < kHangBoundMs,
             qPrintable(QStringLiteral("the GUI was held for %1 ms, beyond the layer's 5 s limit")
                            .arg(elapsed)));

    for (QToolButton* b : directionButtons())
        QVERIFY2(b->isEnabled() == enabled.directions,
                 qPrintable(QStringLiteral("direction button %1 should be %2")
                                .arg(directionButtons().indexOf(b))
                                .arg(enabled.directions ? "enabled" : "disabled")));
    QCOMPARE(w->cameraButton->isEnabled(), enabled.camera);
    QCOMPARE(w->connectButton->isEnabled(), enabled.connect);

    // Nothing lost, nothing changed, nothing half-written left behind.
    QMap<QString, QByteArray> after = directoryContents();
    QByteArray added;
    if (!newFile.isEmpty()) {
        QVERIFY2(after.contains(newFile), qPrintable("no " + newFile + " in " + names(after)));
        added = after.take(newFile);
    }
    QVERIFY2(after.keys() == before.keys(),
             qPrintable("files before: " + names(before) + "; after: " + names(after)));
    for (auto it = before.begin(); it != before.end(); ++it)
        QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key() + " changed"));
    if (fault.dir == Dir::EarlierSnapshot)
        QCOMPARE(after.value(QStringLiteral("camera0000.ppm")), earlier);

    if (!newFile.isEmpty()) {
        // The new snapshot is the simulator's whole picture.
        int width = 0, height = 0;
        const std::vector<uint8_t> image = server->cameraImage(&width, &height);
        QByteArray expected =
            "P6\n" + QByteArray::number(width) + " " + QByteArray::number(height) + "\n255\n";
        expected.append(reinterpret_cast<const char*>(image.data()), int(image.size()));
        QCOMPARE(added.size(), expected.size());
        QVERIFY2(added == expected, "the new snapshot differs from the simulator's picture");
    }
}

// ---- SIGPIPE ------------------------------------------------------------------------------

void TestFaults::sigpipeNeverEndsTheProcess_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("everyCommandReports");

    // The simulator closes cleanly: from the first command on, every one reports.
    QTest::newRow("server closed") << simulator(Step::Drive) << true;
    // The peer fills the console's input with an unfinished message and closes, so the
    // close is not the next thing to read and commands still go out to the dead
    // connection. Commands sent before the layer notices may pass; from then on every
    // command reports.
    QTest::newRow("server closed behind unread input")
        << peer(Step::Drive, faults::Misbehaviour::FloodThenClose) << false;
}

void TestFaults::sigpipeNeverEndsTheProcess()
{
    QFETCH(Fault, fault);
    QFETCH(bool, everyCommandReports);

    startLink(fault);
    openWindow();
    if (QTest::currentTestFailed())
        return;
    connectCleanly();
    if (QTest::currentTestFailed())
        return;
    if (server) {
        server->closeAllClients();
        QCOMPARE(server->clientCount(), 0);
    } else {
        QVERIFY(fakePeer->waitDone());
    }
    QVERIFY(sigpipeIsDefault());

    const QString report = expand("Position2dProxy::SetSpeed()(-1) : connection to "
                                  "[127.0.0.1:{port}] closed by the server\n");
    // Press and release of the four straight moves: eight velocity commands.
    const int keys[] = {Qt::Key_8, Qt::Key_2, Qt::Key_4, Qt::Key_6};
    int reports = 0;
    bool reported = false;
    for (int key : keys) {
        for (bool press : {true, false}) {
            qint64 elapsed = 0;
            Output o;
            {
                OutputCapture capture;
                QElapsedTimer t;
                t.start();
                if (press)
                    QTest::keyPress(w, Qt::Key(key));
                else
                    QTest::keyRelease(w, Qt::Key(key));
                elapsed = t.elapsed();
                o = capture.finish();
            }
            QVERIFY2(elapsed < kHangBoundMs, qPrintable(QString::number(elapsed) + " ms"));
            const QString err = QString::fromLocal8Bit(o.err);
            if (everyCommandReports || reported) {
                QCOMPARE(err, report);
                QCOMPARE(o.out, QByteArray());
            } else {
                // Either it went out (a stop prints nothing) or it reported.
                QVERIFY2(err.isEmpty() || err == report, qPrintable(err));
                QVERIFY2(err.isEmpty() || o.out.isEmpty(), o.out.constData());
            }
            if (!err.isEmpty()) {
                reported = true;
                ++reports;
            }
        }
    }
    QVERIFY2(reports > 0, "no command reported the closed connection");
    QVERIFY(sigpipeIsDefault());
    for (QToolButton* b : directionButtons())
        QVERIFY(!b->isEnabled());
    QVERIFY(!w->cameraButton->isEnabled());
    QVERIFY(!w->connectButton->isEnabled());
}

// ---- -i: the device index ------------------------------------------------------------------

// A server that has both devices at index 1 only: with -i 1 the console connects, drives
// position2d:1 and takes its snapshot from camera:1.
void TestFaults::deviceIndexOpensBothDevices()
{
    fakePeer = faults::faultPeer(faults::Misbehaviour::None, 1);
    gHostname = "127.0.0.1";
    gPort = fakePeer->port();
    gIndex = 1;
    openWindow();
    if (QTest::currentTestFailed())
        return;
    connectCleanly();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(w->cameraProxy);
    for (QToolButton* b : directionButtons())
        QVERIFY(b->isEnabled());
    QVERIFY(w->cameraButton->isEnabled());

    const Output o = captured([&] {
        QTest::keyClick(w, Qt::Key_8);
        QTest::mouseClick(w->cameraButton, Qt::LeftButton);
    });
    QCOMPARE(o.err, QByteArray());
    QCOMPARE(o.out, "\nMoving Forward at 0.100000 m/sec\n" + cameraSummary() + "\n");
    QVERIFY(QFile::exists("camera0000.ppm"));

    // Every message to a device went to index 1: motor power, the drive and the stop.
    QStringList toDevices;
    for (const testpeer::Received& r : fakePeer->received()) {
        const protocol::Header& h = r.header;
        if (h.interf != protocol::kPlayerInterface)
            toDevices << QStringLiteral("%1:%2 type %3 subtype %4")
                             .arg(h.interf)
                             .arg(h.index)
                             .arg(h.type)
                             .arg(h.subtype);
    }
    // The snapshot's data round was answered after them, so all have arrived.
    QCOMPARE(toDevices,
             QStringList({"4:1 type 3 subtype 2", "4:1 type 2 subtype 1", "4:1 type 2 subtype 1"}));
}

// ---- the scripted peer itself ---------------------------------------------------------------

void TestFaults::scriptedPeerAnswersLikePlayer_data()
{
    QTest::addColumn<faults::Misbehaviour>("misbehaviour");
    QTest::addColumn<QString>("capture");    // whose client messages are replayed
    QTest::addColumn<QString>("refusal");    // capture holding the NACK with body, or ""
    QTest::addColumn<int>("refusalMessage"); // its number there

    QTest::newRow("well-behaved") << faults::Misbehaviour::None << "a-position2d-camera"
                                  << "" << 0;
    // Player refuses a device it does not have with the one NACK that has a body; the
    // capture's refusal is of camera:0, the peer's of position2d:0.
    QTest::newRow("position2d refused")
        << faults::Misbehaviour::RefusePosition << "a-position2d-camera"
        << "b-position2d-no-camera" << 11;
}

// The peer's replies are the captured Player 3.1 server's, byte for byte (timestamps and
// port aside): the faults above are faults of an otherwise faithful server.
void TestFaults::scriptedPeerAnswersLikePlayer()
{
    QFETCH(faults::Misbehaviour, misbehaviour);
    QFETCH(QString, capture);
    QFETCH(QString, refusal);
    QFETCH(int, refusalMessage);

    const std::vector<wire::CapturedMessage> messages = wire::loadCapture(capture.toStdString());
    QVERIFY(!messages.empty());
    std::vector<uint8_t> refused;
    if (!refusal.isEmpty())
        for (const wire::CapturedMessage& m : wire::loadCapture(refusal.toStdString()))
            if (m.number == refusalMessage)
                refused = m.bytes;

    const auto peer = faults::faultPeer(misbehaviour);
    const uint16_t port = uint16_t(peer->port());
    const int fd = loopback::connectToLoopback(port);
    QVERIFY(fd >= 0);
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });

    int replies = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        const wire::CapturedMessage& m = messages[i];
        if (m.banner) {
            std::vector<uint8_t> banner(protocol::kBannerSize);
            QVERIFY(receiveExactly(fd, banner.data(), banner.size()));
            QCOMPARE(comparable(banner, port), comparable(m.bytes, port));
            continue;
        }
        if (m.fromServer)
            continue;
        const protocol::Header h = protocol::decodeHeader(m.bytes.data());
        // Data rounds differ by design (the peer's frame is its own); commands get nothing.
        if (h.type != protocol::kRequest || isDataRequest(m.bytes))
            continue;
        QVERIFY(::send(fd, m.bytes.data(), m.bytes.size(), MSG_NOSIGNAL) ==
                ssize_t(m.bytes.size()));
        // The captured reply: the next server message that is an ACK or a NACK to it.
        std::vector<uint8_t> expected;
        for (size_t j = i + 1; j < messages.size() && expected.empty(); ++j) {
            if (!messages[j].fromServer || messages[j].banner)
                continue;
            const protocol::Header r = protocol::decodeHeader(messages[j].bytes.data());
            if ((r.type == protocol::kAck || r.type == protocol::kNack) && r.interf == h.interf &&
                r.subtype == h.subtype)
                expected = messages[j].bytes;
        }
        QVERIFY2(!expected.empty(),
                 qPrintable("no captured reply to message " + QString::number(m.number)));
        if (!refused.empty() && h.interf == protocol::kPlayerInterface &&
            h.subtype == protocol::kPlayerReqDev &&
            protocol::decodeDeviceRequest(m.bytes.data() + protocol::kHeaderSize, h.size).interf ==
                protocol::kPosition2dInterface) {
            expected = refused;
            protocol::putU32(expected.data() + protocol::kHeaderSize + 8,
                             protocol::kPosition2dInterface);
        }
        const std::vector<uint8_t> reply = receiveMessage(fd);
        QVERIFY2(!reply.empty(), qPrintable("no reply to message " + QString::number(m.number)));
        QCOMPARE(comparable(reply, port), comparable(expected, port));
        ++replies;
        if (!refused.empty() && protocol::decodeHeader(reply.data()).type == protocol::kNack)
            break; // the console gives up here too
    }
    QVERIFY(replies >= (refused.empty() ? 6 : 2));
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    return runTests<TestFaults>();
}

#include "tst_faults.moc"
