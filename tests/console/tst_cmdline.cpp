// The command line: the settings parse_args fills, and the real program's answer to a
// bad option, a missing display and a stop signal.
#include "ConsoleHarness.h"
#include "OutputCapture.h"
#include "XDisplays.h"

#include "args.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <memory>

#include <getopt.h>
#include <signal.h>

#include <vector>

namespace {

const char kProgram[] = TOVRIN_PROGRAM;

QByteArray usage(const QByteArray& argv0)
{
    return "USAGE:  " + argv0 +
           " [options]\n"
           "\n"
           "Where [options] can be:\n"
           "  -h <hostname>  : hostname to connect to (default: localhost)\n"
           "  -p <port>      : port where Player will listen (default: 6665)\n"
           "  -i <index>     : device index (default: 0)\n"
           "  -d <level>     : debug message level (0 = none -- 9 = all)\n"
           "  -u <rate>      : set server update rate to <rate> in Hz\n"
           "  -l      : Use laser if applicable\n"
           "  -m <datamode>  : set server data delivery mode\n"
           "                      PLAYER_DATAMODE_PUSH = 1\n"
           "                      PLAYER_DATAMODE_PULL = 2\n";
}

void resetSettings()
{
    gHostname = "localhost";
    gPort = 6665;
    gIndex = 0;
    gDebug = 0;
    gFrequency = 10;
    gDataMode = 1;
    gUseLaser = false;
    gPortText.clear();
    gIndexText.clear();
    optind = 0; // glibc: full re-initialisation of getopt
}

// The program with no display at all: no X, no Wayland, no platform chosen.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

struct Run
{
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QByteArray out, err;
};

Run runProgram(const QStringList& args, const QProcessEnvironment& env = withoutDisplay())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QString::fromLocal8Bit(kProgram), args);
    Run r;
    if (!p.waitForStarted(30000) || !p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        return r;
    }
    r.exitCode = p.exitCode();
    r.status = p.exitStatus();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// The program's handlers for SIGINT, SIGTERM and SIGHUP are in place (the kernel's
// record of caught signals), within a bound that only catches a hang.
bool stopSignalsCaught(qint64 pid)
{
    const quint64 wanted =
        (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : status.readAll().split('\n'))
                if (line.startsWith("SigCgt:") &&
                    (line.mid(7).trimmed().toULongLong(nullptr, 16) & wanted) == wanted)
                    return true;
        }
        QThread::msleep(10);
    }
    return false;
}

// What Qt itself writes to standard error when a window shows on its offscreen platform,
// and when a platform of a list fails to connect before the next one is tried.
QByteArray withoutOffscreenNotes(const QByteArray& err)
{
    static const QByteArray qtNotes[] = {
        "This plugin does not support propagateSizeHints()",
        "qt.qpa.xcb: could not connect to display ",
        "Failed to create wl_display ",
        "qt.qpa.plugin: Could not ",
    };
    QByteArray rest;
    for (const QByteArray& line : err.split('\n')) {
        const bool note = std::any_of(std::begin(qtNotes), std::end(qtNotes),
                                      [&](const QByteArray& n) { return line.startsWith(n); });
        if (!line.isEmpty() && !note)
            rest += line + '\n';
    }
    return rest;
}

// The program started with its own runtime directory for Qt (without one Qt says so on
// standard error), sent the signal once its handlers are in place, and waited for.
Run runUntilSignal(QProcessEnvironment env, const QStringList& args, int signal)
{
    QTemporaryDir runtimeDir;
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QString::fromLocal8Bit(kProgram), args);
    Run r;
    if (!p.waitForStarted(30000))
        return r;
    if (!stopSignalsCaught(p.processId()) || ::kill(pid_t(p.processId()), signal) != 0 ||
        !p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        return r;
    }
    r.exitCode = p.exitCode();
    r.status = p.exitStatus();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { resetSettings(); }
    void defaults();
    void settings_data();
    void settings();
    void badOptionPrintsUsageAndExits255_data();
    void badOptionPrintsUsageAndExits255();
    void missingDisplayIsReported_data();
    void missingDisplayIsReported();
    void stopSignalEndsWithStatusZero_data();
    void stopSignalEndsWithStatusZero();
    void deadDisplay_data();
    void deadDisplay();
};

void TestCommandLine::defaults()
{
    // Before any parsing: the values of static initialisation.
    QCOMPARE(QString::fromStdString(gHostname), QStringLiteral("localhost"));
    QCOMPARE(gPort, 6665);
    QCOMPARE(gIndex, 0);
    QCOMPARE(gDebug, 0);
    QCOMPARE(gFrequency, 10);
    QCOMPARE(gDataMode, 1);
    QCOMPARE(gUseLaser, false);
}

