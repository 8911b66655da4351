// Worlds from files and the operator's hand: the world file's format and its errors, the
// shipped worlds, a world that collisions, the camera and the device list follow, and the
// actions (place, reset, pause, resume) through the server and through a control file.
#include "LogLines.h"
#include "Renderer.h"
#include "SimClient.h"
#include "simulator/CommandLine.h"
#include "simulator/Server.h"
#include "simulator/World.h"
#include "simulator/WorldFile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace protocol;
using namespace simtest;

namespace {

using sim::kPi;

// TOVRIN_WORLDS_DIR is set by the build, so the tests find the shipped worlds whatever directory
// they are started from.
std::string worldPath(const char* name)
{
    return std::string(TOVRIN_WORLDS_DIR) + "/" + name;
}

// Has no way to report an error to its caller: qFatal ends the whole test program with the
// loader's message, since a shipped world that cannot be read leaves nothing to test. Tests that
// expect a refusal call the parser themselves.
sim::Scene load(const char* name)
{
    sim::Scene s;
    std::string error;
    if (!sim::loadWorldFile(worldPath(name), &s, &error))
        qFatal("%s", error.c_str());
    return s;
}

// Compares channel by channel and answers yes or no. Callers wrap it in QVERIFY, so a failure
// names the wall or obstacle by its line but does not print the two colours.
bool sameColour(const sim::Rgb& a, const sim::Rgb& b)
{
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

// The lines of a log file after its first, which says where the server listens.
QStringList logLines(const QString& path)
{
    QFile f(path);
    // A log that does not open yet gives an empty list instead of a failure, so that QTRY_COMPARE
    // can go on calling this until the expected lines are there.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList out = QString::fromUtf8(f.readAll()).split('\n');
    // Text that ends in a newline splits into one empty piece too many, and an empty file into a
    // single empty piece. Either way the last one is no log line and goes.
    if (!out.isEmpty() && out.back().isEmpty())
        out.pop_back();
    // The listening line is taken off only where it is really the first, so a log that starts with
    // something else shows up whole in the comparison. The test is made on the raw text, before
    // loglines::plain changes it.
    if (!out.isEmpty() && out.front().startsWith(QLatin1String(R"({"event":"listening",)")))
        out.pop_front();
    // The expected lines in the tests are written in the form that loglines::plain returns, so a
    // new expectation has to be written in that form too.
    for (QString& line : out)
        line = QString::fromStdString(loglines::plain(line.toStdString()));
    return out;
}

// Repeats a line n times.
std::string times(const std::string& line, int n)
{
    // Used to pass the parser's limits by count: 257 equal lines where 256 are allowed. With n = 0
    // the result is empty.
    std::string out;
    for (int i = 0; i < n; ++i)
        out += line;
    return out;
}

} // namespace

// Qt Test runs the private slots. A slot ending in _data fills a table, and the slot of the same
// name without the ending then runs once for each row, reading the columns with QFETCH by the
// names given in addColumn. The tests share no state: each builds its own server, world or scene,
// so they can run alone or in another order.
class tst_Scene : public QObject
{
    Q_OBJECT

private slots:
    void badWorldIsRefusedWithFileAndLine_data();
    void badWorldIsRefusedWithFileAndLine();
    void defaultWorldFileIsTheCompiledInRoom();
    void rangerLinesMakeTheRanger_data();
    void rangerLinesMakeTheRanger();
    void shippedWorldsLoadAndServe_data();
    void shippedWorldsLoadAndServe();
    void robotsOptionBesideAWorld_data();
    void robotsOptionBesideAWorld();
    void wallSegmentsStopAndStallARobot();
    void cameraDrawsTheWorldsRoom();
    void parkedCameraSeesAnObstacleMovedIntoView();

    void placementIsRefusedWhereItWouldTouch_data();
    void placementIsRefusedWhereItWouldTouch();
    void resetPutsEveryRobotBackStoppedWithMotorsOff();
    void pauseFreezesDataAndKeepsCommandsForResume();