void TestCommandLine::settings_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("debug");
    QTest::addColumn<int>("frequency");
    QTest::addColumn<int>("dataMode");
    QTest::addColumn<bool>("useLaser");

    auto row = [](const char* name, const QStringList& args, const QString& host, int port,
                  int index = 0, int debug = 0, int frequency = 10, int dataMode = 1,
                  bool useLaser = false) {
        QTest::newRow(name) << args << host << port << index << debug << frequency << dataMode
                            << useLaser;
    };
    row("no options", {}, "localhost", 6665);
    row("host and port", {"-h", "robothost", "-p", "7000"}, "robothost", 7000);
    row("arguments attached", {"-hrobot", "-p7001"}, "robot", 7001);
    row("-help is -h elp", {"-help"}, "elp", 6665);
    row("digits then letters", {"-p", "12ab"}, "localhost", 12);
    row("letters only", {"-p", "abc"}, "localhost", 0);
    row("port beyond TCP stored", {"-p", "70000"}, "localhost", 70000);
    row("negative port stored", {"-p", "-5"}, "localhost", -5);
    // Qt's own options are the console's: -platform is -p latform, and Connect then
    // refuses the port "latform".
    row("-platform xcb is -p latform", {"-platform", "xcb"}, "localhost", 0);
    row("-display :1 is -d isplay", {"-display", ":1"}, "localhost", 6665);
    row("index beyond 16 bits stored", {"-i", "65536"}, "localhost", 6665, 65536);
    row("host twice: last wins", {"-h", "first", "-h", "second"}, "second", 6665);
    row("port twice: last wins", {"-p", "1", "-p", "2"}, "localhost", 2);
    row("grouped -l", {"-lp", "7002"}, "localhost", 7002, 0, 0, 10, 1, true);
    row("-l alone", {"-l"}, "localhost", 6665, 0, 0, 10, 1, true);
    row("stored-only numbers", {"-i", "3", "-d", "9", "-u", "20", "-m", "2"}, "localhost", 6665, 3,
        9, 20, 2);
    row("words that are not options", {"word", "-p", "7003", "other", "-h", "h"}, "h", 7003);
    row("two dashes end the options", {"-p", "7004", "--", "-p", "9"}, "localhost", 7004);
    row("empty host", {"-h", ""}, "", 6665);
    // Stored whole, brackets and all: the client layer takes an IPv6 address in brackets.
    row("IPv6 loopback in brackets", {"-h", "[::1]"}, "[::1]", 6665);
    row("IPv6 address in brackets attached", {"-h[fe80::1%lo]", "-p", "7005"}, "[fe80::1%lo]",
        7005);
}

void TestCommandLine::settings()
{
    QFETCH(QStringList, args);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(int, index);
    QFETCH(int, debug);
    QFETCH(int, frequency);
    QFETCH(int, dataMode);
    QFETCH(bool, useLaser);

    resetSettings();
    int result = -1;
    const Output o = captured([&] { result = parseOptions(args); });
    QCOMPARE(result, 0);
    QCOMPARE(o.out, QByteArray());
    QCOMPARE(o.err, QByteArray());
    QCOMPARE(QString::fromStdString(gHostname), host);
    QCOMPARE(gPort, port);
    QCOMPARE(gIndex, index);
    QCOMPARE(gDebug, debug);
    QCOMPARE(gFrequency, frequency);
    QCOMPARE(gDataMode, dataMode);
    QCOMPARE(gUseLaser, useLaser);
}

void TestCommandLine::badOptionPrintsUsageAndExits255_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("diagnostic"); // glibc's own line, after "<argv0>: "

    QTest::newRow("unknown letter") << QStringList{"-x"} << QByteArray("invalid option -- 'x'");
    QTest::newRow("missing argument")
        << QStringList{"-p"} << QByteArray("option requires an argument -- 'p'");
    QTest::newRow("after a good -h")
        << QStringList{"-h", "robothost", "-z"} << QByteArray("invalid option -- 'z'");
    QTest::newRow("a Qt option") << QStringList{"-style", "fusion"}
                                 << QByteArray("invalid option -- 's'");
    // No help option: getopt takes "--help" for the letter "-", which is none.
    QTest::newRow("--help") << QStringList{"--help"} << QByteArray("invalid option -- '-'");
    QTest::newRow("missing argument after others")
        << QStringList{"-l", "-p", "7000", "-m"}
        << QByteArray("option requires an argument -- 'm'");
}

void TestCommandLine::badOptionPrintsUsageAndExits255()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, diagnostic);

    const Run r = runProgram(args);
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 255);
    QCOMPARE(r.out, QByteArray());
    const QByteArray argv0(kProgram);
    QCOMPARE(r.err, argv0 + ": " + diagnostic + "\n" + usage(argv0));
}

void TestCommandLine::missingDisplayIsReported_data()
{
    QTest::addColumn<QString>("platform");   // QT_QPA_PLATFORM, unset when empty
    QTest::addColumn<QStringList>("args");   // after -h and -p
    QTest::addColumn<QString>("wayland");    // WAYLAND_DISPLAY, unset when empty
    QTest::addColumn<QString>("compositor"); // a socket listening in the runtime folder
    QTest::addColumn<QByteArray>("why");     // in the parentheses

    const QStringList none;
    const QByteArray notSet = "DISPLAY is not set";
    QTest::newRow("nothing at all") << "" << none << ""
                                    << "" << notSet;
    QTest::newRow("a compositor at Wayland's default name, outside a Wayland session")
        << "" << none << ""
        << "wayland-0"
        << notSet + "; a Wayland display \"wayland-0\" is there: set XDG_SESSION_TYPE=wayland "
                    "or QT_QPA_PLATFORM=wayland to use it";
    QTest::newRow("WAYLAND_DISPLAY names a compositor that is there")
        << "" << none << "wayland-5"
        << "wayland-5"
        << notSet + "; a Wayland display \"wayland-5\" is there: set XDG_SESSION_TYPE=wayland "
                    "or QT_QPA_PLATFORM=wayland to use it";
    QTest::newRow("WAYLAND_DISPLAY names another than the one there") << "" << none << "wayland-5"
                                                                      << "wayland-0" << notSet;
    QTest::newRow("QT_QPA_PLATFORM xcb beside a compositor")
        << "xcb" << none << ""
        << "wayland-0"
        << notSet + "; a Wayland display \"wayland-0\" is there: set QT_QPA_PLATFORM=wayland "
                    "to use it";
    // -platform outweighs both variables: nothing to suggest.
    QTest::newRow("-platform xcb beside a compositor")
        << "" << QStringList{"-platform", "xcb"} << ""
        << "wayland-0" << notSet;
}

// No display named for the platforms Qt will try: the program says so, and names a
// Wayland compositor that is there all the same with what would make Qt use it.
void TestCommandLine::missingDisplayIsReported()
{
    QFETCH(QString, platform);
    QFETCH(QStringList, args);
    QFETCH(QString, wayland);
    QFETCH(QString, compositor);
    QFETCH(QByteArray, why);

    QTemporaryDir runtimeDir;
    QVERIFY(runtimeDir.isValid());
    std::unique_ptr<xdisplays::StandInCompositor> standIn;
    if (!compositor.isEmpty()) {
        standIn = std::make_unique<xdisplays::StandInCompositor>(
            runtimeDir.filePath(compositor).toStdString());
        QVERIFY(standIn->listening());
    }
    QProcessEnvironment env = withoutDisplay();
    env.remove(QStringLiteral("XDG_SESSION_TYPE"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());
    if (!platform.isEmpty())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (!wayland.isEmpty())
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), wayland);

    const Run r = runProgram(QStringList{"-h", "127.0.0.1", "-p", "7000"} + args, env);
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(r.err, "tovrin: cannot open the console window: no display (" + why + ")\n");
}

void TestCommandLine::stopSignalEndsWithStatusZero_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// The real program with its window up (offscreen) and standard output a pipe: the signal
// closes the window, the program ends with status 0 and has written nothing.
void TestCommandLine::stopSignalEndsWithStatusZero()
{
    QFETCH(int, signal);
    QProcessEnvironment env = withoutDisplay();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const Run r = runUntilSignal(env, {"-h", "127.0.0.1", "-p", "7000"}, signal);
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QByteArray());
    QCOMPARE(withoutOffscreenNotes(r.err), QByteArray());
}