    void controlFifoActsLogsBadLinesAndSurvivesItsWriters();
    void controlFileIsReadToItsEnd();

private:
    // The caller owns the server, which goes when the test's variable does. Tests with a temporary
    // directory declare it first, so that the server is destroyed before the directory that holds
    // its log.
    std::unique_ptr<sim::Server> serve(sim::Options o)
    {
        // Port 0 makes the system choose a free port, so test programs running at the same time do
        // not collide. Clients must therefore ask server->port() after the start.
        o.port = 0;
        auto server = std::make_unique<sim::Server>(o);
        server->start();
        return server;
    }
};

// Each row is a world file's text and the exact message expected. A message has the form
// file:line: reason, or file: reason where the fault belongs to the file as a whole, such as a
// missing room line or too many bytes.
void tst_Scene::badWorldIsRefusedWithFileAndLine_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    const auto row = [](const char* name, const std::string& text, const char* error) {
        // The byte array is built with an explicit length from the std::string, so bytes that are
        // not text, as in the rows with odd bytes, arrive at the parser unchanged.
        QTest::newRow(name) << QByteArray(text.data(), int(text.size())) << QString(error);
    };
    row("unknownWord", "# a room\nroom 10 8\n\n\n\n\nbx 1 2 1 1 1 0 0 0\n",
        "room.world:7: unknown word \"bx\"");
    row("wordOfOtherBytes", "room 10 8\n\xff\x01x 1\n", "room.world:2: unknown word \"??x\"");
    // A byte-order mark is skipped at the start of the file only, and counts as no line.
    row("afterAByteOrderMark", "\xEF\xBB\xBFroom 10 8\nbx 1\n",
        "room.world:2: unknown word \"bx\"");
    // The # begins a comment right after the mark, so the word left over is the mark's three
    // bytes, shown as three question marks.
    row("byteOrderMarkInsideTheFile", "room 10 8\n\xEF\xBB\xBF# note\n",
        "room.world:2: unknown word \"???\"");
    // The whole word must be a number; reading the 2 and dropping the m is not accepted.
    row("notANumber", "room 10 8\nbox 1 2m 1 1 1 0 0 0\n", "room.world:2: \"2m\" is not a number");
    // Common number parsers read "nan" as a value, and since comparisons with NaN are false it
    // could slip through range checks. It has to be turned away as not a number.
    row("notFinite", "room 10 8\nrobot nan 0 0\n", "room.world:2: \"nan\" is not a number");
    // The count in the message leaves out the leading word: cylinder is followed by 4 values where
    // 7 are needed.
    row("tooFewValues", "room 10 8\ncylinder 1 1 0.3 0.5\n",
        "room.world:2: cylinder takes X Y RADIUS HEIGHT R G B, not 4 values");
    row("tooManyValues", "room 10 8 1.2 3\n",
        "room.world:1: room takes WIDTH DEPTH [WALL-HEIGHT], not 4 values");
    row("colourOutOfRange", "room 10 8\nbox 1 1 1 1 1 0 300 0\n",
        "room.world:2: \"300\" is not a colour value from 0 to 255");
    row("unknownSide", "room 10 8\nside up 1 2 3\n",
        "room.world:2: \"up\" is not a side (north, south, east or west)");
    row("roomTooWide", "room 500 8\n", "room.world:1: room width 500 is outside 1 to 100 m");
    row("roomTooShallow", "room 10 0.5\n", "room.world:1: room depth 0.5 is outside 1 to 100 m");
    row("wallsTooHigh", "room 10 8 12\n", "room.world:1: wall height 12 is outside 0.1 to 10 m");
    // The fifth value is the height: position 1, 1, footprint 1 by 1, height 0, then the colour.
    row("flatBox", "room 10 8\nbox 1 1 1 1 0 0 0 0\n",
        "room.world:2: box height 0 is outside 0.01 to 10 m");
    row("hugeCylinder", "room 10 8\ncylinder 0 0 60 1 0 0 0\n",
        "room.world:2: cylinder radius 60 is outside 0.01 to 50 m");
    // With the room line absent there is no line to blame, so the message carries the file name
    // alone. The empty file below gives the same message.
    row("noRoom", "box 1 1 1 1 1 0 0 0\n", "room.world: no room line (room WIDTH DEPTH)");
    row("empty", "", "room.world: no room line (room WIDTH DEPTH)");
    row("secondRoom", "room 10 8\n\nroom 6 6\n",
        "room.world:3: a second room line (the first is line 1)");
    // A room 10 m wide ends at x = 5. The box is centred at 4.8 and 1 m wide, so it would reach
    // 5.3: the extent counts, not just the centre.
    row("boxOutsideTheRoom", "room 10 8\nbox 4.8 0 1 1 1 0 0 0\n",
        "room.world:2: box reaches outside the room");
    // The cylinder stands before the room line, so its fit can be judged only once the room is
    // known, yet the message must still name the cylinder's own line. It reaches y = 3.9 + 0.2 =
    // 4.1 in a room that ends at 4.
    row("cylinderOutsideTheRoom", "cylinder 0 3.9 0.2 1 0 0 0\nroom 10 8\n",
        "room.world:1: cylinder reaches outside the room");
    row("wallEndOutside", "room 10 8\nwall 0 0 6 0 1 1 1\n",
        "room.world:2: wall end (6, 0) is outside the room");
    // The ends are 0.001 m apart, a tenth of the least length.
    row("wallTooShort", "room 10 8\nwall 1 1 1 1.001 1 1 1\n",
        "room.world:2: wall is shorter than 0.01 m");
    row("robotInsideAnObstacle",
        "room 10 8\n# a pillar\ncylinder 2 0 0.5 1 9 9 9\nrobot 2.2 0.1 0\n",
        "room.world:4: robot 0 overlaps obstacle 0 (line 3)");
    // The box's face is at x = 0.5 and the robot's centre 0.3 m away from it; a gap that small
    // already counts as an overlap.
    row("robotTouchingAnObstacle", "room 10 8\nbox 0 0 1 1 1 0 0 0\nrobot 0.8 0 0\n",
        "room.world:3: robot 0 overlaps obstacle 0 (line 2)");
    row("robotOnAWall", "room 10 8\nwall -2 1 2 1 5 5 5\nrobot 0 0.8 90\n",
        "room.world:3: robot 0 overlaps wall 0 (line 2)");
    // Of two robots too close together the later one is blamed, and the earlier one is named with
    // its line.
    row("robotsOnEachOther", "room 10 8\nrobot 0 0 0\nrobot 0.5 0 0\n",
        "room.world:3: robot 1 overlaps robot 0 (line 2)");
    // The centre at x = 4.9 is inside the room, whose wall is at 5, but the body is not.
    row("robotThroughTheOuterWall", "room 10 8\nrobot 4.9 0 0\n",
        "room.world:2: robot 0 reaches outside the room");
    row(
        "seventeenRobots",
        "room 20 20\n" +
            [] {
                std::string r;
                for (int i = 0; i < 17; ++i)
                    r += "robot " + std::to_string(-8 + i) + " 0 0\n";
                return r;
            }(),
        "room.world:18: more than 16 robots");
    row("tooManyObstacles", "room 10 8\n" + times("box 0 0 1 1 1 0 0 0\n", 257),
        "room.world:258: more than 256 obstacles");
    row("tooManyWalls", "room 10 8\n" + times("wall 0 0 1 1 0 0 0\n", 257),
        "room.world:258: more than 256 walls");
    row("rangerAlone", "room 10 8\nranger\n",
        "room.world:2: ranger takes fov, samples, range or pose and its values");
    row("rangerUnknownKey", "room 10 8\nranger beams 10\n",
        "room.world:2: \"beams\" is not a ranger key (fov, samples, range or pose)");
    row("rangerFovTwoValues", "room 10 8\nranger fov 180 2\n",
        "room.world:2: ranger fov takes DEGREES, not 2 values");
    // The lower end is excluded: a field of view of exactly 0 is refused, while exactly 360 is
    // accepted, as the full circle row of rangerLinesMakeTheRanger shows.
    row("rangerFovZero", "room 10 8\nranger fov 0\n",
        "room.world:2: ranger field of view 0 is outside 0 (excluded) to 360 degrees");
    row("rangerFovBeyondACircle", "room 10 8\nranger fov 400\n",
        "room.world:2: ranger field of view 400 is outside 0 (excluded) to 360 degrees");
    row("rangerNoSamples", "room 10 8\nranger samples 0\n",
        "room.world:2: \"0\" is not a number of samples from 1 to 3600");
    row("rangerTooManySamples", "room 10 8\nranger samples 3601\n",
        "room.world:2: \"3601\" is not a number of samples from 1 to 3600");
    row("rangerFractionOfASample", "room 10 8\nranger samples 1.5\n",
        "room.world:2: \"1.5\" is not a number of samples from 1 to 3600");
    row("rangerRangeOneValue", "room 10 8\nranger range 5\n",
        "room.world:2: ranger range takes MIN MAX, not 1 value");
    // The minimum must lie strictly below the maximum; here it is 2 against 1.
    row("rangerRangeInverted", "room 10 8\nranger range 2 1\n",
        "room.world:2: ranger minimum range 2 is outside 0 to the maximum range (excluded)");
    row("rangerRangeNegative", "room 10 8\nranger range -1 5\n",
        "room.world:2: ranger minimum range -1 is outside 0 to the maximum range (excluded)");
    // With 0 0 the minimum is not below the maximum either. The message expected is about the
    // maximum, so that has to be checked first.
    row("rangerRangeNone", "room 10 8\nranger range 0 0\n",
        "room.world:2: ranger maximum range 0 is outside 0 (excluded) to 200 m");
    row("rangerRangeTooFar", "room 10 8\nranger range 0 500\n",
        "room.world:2: ranger maximum range 500 is outside 0 (excluded) to 200 m");
    // Neither coordinate is beyond 0.3 alone; the distance is what counts: the root of 0.09 + 0.01
    // is about 0.316 m.
    row("rangerOutsideTheBody", "room 10 8\nranger pose 0.3 0.1 0\n",
        "room.world:2: ranger at (0.3, 0.1) is more than 0.3 m from the robot's centre");
    row("rangerTooHigh", "room 10 8\nranger pose 0 0 0 2\n",
        "room.world:2: ranger height 2 is outside 0 to 1 m");
    row("rangerPoseTwoValues", "room 10 8\nranger pose 0 0\n",
        "room.world:2: ranger pose takes X Y HEADING [HEIGHT], not 2 values");
    // Different ranger keys may each have a line, but the same key twice is refused, as with the
    // room line, instead of letting the last one win.
    row("rangerSecondFov", "room 10 8\nranger fov 90\n\nranger fov 180\n",
        "room.world:4: a second ranger fov line (the first is line 2)");
    // Blanks and comments count towards the length: 9 characters of room line, 250 blanks and 6 of
    // comment make 265.
    row("lineTooLong", "room 10 8" + std::string(250, ' ') + "# long\n",
        "room.world:1: line longer than 256 characters");
    // Each comment line has 101 bytes with its newline, so the file has 10 + 656 * 101 = 66266
    // bytes. No single line is over 256 characters, which leaves the size as the only fault.
    row("fileTooBig", "room 10 8\n" + times("# " + std::string(98, '-') + "\n", 656),
        "room.world: larger than 65536 bytes");
}