void TestCommandLine::deadDisplay_data()
{
    QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM, unset when empty
    QTest::addColumn<QStringList>("args"); // %1: a second X display that no server holds
    QTest::addColumn<QString>("session");  // XDG_SESSION_TYPE, unset when empty
    QTest::addColumn<bool>("x");           // DISPLAY names a dead X display (else unset)
    // WAYLAND_DISPLAY, unset when empty: %w a name no compositor holds in the runtime
    // folder, %a an absolute path where no compositor listens.
    QTest::addColumn<QString>("wayland");
    // The display the program names: %x DISPLAY, %1, %w or %a; when empty the check lets
    // the window come up (offscreen).
    QTest::addColumn<QString>("named");

    const QStringList none;
    QTest::newRow("no platform named") << "" << none << "" << true << ""
                                       << "%x";
    QTest::newRow("QT_QPA_PLATFORM xcb") << "xcb" << none << "" << true << ""
                                         << "%x";
    QTest::newRow("QT_QPA_PLATFORM xcb, then the fallback")
        << "xcb;offscreen" << none << "" << true << ""
        << "";
    QTest::newRow("QT_QPA_PLATFORM xcb, then wayland")
        << "xcb;wayland" << none << "" << true << "%w"
        << "%x";
    QTest::newRow("-platform xcb over the environment")
        << "offscreen" << QStringList{"-platform", "xcb"} << "" << true << ""
        << "%x";
    QTest::newRow("-display names the one opened")
        << "" << QStringList{"-display", "%1"} << "" << true << ""
        << "%1";
    QTest::newRow("QT_QPA_PLATFORM offscreen") << "offscreen" << none << "" << true << ""
                                               << "";
    QTest::newRow("-platform offscreen")
        << "" << QStringList{"-platform", "offscreen"} << "" << true << ""
        << "";
    QTest::newRow("Wayland session, no compositor, no X")
        << "" << none << "wayland" << false << "%w"
        << "%w";
    QTest::newRow("Wayland session, no compositor, X dead too")
        << "" << none << "wayland" << true << "%w"
        << "%w";
    QTest::newRow("Wayland session, no default compositor, X dead")
        << "" << none << "wayland" << true << ""
        << "%x";
    QTest::newRow("QT_QPA_PLATFORM wayland") << "wayland" << none << "" << true << "%w"
                                             << "%w";
    QTest::newRow("QT_QPA_PLATFORM wayland-egl, absolute WAYLAND_DISPLAY")
        << "wayland-egl" << none << "" << false << "%a"
        << "%a";
    QTest::newRow("QT_QPA_PLATFORM wayland, then the fallback")
        << "wayland;offscreen" << none << "" << true << "%w"
        << "";
    QTest::newRow("-platform wayland over the environment")
        << "offscreen" << QStringList{"-platform", "wayland"} << "" << false << "%w"
        << "%w";
    QTest::newRow("X11 session beside a dead Wayland") << "" << none << "x11" << true << "%w"
                                                       << "%x";
    QTest::newRow("QT_QPA_PLATFORM offscreen in a Wayland session")
        << "offscreen" << none << "wayland" << false << "%w"
        << "";
}

// DISPLAY names a local X display that no X server holds, WAYLAND_DISPLAY a compositor
// that is not there: when every platform Qt will try is one of these, the program names
// the first display and ends with status 1 before Qt can abort; with another platform
// they are never opened.
void TestCommandLine::deadDisplay()
{
    QFETCH(QString, platform);
    QFETCH(QStringList, args);
    QFETCH(QString, session);
    QFETCH(bool, x);
    QFETCH(QString, wayland);
    QFETCH(QString, named);

    const std::string dead = xdisplays::unusedLocalDisplay();
    const std::string second = xdisplays::unusedLocalDisplay(std::stoi(dead.substr(1)) + 1);
    // An empty runtime folder of its own: no compositor's socket is in it.
    QTemporaryDir runtimeDir;
    QVERIFY(runtimeDir.isValid());
    const QString names[][2] = {{"%x", QString::fromStdString(dead)},
                                {"%1", QString::fromStdString(second)},
                                {"%w", QStringLiteral("wayland-9")},
                                {"%a", runtimeDir.filePath(QStringLiteral("no-compositor"))}};
    const auto fill = [&](QString text) {
        for (const auto& n : names)
            text.replace(n[0], n[1]);
        return text;
    };
    for (QString& a : args)
        a = fill(a);
    QProcessEnvironment env = withoutDisplay();
    if (x)
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(dead));
    env.remove(QStringLiteral("XDG_SESSION_TYPE"));
    if (!session.isEmpty())
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), session);
    if (!wayland.isEmpty())
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), fill(wayland));
    if (!platform.isEmpty())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);

    if (!named.isEmpty()) {
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());
        const Run r = runProgram(args, env);
        QCOMPARE(r.status, QProcess::NormalExit);
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.out, QByteArray());
        QCOMPARE(r.err, "tovrin: cannot open display \"" + fill(named).toLocal8Bit() + "\"\n");
    } else {
        const Run r = runUntilSignal(env, args, SIGTERM);
        QCOMPARE(r.status, QProcess::NormalExit);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QByteArray());
        QCOMPARE(withoutOffscreenNotes(r.err), QByteArray());
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return runTests<TestCommandLine>();
}

#include "tst_cmdline.moc"