void tst_Scene::badWorldIsRefusedWithFileAndLine()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    sim::Scene scene;
    // A marker robot that no row contains. If the parser wrote into the scene before it was sure
    // of the whole file, the marker would be gone or have company after the failure.
    scene.robots = {{1, 2, 3}};
    std::string got;
    QVERIFY(!sim::parseWorld(text.toStdString(), "room.world", &scene, &got));
    QCOMPARE(QString::fromStdString(got), error);
    // Nothing half-read: the scene is as it was.
    QCOMPARE(scene.robots.size(), size_t(1));
    // Matters most for rows that fail late, such as the one with 257 boxes, where many good
    // obstacles have been read before the error.
    QCOMPARE(scene.room.obstacles.size(), size_t(0));

    // The same through the program: the message and status 2, nothing listens.
    QTemporaryDir dir;
    const QString path = dir.filePath("room.world");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
    // Closing writes out what QFile still buffers; the program started below must find the
    // complete text.
    f.close();
    QProcess p;
    // The program runs in the file's directory and gets the bare name, so its message says
    // room.world just as the direct call above does, not a temporary path.
    p.setWorkingDirectory(dir.path());
    p.start(TOVRIN_SIM_EXECUTABLE, {"--port", "0", "--world", "room.world"});
    // A program that took the bad world would go on serving and not exit, and the wait would fail
    // after 10 seconds.
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 2);
    // Output on stdout would mean that the program got further than reading its world.
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QString());
    QCOMPARE(QString::fromUtf8(p.readAllStandardError()), "tovrin-sim: " + error + "\n");
}

// The default room exists twice, in the code and in default.world. This test keeps the two equal,
// first value by value and then by the pictures drawn from them, so a change to one must be made
// to the other as well.
void tst_Scene::defaultWorldFileIsTheCompiledInRoom()
{
    const sim::Scene s = load("default.world");
    const sim::Room& want = sim::room();
    const sim::Room& got = s.room;
    QCOMPARE(got.halfWidth, want.halfWidth);
    QCOMPARE(got.halfDepth, want.halfDepth);
    QCOMPARE(got.wallHeight, want.wallHeight);
    QVERIFY(sameColour(got.north, want.north));
    QVERIFY(sameColour(got.south, want.south));
    QVERIFY(sameColour(got.east, want.east));
    QVERIFY(sameColour(got.west, want.west));
    QVERIFY(got.walls.empty());
    // The counts must agree before the loop, which indexes both lists with the same i.
    QCOMPARE(got.obstacles.size(), want.obstacles.size());
    for (size_t i = 0; i < want.obstacles.size(); ++i) {
        const sim::Obstacle& a = got.obstacles[i];
        const sim::Obstacle& b = want.obstacles[i];
        QCOMPARE(a.shape, b.shape);
        QCOMPARE(a.x, b.x);
        QCOMPARE(a.y, b.y);
        QCOMPARE(a.halfX, b.halfX);
        QCOMPARE(a.halfY, b.halfY);
        QCOMPARE(a.radius, b.radius);
        QCOMPARE(a.height, b.height);
        QVERIFY(sameColour(a.colour, b.colour));
    }
    // Its ranger lines say what the compiled-in ranger is.
    const sim::RangerSettings defaults;
    QCOMPARE(s.ranger.x, defaults.x);
    QCOMPARE(s.ranger.y, defaults.y);
    QCOMPARE(s.ranger.z, defaults.z);
    QCOMPARE(s.ranger.yaw, defaults.yaw);
    QCOMPARE(s.ranger.fov, defaults.fov);
    QCOMPARE(s.ranger.samples, defaults.samples);
    QCOMPARE(s.ranger.minRange, defaults.minRange);
    QCOMPARE(s.ranger.maxRange, defaults.maxRange);
    // No robot lines: the default start poses, as many as asked for.
    QVERIFY(s.robots.empty());
    std::string error;
    std::vector<sim::StartPose> starts;
    // Asks for the largest number of robots, so that every default start pose is also checked
    // against the room read from the file.
    QVERIFY(sim::startPosesFor(s, sim::kMaxRobots, &starts, &error));
    QCOMPARE(starts.size(), size_t(sim::kMaxRobots));
    const sim::World fromFile(s.room, starts);
    const sim::World compiled(sim::kMaxRobots);
    std::vector<uint8_t> a, b;
    // Each robot is the viewer once, so the room is seen from all the start poses and a difference
    // hidden from one of them can show from another.
    for (int viewer = 0; viewer < sim::kMaxRobots; ++viewer) {
        QCOMPARE(fromFile.robot(viewer).x, compiled.robot(viewer).x);
        QCOMPARE(fromFile.robot(viewer).yaw, compiled.robot(viewer).yaw);
        sim::renderView(fromFile.room(), fromFile.robots(), viewer, 320, 240, a);
        // The overload without a room draws the compiled-in one.
        sim::renderView(compiled.robots(), viewer, 320, 240, b);
        // The pictures must be equal byte for byte, which is stricter than QCOMPARE on doubles
        // with its small tolerance.
        QVERIFY2(a == b, qPrintable(QString("robot %1's picture differs").arg(viewer)));
    }
}

// Angles are given in degrees, as in the file, and the test converts them to radians. The order of
// the columns is not that of the pose line: the file has X Y HEADING HEIGHT, the columns x, y, z,
// yaw.
void tst_Scene::rangerLinesMakeTheRanger_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<double>("z");
    QTest::addColumn<double>("yawDegrees");
    QTest::addColumn<double>("fovDegrees");
    QTest::addColumn<int>("samples");
    QTest::addColumn<double>("minRange");
    QTest::addColumn<double>("maxRange");
    // No ranger lines at all: these are the defaults, which the other rows repeat for whatever
    // they leave unset.
    QTest::newRow("none") << QByteArray() << 0.2 << 0.0 << 0.1 << 0.0 << 180.0 << 181 << 0.0 << 8.0;
    // Of the pose line's 0.1 -0.05 90 0.3, the 90 is the heading and the 0.3 the height. The
    // comment behind the values must not be counted as further values.
    QTest::newRow("every key") << QByteArray(
                                      "ranger fov 240\nranger samples 683\nranger range 0.02 5.6\n"
                                      "ranger pose 0.1 -0.05 90 0.3  # on top\n")
                               << 0.1 << -0.05 << 0.3 << 90.0 << 240.0 << 683 << 0.02 << 5.6;
    // Without the fourth value the height stays at its default of 0.1.
    QTest::newRow("pose without height") << QByteArray("ranger pose -0.2 0 180\n") << -0.2 << 0.0
                                         << 0.1 << 180.0 << 180.0 << 181 << 0.0 << 8.0;
    // Both values sit right on their limits, the widest field of view and the fewest samples, and
    // must be accepted.
    QTest::newRow("full circle, one beam") << QByteArray("ranger fov 360\nranger samples 1\n")
                                           << 0.2 << 0.0 << 0.1 << 0.0 << 360.0 << 1 << 0.0 << 8.0;
}

void tst_Scene::rangerLinesMakeTheRanger()
{
    QFETCH(QByteArray, lines);
    sim::Scene s;
    std::string error;
    // The lines follow a valid room line, because a world without one is refused before its ranger
    // could be looked at.
    QVERIFY2(sim::parseWorld("room 10 8\n" + lines.toStdString(), "room.world", &s, &error),
             error.c_str());
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(double, z);
    QFETCH(double, yawDegrees);
    QFETCH(double, fovDegrees);
    QFETCH(int, samples);
    QFETCH(double, minRange);
    QFETCH(double, maxRange);
    QCOMPARE(s.ranger.x, x);
    QCOMPARE(s.ranger.y, y);
    QCOMPARE(s.ranger.z, z);
    // The heading is wrapped with the same function on the expected side, so that 180 degrees ends
    // up with the same sign of pi whichever one the wrapping chooses.
    QCOMPARE(s.ranger.yaw, sim::normalizeAngle(yawDegrees * kPi / 180));
    // The field of view is a width, not a direction, and is not wrapped: 360 degrees has to stay 2
    // pi.
    QCOMPARE(s.ranger.fov, fovDegrees * kPi / 180);
    QCOMPARE(s.ranger.samples, samples);
    QCOMPARE(s.ranger.minRange, minRange);
    QCOMPARE(s.ranger.maxRange, maxRange);
}

// The counts are kept by hand, so adding a box or a wall to a shipped world means changing its
// row. default.world has no robot lines; its 1 is the number of robots served when none is asked
// for.
void tst_Scene::shippedWorldsLoadAndServe_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("robots");
    QTest::addColumn<int>("obstacles");
    QTest::addColumn<int>("walls");
    QTest::newRow("default") << "default.world" << 1 << 5 << 0;
    QTest::newRow("corridor") << "corridor.world" << 2 << 5 << 10;
    QTest::newRow("cluttered") << "cluttered.world" << 3 << 50 << 0;
}

void tst_Scene::shippedWorldsLoadAndServe()
{
    QFETCH(QString, file);
    QFETCH(int, robots);
    QFETCH(int, obstacles);
    QFETCH(int, walls);
    sim::CommandLine cl;
    std::string error;
    QVERIFY(sim::parseCommandLine({"--world", worldPath(qPrintable(file))}, &cl, &error));
    // Parsing the command line does not read the world. loadWorld does that, and afterwards the
    // options hold the scene and the number of robots, so it must come before the server is built
    // from them.
    QVERIFY2(sim::loadWorld(cl, &error), error.c_str());
    QCOMPARE(cl.options.robots, robots);
    QCOMPARE(int(cl.options.world->room.obstacles.size()), obstacles);
    QCOMPARE(int(cl.options.world->room.walls.size()), walls);

    // The device list has each robot's position2d, camera, ranger and laser.
    const auto server = serve(cl.options);
    QCOMPARE(server->robotCount(), robots);
    RawClient c(server->port());
    // Asked of the player device itself, without subscribing to any other device first.
    c.send(clientMessage(kPlayerInterface, 0, kRequest, kPlayerReqDevList));
    const Message list = c.readReply();
    QCOMPARE(list.header.type, uint32_t(kAck));
    const std::vector<DeviceAddress> devices = decodeDeviceList(list.body.data(), list.body.size());
    QCOMPARE(int(devices.size()), 4 * robots);
    // The list ends with the last robot's devices: for the corridor's 2 robots that is 8 entries,
    // the last with index 1. The size check above also makes sure that back() has something to
    // return.
    QCOMPARE(devices.back().index, uint32_t(robots - 1));
}

// An empty error means that the world must load. The robots column is read only in that case, so
// the 0 in the first row is a filler.
void tst_Scene::robotsOptionBesideAWorld_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("robots");
    const QString corridor = QString::fromStdString(worldPath("corridor.world"));
    const QString def = QString::fromStdString(worldPath("default.world"));
    // The option asks for 2 and the world places 2, and still the pair is refused: the rule is
    // against saying it twice, not against numbers that differ.
    QTest::newRow("worldPlacesRobots")
        << QStringList{"--robots", "2", "--world", corridor}
        << "--robots 2 beside " + corridor +
               ", which places 2 robots itself: leave out --robots or the world's robot lines"
        << 0;
    QTest::newRow("worldWithoutRobotLines")
        << QStringList{"--world", def, "--robots", "4"} << QString() << 4;
}

void tst_Scene::robotsOptionBesideAWorld()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    QFETCH(int, robots);
    std::vector<std::string> a;
    for (const QString& s : args)
        a.push_back(s.toStdString());
    sim::CommandLine cl;
    std::string why;
    // Parsing succeeds in both rows. Whether --robots is allowed depends on what the world file
    // contains, so the refusal can come only from loadWorld.
    QVERIFY2(sim::parseCommandLine(a, &cl, &why), why.c_str());
    QCOMPARE(sim::loadWorld(cl, &why), error.isEmpty());
    QCOMPARE(QString::fromStdString(why), error);
    if (error.isEmpty())
        QCOMPARE(cl.options.robots, robots);

    // A room that blocks a default start pose wants robot lines.
    sim::Scene s;
    // After the first row the string still holds that row's refusal.
    why.clear();
    // The box stands right on the default start pose of robot 1, and robot 0's is free. So one
    // robot can be placed and two cannot, and the check covers just as many poses as are asked
    // for.
    QVERIFY(sim::parseWorld("room 10 8\nbox 1.5 0.75 0.5 0.5 1 0 0 0\n", "pillar.world", &s, &why));
    std::vector<sim::StartPose> starts;
    QVERIFY(sim::startPosesFor(s, 1, &starts, &why));
    QCOMPARE(starts.size(), size_t(1));
    QVERIFY(!sim::startPosesFor(s, 2, &starts, &why));
    QCOMPARE(QString::fromStdString(why),
             QString("the default start pose of robot 1 (1.5, 0.75) is blocked by obstacle 0; "
                     "place the robots with robot lines"));
    // A room too small for it.
    QVERIFY(sim::parseWorld("room 4 2\n", "small.world", &s, &why));
    // The room reaches to y = 1, and robot 1's centre at 0.75 would be inside it. Its body would
    // not, and that is what counts.
    QVERIFY(!sim::startPosesFor(s, 2, &starts, &why));
    QCOMPARE(QString::fromStdString(why),
             QString("the default start pose of robot 1 (1.5, 0.75) is outside the room; "
                     "place the robots with robot lines"));
}

void tst_Scene::wallSegmentsStopAndStallARobot()
{
    // Robot 0 of the corridor stands at (-7, 0); the corridor's north side is y = 1.
    const sim::Scene s = load("corridor.world");
    sim::World w(s.room, s.robots);
    w.setMotors(0, true);
    // A quarter turn per second for one second brings the robot to face north, straight at the
    // wall, without moving it.
    w.setCommand(0, 0, kPi / 2);
    w.advance(1.0);
    QCOMPARE(w.robot(0).yaw, kPi / 2);
    w.setCommand(0, 0.5, 0);
    w.advance(5.0);
    QVERIFY(w.robot(0).stalled);
    // The two checks bracket the stopping place: short of touching the wall, but by less than 1
    // cm. Stopping a whole step early would fail the second one.
    QVERIFY(w.robot(0).y < 1 - sim::kRobotRadius);
    QVERIFY(w.robot(0).y > 1 - sim::kRobotRadius - 0.01);
    // Through the door at x = -5 it drives on into the room to the north.
    QCOMPARE(QString::fromStdString(sim::describe(w.placeRobot(0, -5, 0, kPi / 2))),
             QString("nothing"));
    // No new command is given: the 0.5 m/s from before the stall is still in force after the robot
    // has been placed in front of the door.
    w.advance(8.0);
    QVERIFY(!w.robot(0).stalled);
    // The whole body is past the wall line at y = 1, not just the centre.
    QVERIFY(w.robot(0).y > 1 + sim::kRobotRadius);
}

void tst_Scene::cameraDrawsTheWorldsRoom()
{
    sim::Options o;
    o.world = std::make_shared<sim::Scene>(load("corridor.world"));
    // A small picture keeps the test quick; the direct renderings below must use the same size to
    // be comparable.
    o.cameraWidth = 64;
    o.cameraHeight = 48;
    const auto server = serve(o);
    int w = 0, h = 0;
    const std::vector<uint8_t> picture = server->cameraImage(&w, &h, 0);
    // Built from the same scene as the server's world and not moved. No robot on the server has
    // its motors turned on either, so the poses agree.
    sim::World world(o.world->room, o.world->robots);
    std::vector<uint8_t> want, compiled;
    sim::renderView(world.room(), world.robots(), 0, 64, 48, want);
    sim::renderView(world.robots(), 0, 64, 48, compiled);
    QVERIFY(picture == want);
    // Shows that the check before it means something: from this pose the corridor and the
    // compiled-in room really look different.
    QVERIFY2(picture != compiled, "the corridor is not the compiled-in room");
}

void tst_Scene::parkedCameraSeesAnObstacleMovedIntoView()
{
    sim::Options o;
    o.cameraWidth = 64;
    o.cameraHeight = 48;
    const auto server = serve(o);
    int w = 0, h = 0;
    // Must be taken before the obstacle moves. A camera that kept its picture for as long as its
    // robot stands still would hand this one out again below.
    const std::vector<uint8_t> before = server->cameraImage(&w, &h, 0);
    // Robot 0 stands at (-1, 0) facing east; obstacle 4 comes to stand 2 m ahead of it.
    QVERIFY(server->placeObstacle(4, 1, 0, "view"));
    const std::vector<uint8_t> after = server->cameraImage(&w, &h, 0);
    // A second world of default robots and room gets the same move and is rendered directly, which
    // gives the picture to expect.
    sim::World world;
    QVERIFY(world.placeObstacle(4, 1, 0).kind == sim::Blocker::None);
    std::vector<uint8_t> want;
    sim::renderView(world.room(), world.robots(), 0, 64, 48, want);
    QVERIFY(after != before);
    QVERIFY(after == want);
}

// The reason is the exact text expected, and an empty one means that the move must succeed. Robots
// and obstacles are each tried against an obstacle, a robot, a wall and the outer wall, and each
// has one move to free ground.
void tst_Scene::placementIsRefusedWhereItWouldTouch_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("index");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<QString>("reason");
    // The corridor: robots at (-7, 0) and (7, 0); obstacle 0 a box at (-5.5, 3), obstacle 1
    // a cylinder at (0, 3); wall 0 from (-8, 1) to (-5.5, 1).
    QTest::newRow("robotOntoAnObstacle") << "robot" << 0 << -5.5 << 2.6 << "overlaps obstacle 0";
    QTest::newRow("robotOntoARobot") << "robot" << 0 << 6.5 << 0.0 << "overlaps robot 1";
    // The centre is 0.1 m south of the wall line at y = 1.
    QTest::newRow("robotOntoAWall") << "robot" << 0 << -7.0 << 0.9 << "overlaps wall 0";
    QTest::newRow("robotThroughTheOuterWall") << "robot" << 1 << 7.9 << 0.0 << "outside the room";
    QTest::newRow("obstacleOntoAnObstacle")
        << "obstacle" << 1 << -5.0 << 3.0 << "overlaps obstacle 0";
    QTest::newRow("obstacleOntoARobot") << "obstacle" << 1 << -7.0 << 0.0 << "overlaps robot 0";
    // Wall 0 runs along y = 1 from x = -8 to -5.5, so the box's new centre is 0.2 m from it.
    QTest::newRow("obstacleOntoAWall") << "obstacle" << 0 << -6.0 << 1.2 << "overlaps wall 0";
    QTest::newRow("obstacleThroughTheOuterWall")
        << "obstacle" << 1 << 0.0 << 3.8 << "outside the room";
    QTest::newRow("robotToFreeGround") << "robot" << 0 << -3.0 << 0.0 << "";
    QTest::newRow("obstacleToFreeGround") << "obstacle" << 1 << 1.0 << 3.0 << "";
}

void tst_Scene::placementIsRefusedWhereItWouldTouch()
{
    QFETCH(QString, body);
    QFETCH(int, index);
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    sim::Options o;
    o.world = std::make_shared<sim::Scene>(load("corridor.world"));
    o.logPath = dir.filePath("sim.log").toStdString();
    const auto server = serve(o);
    const bool robot = body == "robot";
    // Besides the body that is moved, one of the other kind is watched, robot 0 or obstacle 0, so
    // that a move which shifts the wrong thing is noticed.
    const sim::Pose before = server->pose(robot ? index : 0);
    const sim::Obstacle obstacleBefore = server->room().obstacles[size_t(robot ? 0 : index)];
    std::string got;
    const bool moved = robot ? server->placeRobot(index, x, y, kPi, "view", &got)
                             : server->placeObstacle(index, x, y, "view", &got);
    QCOMPARE(moved, reason.isEmpty());
    QCOMPARE(QString::fromStdString(got), reason);
    // The heading goes in as pi radians and appears in the log as 180 degrees. Obstacles have no
    // heading, so their log lines have no yaw.
    const std::string yaw = robot ? ",\"yaw\":180" : "";
    const QString where = QString(R"("body":"%1 %2","x":%3,"y":%4%5)")
                              .arg(body)
                              .arg(index)
                              .arg(x)
                              .arg(y)
                              .arg(QString::fromStdString(yaw));
    // The list is compared whole, so each attempt must leave exactly one line, whether it was
    // accepted or refused.
    QCOMPARE(logLines(dir.filePath("sim.log")),
             QStringList{reason.isEmpty() ? R"({"event":"moved",)" + where + R"(,"by":"view"})"
                                          : R"({"event":"move refused",)" + where +
                                                R"(,"reason":")" + reason + R"(","by":"view"})"});
    const sim::Pose after = server->pose(robot ? index : 0);
    const sim::Obstacle obstacleAfter = server->room().obstacles[size_t(robot ? 0 : index)];
    // The robot's pose may change only if a robot was moved and the move accepted. In the other
    // three combinations it must be as before. The obstacle is checked the same way below.
    if (!reason.isEmpty() || !robot) {
        QCOMPARE(after.x, before.x);
        QCOMPARE(after.y, before.y);
    } else {
        QCOMPARE(after.x, x);
        QCOMPARE(after.y, y);
        QCOMPARE(after.yaw, kPi);
    }
    if (!reason.isEmpty() || robot) {
        QCOMPARE(obstacleAfter.x, obstacleBefore.x);
        QCOMPARE(obstacleAfter.y, obstacleBefore.y);
    } else {
        QCOMPARE(obstacleAfter.x, x);
        QCOMPARE(obstacleAfter.y, y);
    }
}

void tst_Scene::resetPutsEveryRobotBackStoppedWithMotorsOff()
{
    sim::Options o;
    o.robots = 2;
    const auto server = serve(o);
    // Kept before anything moves; the poses after the reset are compared with these.
    const std::vector<sim::RobotStatus> start = server->robots();
    const sim::Obstacle pillar = server->room().obstacles[0];
    RawClient c(server->port());
    c.setUp(true, false, 1);
    c.send(motorPowerRequest(1, 1));
    // The reply has to be read here, or it would still be waiting when the test later reads data
    // from the same connection.
    c.readReply();
    c.send(velocityCommand(0.5, 0, 0.3, 1, 1));
    // Robot 1's start heading takes it towards smaller x. Waiting until it has gone 5 cm makes
    // sure that the reset has a real movement to undo and a command in force to forget.
    QVERIFY(eventually([&] { return server->pose(1).x < start[1].pose.x - 0.05; }));
    // Now robot 0 and an obstacle are out of place as well, so the reset has to undo a drive, a
    // placement and a moved obstacle together.
    QVERIFY(server->placeRobot(0, -2, -3, 1.0, "view"));
    QVERIFY(server->placeObstacle(0, 3.5, 3, "view"));

    server->reset("control");
    const std::vector<sim::RobotStatus> now = server->robots();
    for (size_t i = 0; i < now.size(); ++i) {
        QCOMPARE(now[i].pose.x, start[i].pose.x);
        QCOMPARE(now[i].pose.y, start[i].pose.y);
        QCOMPARE(now[i].pose.yaw, start[i].pose.yaw);
        // Holds for robot 1 too, whose motors the client had turned on.
        QVERIFY(!now[i].motorsOn);
        QVERIFY(!now[i].stalled);
    }
    QCOMPARE(server->room().obstacles[0].x, pillar.x);
    std::vector<Message> round = c.dataRound();
    QCOMPARE(round.size(), size_t(3));
    // The position state is the second message of the round. The client must see the stop and the
    // start pose in its data too, not just the server's own calls.
    const Position2dState st = decodePosition2dState(round[1].body.data(), round[1].body.size());
    QCOMPARE(st.vx, 0.0);
    QCOMPARE(st.va, 0.0);
    QCOMPARE(st.px, start[1].pose.x);
    // Stopped for good: motors on again, the old command does not come back.
    c.send(motorPowerRequest(1, 1));
    c.readReply();
    round = c.dataRound();
    QCOMPARE(decodePosition2dState(round[1].body.data(), round[1].body.size()).vx, 0.0);
    QCOMPARE(server->pose(1).x, start[1].pose.x);
    // The server's record says who asked for the reset, here the name that was passed in.
    const std::vector<sim::Received> record = server->received();
    QVERIFY(std::any_of(record.begin(), record.end(), [](const sim::Received& r) {
        return r.event == sim::Event::Reset && r.by == "control";
    }));
}

void tst_Scene::pauseFreezesDataAndKeepsCommandsForResume()
{
    const auto server = serve(sim::Options{});
    RawClient c(server->port());
    c.setUp(true, true);
    c.send(motorPowerRequest(1));
    c.readReply();
    c.send(velocityCommand(0.5, 0, 0));
    QVERIFY(eventually([&] { return server->pose().x > -1.0 + 0.05; }));

    QVERIFY(server->pause("view"));
    // Pausing twice does no harm, but the second call returns false because it changed nothing.
    // resume does likewise below.
    QVERIFY(!server->pause("view"));
    QVERIFY(server->paused());
    // The first round after the pause is what the later one is measured against. It has one
    // message more than the rounds of the tests that set up no camera.
    const std::vector<Message> first = c.dataRound();
    QCOMPARE(first.size(), size_t(4));
    // Time passes; nothing the data says may change with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.send(velocityCommand(-0.5, 0, 0)); // stored for the resume
    // The command and this request travel over one connection in order, so the server has taken in
    // the command by the time it answers. The data must still not show it.
    const std::vector<Message> second = c.dataRound();
    QCOMPARE(second.size(), size_t(4));
    for (size_t i : {1u, 2u}) {
        // The timestamp must stand still as well, not just the contents: simulated time itself is
        // stopped.
        QCOMPARE(second[i].header.timestamp, first[i].header.timestamp);
        QVERIFY(second[i].body == first[i].body);
    }
    const Position2dState st = decodePosition2dState(second[1].body.data(), second[1].body.size());
    QCOMPARE(st.vx, 0.5); // the motion of the moment of the pause
    const double x = server->pose().x;
    QCOMPARE(st.px, x);

    QVERIFY(server->resume("view"));
    QVERIFY(!server->resume("view"));
    // Driving backwards now shows that the command sent during the pause has replaced the 0.5 from
    // before it.
    QVERIFY(eventually([&] { return server->pose().x < x - 0.05; }));
    const std::vector<Message> third = c.dataRound();
    // Time goes on after the resume.
    QVERIFY(third[1].header.timestamp > first[1].header.timestamp);
    QCOMPARE(decodePosition2dState(third[1].body.data(), third[1].body.size()).vx, -0.5);
}

void tst_Scene::controlFifoActsLogsBadLinesAndSurvivesItsWriters()
{
    QTemporaryDir dir;
    const std::string fifo = dir.filePath("control").toStdString();
    // The FIFO has to exist before the server starts, which is given its path as the control file.
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    sim::Options o;
    o.controlPath = fifo;
    o.logPath = dir.filePath("sim.log").toStdString();
    const auto server = serve(o);

    const auto write = [&](const std::string& text) {
        // Opening a FIFO for writing waits until some process has it open for reading, so this may
        // be called only after the server has started.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        // QVERIFY and QCOMPARE return from the function they stand in, here the lambda. A failure
        // is recorded, but the test itself goes on behind the call.
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        ::close(fd); // the writer goes; the server keeps reading the next one
    };
    write("place robot 0 1.5 0 90\n"
          "  # a comment, and a blank line\n"
          "\n"
          "jump 1\n"
          "place obstacle 9 0 0\n"
          "place robot 3 0 0\n"
          "place robot 0 3 1 0\n"
          "place robot 0 x 1\n"
          "pause\n"
          "pause\n"
          "resume\n"
          "reset extra\n" +
          std::string(300, 'a') + "\n" + "place obstacle 4 0.5 2.5\n");
    // A line that cannot be understood, or cannot be carried out as it stands, is a control error
    // with its line number. A well-formed placement that would touch something is a refused move
    // instead and has no line number.
    const QStringList first = {
        R"({"event":"moved","body":"robot 0","x":1.5,"y":0,"yaw":90,"by":"control"})",
        R"({"event":"control error","line":4,"reason":"unknown word \"jump\"","by":"control"})",
        R"({"event":"control error","line":5,"reason":"no obstacle 9","by":"control"})",
        R"({"event":"control error","line":6,"reason":"no robot 3","by":"control"})",
        R"({"event":"move refused","body":"robot 0","x":3,"y":1,"yaw":0,"reason":"overlaps obstacle 0","by":"control"})",
        R"({"event":"control error","line":8,"reason":"\"x\" is not a number","by":"control"})",
        R"({"event":"paused","by":"control"})",
        R"({"event":"control error","line":10,"reason":"already paused","by":"control"})",
        R"({"event":"resumed","by":"control"})",
        R"({"event":"control error","line":12,"reason":"reset takes no values","by":"control"})",
        R"({"event":"control error","line":13,"reason":"line longer than 256 characters","by":"control"})",
        R"({"event":"moved","body":"obstacle 4","x":0.5,"y":2.5,"by":"control"})",
    };
    // The server reads the FIFO in its own time, so the log is read again and again until it
    // matches or the time is up.
    QTRY_COMPARE(logLines(dir.filePath("sim.log")), first);
    // The refused move to (3, 1) has left the robot where the first line put it.
    QCOMPARE(server->pose().x, 1.5);
    QCOMPARE(server->pose().yaw, kPi / 2);

    // With its writer gone the FIFO is not at an end: the loop sleeps, and the next
    // writer is heard.
    const auto cpu = server->loopCpuTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    QVERIFY2(server->loopCpuTime() - cpu < std::chrono::milliseconds(50), "the loop spins");
    write("place robot 0 -2 -1\nreset\n");
    // The log keeps growing, so the second writer's lines are expected after all of the first
    // one's.
    QStringList second = first;
    second << R"({"event":"moved","body":"robot 0","x":-2,"y":-1,"yaw":90,"by":"control"})"
           << R"({"event":"reset","by":"control"})";
    QTRY_COMPARE(logLines(dir.filePath("sim.log")), second);
    // Back at robot 0's start pose, not at the -2 of the line before the reset.
    QCOMPARE(server->pose().x, -1.0);
    RawClient c(server->port()); // and it serves as ever
    c.setUp(true, false);
    QCOMPARE(c.dataRound().size(), size_t(3));
}

// Here the control path is an ordinary file that is there from the start. Its lines are carried
// out in order, the last one even without a newline, and reaching the end adds nothing to the log.
void tst_Scene::controlFileIsReadToItsEnd()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("scene.txt");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("pause\nplace robot 0 0 -3 -90\nplace obstacle 0 3 -1"); // no end to the last line
    f.close();
    sim::Options o;
    o.controlPath = path.toStdString();
    o.logPath = dir.filePath("sim.log").toStdString();
    const auto server = serve(o);
    // The two placements come after the pause and are carried out all the same: a pause stops
    // time, not the operator.
    QTRY_COMPARE(logLines(dir.filePath("sim.log")),
                 (QStringList{
                     R"({"event":"paused","by":"control"})",
                     R"({"event":"moved","body":"robot 0","x":0,"y":-3,"yaw":-90,"by":"control"})",
                     R"({"event":"moved","body":"obstacle 0","x":3,"y":-1,"by":"control"})",
                 }));
    // The end of the file does not lift the pause.
    QVERIFY(server->paused());
    QCOMPARE(server->pose().y, -3.0);
}

// Makes the main function that runs the slots. The include after it brings in the code that moc
// generates, needed because a class with Q_OBJECT is declared in this .cpp and not in a header.
QTEST_MAIN(tst_Scene)
#include "tst_scene.moc"
