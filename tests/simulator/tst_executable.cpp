// The tovrin-sim program itself, run as a child process: help text, the JSON log,
// the fault options, signals and a port already in use.
#include "LogLines.h"
#include "Loopback.h"
#include "SimClient.h"
#include "TempDir.h"
#include "XDisplays.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace protocol;
using namespace simtest;

namespace {

// Each test starts the built simulator as a Child and judges it by its exit status, its two output
// streams, its log file and, where a server runs, what a RawClient receives over TCP. Servers are
// started on port 0, so the system picks a free port and the test reads it from the first output
// line before connecting. Log tests build the expected lines in order, wait with eventually until
// that many are written, then compare the whole list, so a wrong order or an extra line fails. The
// display tests change this process's environment through ScopedEnv before they create the Child,
// since the program takes its display settings from there.
const std::string kProgram = TOVRIN_SIM_EXECUTABLE;

// "listening on 127.0.0.1:PORT" -> PORT, or 0.
uint16_t listeningPort(const std::string& line)
{
    // Only the IPv4 default address matches; tests that use --bind take the port out of the line
    // themselves.
    const std::string prefix = "listening on 127.0.0.1:";
    // rfind with position 0 can match only at the start, so this is a starts-with test. An empty
    // or different first line gives 0, which callers treat as a failed start.
    if (line.rfind(prefix, 0) != 0)
        return 0;
    return uint16_t(std::stoi(line.substr(prefix.size())));
}

// The log's first line, for a server listening on aAddress (in brackets for IPv6).
std::string listeningLine(const std::string& aAddress, uint16_t aPort)
{
    return R"({"event":"listening","address":")" + aAddress + ":" + std::to_string(aPort) + R"("})";
}

// The log's complete lines, without their times (each checked).
std::vector<std::string> lines(const std::string& text)
{
    // Callers poll the log while the program is still writing it, so a line that is only half
    // written must not be counted or compared.
    return loglines::plainLines(text);
}

} // namespace

// Each entry is looked for as plain text together with its value placeholder, so changing "--port
// N" to another placeholder in the help text fails here too. The check runs one way: an option
// printed by the help but absent from this list is not noticed.
TEST(Executable, helpNamesEveryOption)
{
    Child child(kProgram, {"--help"});
    // Waiting comes before reading, because the output is complete only once the program has
    // ended.
    EXPECT_EQ(child.wait(), 0);
    const std::string out = child.out();
    for (const char* option : {"--port N",
                               "--bind ADDR",
                               "--robots N",
                               "--no-camera",
                               "--camera WxH",
                               "--jpeg",
                               "--log FILE",
                               "--log-sent",
                               "--view",
                               "--world FILE",
                               "--control FILE",
                               "--refuse-camera",
                               "--refuse-motor-power",
                               "--no-banner",
                               "--silent-after-banner",
                               "--close-after N",
                               "--rate HZ",
                               "--stop-after S",
                               "--drop-after S",
                               "--stale-after S",
                               "--no-robot-rules",
                               "--help"})
        EXPECT_NE(out.find(option), std::string::npos) << option << " in:\n" << out;
}

// One client does a normal session and leaves, a second sends a message that must be rejected, and
// the log has to show both sessions line for line.
TEST(Executable, logHasOneJsonLinePerMessageAndEvent)
{
    const TempDir temp("tovrin-sim-test");
    const std::string& dir = temp.path();
    const std::string log = dir + "/sim.log";
    Child child(kProgram, {"--port", "0", "--log", log});
    const uint16_t port = listeningPort(child.firstLine());
    ASSERT_NE(port, 0) << child.out() << child.err();
    {
        // The inner block ends this client's life before the second one connects; its closing is
        // what produces the "client closed" and "robot stopped" lines.
        RawClient c(port);
        c.send(dataModeRequest(kDataModePull));
        c.readReply();
        c.send(devRequest(kPosition2dInterface, 0, kAccessOpen));
        c.readReply();
        c.send(motorPowerRequest(1));
        c.readReply();
        // A command gets no reply, so none is read here; the data request that dataRound sends
        // next on the same connection is logged after it. The value is pi/2 with all the digits of
        // a double, and the expected line wants those digits back unshortened, while 0.1 must stay
        // "0.1".
        c.send(velocityCommand(0.1, 0, 1.5707963267948966));
        c.dataRound(); // all of it: unread data would make the close a reset
    }
    // The second connection starts once the first one's end is logged, to keep the order.
    ASSERT_TRUE(eventually(
        [&] { return readFile(log).find(R"(,"event":"robot stopped")") != std::string::npos; }));
    {
        RawClient bad(port);
        // The size field is zero as well, so the header alone is a complete message and the
        // refusal rests on its type.
        Bytes b(kHeaderSize, 0); // type 0
        bad.send(b);
        EXPECT_TRUE(bad.waitClosed());
    }
    // The order is that of the calls above: data mode, open, motor power, velocity, data request.
    // The stop of the robot follows the disconnect that caused it. The second client drove
    // nothing, so no "robot stopped" line is expected after its disconnect.
    const std::vector<std::string> want = {
        listeningLine("127.0.0.1", port),
        R"({"client":1,"event":"connect","from":"127.0.0.1:PORT"})",
        R"({"client":1,"event":"message","type":3,"interf":1,"index":0,"subtype":5,"mode":2})",
        R"({"client":1,"event":"message","type":3,"interf":1,"index":0,"subtype":3,"dev_interf":4,"dev_index":0,"access":1})",
        R"({"client":1,"event":"message","type":3,"interf":4,"index":0,"subtype":2,"state":1})",
        R"({"client":1,"event":"message","type":2,"interf":4,"index":0,"subtype":1,"px":0.1,"py":0,"pa":1.5707963267948966,"state":1})",
        R"({"client":1,"event":"message","type":3,"interf":1,"index":0,"subtype":4})",
        R"({"client":1,"event":"disconnect","reason":"client closed"})",
        R"({"client":1,"event":"robot stopped","index":0,"reason":"client closed"})",
        R"({"client":2,"event":"connect","from":"127.0.0.1:PORT"})",
        R"({"client":2,"event":"rejected","reason":"unknown message type 0"})",
        R"({"client":2,"event":"disconnect","reason":"rejected"})",
    };
    // Lines are flushed one by one while the server runs.
    EXPECT_TRUE(eventually([&] { return lines(readFile(log)).size() >= want.size(); }));
    // The wait above accepts more lines than expected on purpose: a surplus line ends the wait and
    // then shows up as a difference here, instead of as a bare timeout.
    EXPECT_EQ(lines(readFile(log)), want);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
}

// Takes the timestamps out of the messages the client received and requires the log to show
// exactly the same numbers, so the expected list can only be finished while the session runs.
TEST(Executable, logSentHasEveryDataMessageWithItsWireTimestamp)
{
    const TempDir temp("tovrin-sim-test");
    const std::string& dir = temp.path();
    const std::string log = dir + "/sim.log";
    // A camera of 8x6 keeps the frames small; only their headers matter here.
    Child child(kProgram, {"--port", "0", "--camera", "8x6", "--log", log, "--log-sent"});
    const uint16_t port = listeningPort(child.firstLine());
    ASSERT_NE(port, 0) << child.out() << child.err();
    // These are the lines known beforehand: listening, connect, and the three requests of setUp,
    // which are PULL mode, position2d open and camera open.
    std::vector<std::string> want = {
        listeningLine("127.0.0.1", port),
        R"({"client":1,"event":"connect","from":"127.0.0.1:PORT"})",
        R"({"client":1,"event":"message","type":3,"interf":1,"index":0,"subtype":5,"mode":2})",
        R"({"client":1,"event":"message","type":3,"interf":1,"index":0,"subtype":3,"dev_interf":4,"dev_index":0,"access":1})",
        R"({"client":1,"event":"message","type":3,"interf":1,"index":0,"subtype":3,"dev_interf":40,"dev_index":0,"access":1})",
    };
    // The timestamps the client received, per device, over two rounds.
    std::vector<double> position, camera;
    {
        RawClient c(port);
        c.setUp(true, true);
        for (int round = 0; round < 2; ++round) {
            // With two devices open a round has four messages: the ACK, the position2d data, the
            // camera data and the SYNCH. The data is therefore at indices 1 and 2, and neither the
            // ACK nor the SYNCH gets a "sent" line.
            const std::vector<Message> got = c.dataRound();
            ASSERT_EQ(got.size(), 4u) << "round " << round;
            // Sent in this order, so logged in this order: position2d, then the camera.
            ASSERT_EQ(got[1].header.interf, uint32_t(kPosition2dInterface));
            ASSERT_EQ(got[2].header.interf, uint32_t(kCameraInterface));
            want.push_back(
                R"({"client":1,"event":"message","type":3,"interf":1,"index":0,"subtype":4})");
            for (const Message& m : {got[1], got[2]}) {
                const Header& h = m.header;
                // The conditional yields one of the two vectors itself, not a copy, so the push
                // lands in the list of the device the message came from.
                ASSERT_EQ(h.type, uint32_t(kData));
                (h.interf == kCameraInterface ? camera : position).push_back(h.timestamp);
                char stamp[32];
                // Without a precision argument to_chars writes the shortest text that reads back
                // as the same double, at most 24 characters, so 32 are enough. It adds no
                // terminating zero, which is why the string is built from the two pointers.
                const auto end = std::to_chars(stamp, stamp + sizeof stamp, h.timestamp).ptr;
                want.push_back(R"({"client":1,"event":"sent","type":1,"interf":)" +
                               std::to_string(h.interf) + R"(,"index":0,"subtype":)" +
                               std::to_string(h.subtype) + R"(,"timestamp":)" +
                               std::string(stamp, end) + "}");
            }
        }
    }
    // No robot was driven in this session, so the disconnect is the last line and no "robot
    // stopped" follows.
    want.push_back(R"({"client":1,"event":"disconnect","reason":"client closed"})");
    ASSERT_EQ(position.size(), 2u);
    ASSERT_EQ(camera.size(), 2u);
    // Strictly rising stamps show that the second round carries newer data; the first sample sent
    // again with its old stamp would fail.
    EXPECT_LT(position[0], position[1]);
    EXPECT_LT(camera[0], camera[1]);
    EXPECT_TRUE(eventually([&] { return lines(readFile(log)).size() >= want.size(); }));
    EXPECT_EQ(lines(readFile(log)), want);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
}

// Uses the last of three robots, so that a log which always wrote index 0 would fail. Requests to
// the player device keep index 0 and name the robot in dev_index; messages to or from a robot's
// own devices carry it in index.
TEST(Executable, logCarriesTheRobotOfEveryDeviceMessage)
{
    const TempDir temp("tovrin-sim-test");
    const std::string& dir = temp.path();
    const std::string log = dir + "/sim.log";
    Child child(kProgram,
                {"--port", "0", "--robots", "3", "--camera", "8x6", "--log", log, "--log-sent"});
    const uint16_t port = listeningPort(child.firstLine());
    ASSERT_NE(port, 0) << child.out() << child.err();
    // Everything up to the data request is fixed text. The "sent" lines are added after the round,
    // when their timestamps are known.
    std::vector<std::string> want = {
        listeningLine("127.0.0.1", port),
        R"({"client":1,"event":"connect","from":"127.0.0.1:PORT"})",
        R"({"client":1,"event":"message","type":3,"interf":1,"index":0,"subtype":5,"mode":2})",
        R"({"client":1,"event":"message","type":3,"interf":1,"index":0,"subtype":3,"dev_interf":4,"dev_index":2,"access":1})",
        R"({"client":1,"event":"message","type":3,"interf":1,"index":0,"subtype":3,"dev_interf":40,"dev_index":2,"access":1})",
        R"({"client":1,"event":"message","type":3,"interf":4,"index":2,"subtype":2,"state":1})",
        R"({"client":1,"event":"message","type":2,"interf":4,"index":2,"subtype":1,"px":0.1,"py":0,"pa":0,"state":1})",
        R"({"client":1,"event":"message","type":3,"interf":1,"index":0,"subtype":4})",
    };
    {
        RawClient c(port);
        c.setUp(true, true, 2);
        c.send(motorPowerRequest(1, 2));
        c.readReply();
        // The last two arguments are the motor state 1 and the robot index 2.
        c.send(velocityCommand(0.1, 0, 0, 1, 2));
        const std::vector<Message> got = c.dataRound();
        ASSERT_EQ(got.size(), 4u);
        for (const Message& m : {got[1], got[2]}) {
            const Header& h = m.header;
            EXPECT_EQ(h.index, 2u);
            char stamp[32];
            const auto end = std::to_chars(stamp, stamp + sizeof stamp, h.timestamp).ptr;
            want.push_back(R"({"client":1,"event":"sent","type":1,"interf":)" +
                           std::to_string(h.interf) + R"(,"index":2,"subtype":)" +
                           std::to_string(h.subtype) + R"(,"timestamp":)" +
                           std::string(stamp, end) + "}");
        }
    }
    want.push_back(R"({"client":1,"event":"disconnect","reason":"client closed"})");
    // The robot that was driven is the one reported as stopped, after the disconnect and with its
    // own index.
    want.push_back(R"({"client":1,"event":"robot stopped","index":2,"reason":"client closed"})");
    EXPECT_TRUE(eventually([&] { return lines(readFile(log)).size() >= want.size(); }));
    EXPECT_EQ(lines(readFile(log)), want);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
}

// Feeds two commands through a named pipe, one valid and one not, and checks the result twice: in
// the log and in the position a client then reads.
TEST(Executable, worldAndControlFifoReachTheServer)
{
    const TempDir temp("tovrin-sim-test");
    const std::string& dir = temp.path();
    const std::string log = dir + "/sim.log";
    const std::string fifo = dir + "/control";
    // The pipe has to exist before the program starts, because a control file that is not there
    // ends it with status 1.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Child child(kProgram,
                {"--port", "0", "--world", std::string(TOVRIN_WORLDS_DIR) + "/corridor.world",
                 "--control", fifo, "--log", log});
    const uint16_t port = listeningPort(child.firstLine());
    ASSERT_NE(port, 0) << child.err();
    {
        // Opening a FIFO for writing blocks until some process has it open for reading, so this
        // line also waits for the simulator's end of the pipe.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string text = "place robot 1 0 0 -90\nplace robot 2 0 0\n";
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        ::close(fd);
    }
    const std::vector<std::string> want = {
        listeningLine("127.0.0.1", port),
        R"({"event":"moved","body":"robot 1","x":0,"y":0,"yaw":-90,"by":"control"})",
        R"({"event":"control error","line":2,"reason":"no robot 2","by":"control"})",
    };
    EXPECT_TRUE(eventually([&] { return lines(readFile(log)).size() >= want.size(); }));
    // Compared before the client below connects, since its connection and requests would add lines
    // of their own.
    EXPECT_EQ(lines(readFile(log)), want);
    // The corridor's second robot is there, where the control file put it.
    RawClient c(port);
    // Only position2d is opened, so the round has three messages, ACK, data and SYNCH, and the
    // state is in round[1].
    c.setUp(true, false, 1);
    const std::vector<Message> round = c.dataRound();
    ASSERT_EQ(round.size(), 3u);
    const Position2dState st = decodePosition2dState(round[1].body.data(), round[1].body.size());
    // Exact comparison is right here: the position was set to 0 and no command has moved the robot
    // since.
    EXPECT_EQ(st.px, 0.0);
    EXPECT_EQ(st.py, 0.0);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    // The faulty control line belongs in the log only; nothing about it may reach standard error.
    EXPECT_EQ(child.err(), "");
}

// A world file that cannot be used ends the program with status 2, a control file that cannot be
// opened with status 1. Standard error is compared as a whole, so the one message has to be the
// only output there, with no usage text after it.
TEST(Executable, missingWorldOrControlFileSaysSo)
{
    const TempDir temp("tovrin-sim-test");
    const std::string& dir = temp.path();
    Child world(kProgram, {"--port", "0", "--world", dir + "/none.world"});
    EXPECT_EQ(world.wait(), 2);
    EXPECT_EQ(world.err(), "tovrin-sim: " + dir + "/none.world: No such file or directory\n");
    EXPECT_EQ(world.out(), "");
    // A FIFO is refused at once rather than waited on for a writer; a folder is no file.
    const std::string fifo = dir + "/fifo.world";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Child fromFifo(kProgram, {"--port", "0", "--world", fifo});
    // If the program did block on the pipe, wait would kill it after its timeout and return -1, so
    // the test fails rather than hangs.
    EXPECT_EQ(fromFifo.wait(), 2);
    EXPECT_EQ(fromFifo.err(), "tovrin-sim: " + fifo + ": not a regular file\n");
    EXPECT_EQ(fromFifo.out(), "");
    Child fromFolder(kProgram, {"--port", "0", "--world", dir});
    EXPECT_EQ(fromFolder.wait(), 2);
    EXPECT_EQ(fromFolder.err(), "tovrin-sim: " + dir + ": Is a directory\n");
    Child control(kProgram, {"--port", "0", "--control", dir + "/none"});
    EXPECT_EQ(control.wait(), 1);
    EXPECT_EQ(control.err(), "tovrin-sim: cannot open the control file " + dir +
                                 "/none: No such file or directory\n");
    EXPECT_EQ(control.out(), "");
    // The same folder that gives status 2 as a world gives status 1 as a control file.
    Child directory(kProgram, {"--port", "0", "--control", dir});
    EXPECT_EQ(directory.wait(), 1);
    EXPECT_EQ(directory.err(),
              "tovrin-sim: cannot open the control file " + dir + ": Is a directory\n");
}

namespace {

// One row of the signal table; the signal is sent to a running simulator that has a client
// connected.
struct SignalCase
{
    // Becomes the last part of the test's name. GoogleTest accepts only letters, digits and
    // underscores there, and each name once per suite; this holds for the name field of the other
    // case tables too.
    const char* name;
    int signal;
};

const SignalCase kSignals[] = {{"interrupt", SIGINT}, {"terminate", SIGTERM}};

// Has no code of its own: it gives the parameterised tests a suite name and their parameter type.
class ExecutableSignals : public testing::TestWithParam<SignalCase>
{
};

} // namespace

TEST_P(ExecutableSignals, stopsWithStatusZero)
{
    Child child(kProgram, {"--port", "0"});
    const uint16_t port = listeningPort(child.firstLine());
    ASSERT_NE(port, 0);
    // Connecting also reads the banner, so the server is already serving this client when the
    // signal comes.
    RawClient c(port); // a connected client does not keep it alive
    child.signal(GetParam().signal);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(c.waitClosed());
}

INSTANTIATE_TEST_SUITE_P(Executable, ExecutableSignals, testing::ValuesIn(kSignals),
                         [](const testing::TestParamInfo<SignalCase>& i) { return i.param.name; });

// Occupies a port itself and then asks the simulator for the same one.
TEST(Executable, portInUseExitsWithStatusOneAndSaysWhy)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero from the initialisation, so bind takes any free one; getsockname then
    // writes the chosen number back into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket stays listening until the end of the test, so the port is taken for as long as
    // the program tries to use it.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The structure holds the port in network byte order, so it is converted before it becomes an
    // argument.
    const std::string port = std::to_string(ntohs(addr.sin_port));

    Child child(kProgram, {"--port", port});
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.err(),
              "tovrin-sim: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
    EXPECT_EQ(child.out(), "");
    ::close(fd);
}

namespace {

// An argument list the program must refuse, with the text it has to give as the reason.
struct BadArgs
{
    const char* name;
    std::vector<std::string> args;
    // Looked for anywhere in standard error, so a row may give just the beginning of the message.
    const char* message;
};

// Options appear in both forms, "--robots 0" and "--robots=17". The bounds are tried just outside:
// 0 and 17 for 1 to 16 robots, 0 and 1001 for a rate of 1 to 1000. One row has two values that are
// each in range but wrong together: a drop after 5 seconds is not longer than a stop after 30.
const BadArgs kBadArgs[] = {
    {"unknownOption", {"--bogus"}, "unknown option --bogus"},
    {"portNotANumber", {"--port", "x"}, "--port wants a port number"},
    {"portTooHigh", {"--port", "70000"}, "--port wants a port number"},
    {"portMissing", {"--port"}, "option --port needs a value"},
    // Numbers are digits with an optional minus, as in the world and control files.
    {"portWithPlus", {"--port", "+6665"}, "--port wants a port number"},
    {"portWithSpace", {"--port", " 6665"}, "--port wants a port number"},
    {"cameraSizeWithSpace", {"--camera", "8x 6"}, "--camera wants WIDTHxHEIGHT"},
    {"cameraSizeZero", {"--camera", "0x10"}, "--camera wants WIDTHxHEIGHT"},
    {"cameraSizeHuge", {"--camera", "5000x10"}, "--camera wants WIDTHxHEIGHT"},
    {"closeAfterZero", {"--close-after", "0"}, "--close-after wants a number"},
    {"stopAfterZero",
     {"--stop-after", "0"},
     "--stop-after wants seconds from 0.1 to 3600, not '0'"},
    {"stopAfterNotANumber", {"--stop-after=3s"}, "--stop-after wants seconds"},
    {"dropAfterTooShort", {"--drop-after", "0.5"}, "--drop-after wants seconds from 1 to 3600"},
    {"dropAfterNan", {"--drop-after", "nan"}, "--drop-after wants seconds"},
    {"dropAfterNotLongerThanStop",
     {"--stop-after", "30", "--drop-after", "5"},
     "--drop-after must be longer than --stop-after"},
    {"staleAfterZero",
     {"--stale-after", "0"},
     "--stale-after wants seconds from 0.1 to 3600, not '0'"},
    {"rulesOffWithValue", {"--no-robot-rules=1"}, "option --no-robot-rules takes no value"},
    {"flagWithValue", {"--jpeg=1"}, "option --jpeg takes no value"},
    {"logSentWithoutLog", {"--log-sent"}, "--log-sent needs --log FILE"},
    {"robotsZero", {"--robots", "0"}, "--robots wants a number of robots from 1 to 16, not '0'"},
    {"robotsTooMany", {"--robots=17"}, "--robots wants a number of robots from 1 to 16, not '17'"},
    {"robotsNotANumber",
     {"--robots", "2x"},
     "--robots wants a number of robots from 1 to 16, not '2x'"},
    {"robotsMissing", {"--robots"}, "option --robots needs a value"},
    {"worldMissing", {"--world"}, "option --world needs a value"},
    {"controlMissing", {"--control"}, "option --control needs a value"},
    {"rateZero", {"--rate", "0"}, "--rate wants steps a second from 1 to 1000, not '0'"},
    {"rateTooHigh", {"--rate=1001"}, "--rate wants steps a second from 1 to 1000, not '1001'"},
    {"rateNotANumber",
     {"--rate", "10Hz"},
     "--rate wants steps a second from 1 to 1000, not '10Hz'"},
    {"rateNotFinite", {"--rate", "nan"}, "--rate wants steps a second"},
    {"rateMissing", {"--rate"}, "option --rate needs a value"},
};

class ExecutableArgs : public testing::TestWithParam<BadArgs>
{
};

} // namespace

TEST_P(ExecutableArgs, badArgumentsAreRefusedWithUsage)
{
    // A list that was accepted by mistake would leave a server running; wait then gives -1 after
    // its timeout and the status check fails.
    Child child(kProgram, GetParam().args);
    EXPECT_EQ(child.wait(), 2);
    EXPECT_NE(child.err().find(GetParam().message), std::string::npos) << child.err();
    // Bad arguments bring the usage text along with the reason, both on standard error.
    EXPECT_NE(child.err().find("Usage: tovrin-sim"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Executable, ExecutableArgs, testing::ValuesIn(kBadArgs),
                         [](const testing::TestParamInfo<BadArgs>& i) { return i.param.name; });

namespace {

// One option, and what a client then sees on its first requests.
struct OptionCase
{
    const char* name;
    // Added after "--port 0", which each row gets.
    std::vector<std::string> args;
    // Opens position2d:0 and camera:0 (PULL) and switches the motors on; returns what
    // the option must have changed.
    uint32_t cameraReply, motorReply;
    // Compared only in rows where the camera opens and the connection stays up; in the others the
    // test returns earlier and the zeros are not looked at.
    uint32_t width, height, compression;
    // The server is to hang up once the first two requests have been answered.
    bool closesAfterTwo;
};

// The first row fixes the defaults, a raw image of 320 by 240, so that the other rows show what
// their option changes.
const OptionCase kOptions[] = {
    {"defaults", {}, kAck, kAck, 320, 240, kCameraCompressionRaw, false},
    {"noCamera", {"--no-camera"}, kNack, kAck, 0, 0, 0, false},
    {"refuseCamera", {"--refuse-camera"}, kNack, kAck, 0, 0, 0, false},
    {"refuseMotorPower", {"--refuse-motor-power"}, kAck, kNack, 320, 240, 0, false},
    {"cameraSize", {"--camera", "64x48"}, kAck, kAck, 64, 48, kCameraCompressionRaw, false},
    {"jpeg", {"--jpeg", "--camera=80x60"}, kAck, kAck, 80, 60, kCameraCompressionJpeg, false},
    {"closeAfter", {"--close-after", "2"}, kAck, kAck, 0, 0, 0, true},
};

class ExecutableOptions : public testing::TestWithParam<OptionCase>
{
};

} // namespace

// Sends the same requests in each case, data mode, camera open, motor power and a data round, and
// stops as soon as the option under test leaves nothing more to see.
TEST_P(ExecutableOptions, reachTheServer)
{
    const OptionCase o = GetParam();
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), o.args.begin(), o.args.end());
    Child child(kProgram, args);
    const uint16_t port = listeningPort(child.firstLine());
    ASSERT_NE(port, 0) << child.err();
    RawClient c(port);
    c.send(dataModeRequest(kDataModePull));
    EXPECT_EQ(c.readReply().header.type, uint32_t(kAck));
    c.send(devRequest(kCameraInterface, 0, kAccessOpen));
    EXPECT_EQ(c.readReply().header.type, o.cameraReply);
    // The two messages counted by "--close-after 2" are the data mode and camera requests above.
    // Both replies must still arrive before the connection ends.
    if (o.closesAfterTwo) {
        EXPECT_TRUE(c.waitClosed());
        return;
    }
    // The position2d device has not been opened, and the request is answered all the same. For
    // that reason the round below has just three messages: ACK, camera frame and SYNCH.
    c.send(motorPowerRequest(1));
    EXPECT_EQ(c.readReply().header.type, o.motorReply);
    // Without an open camera there is no frame to check.
    if (o.cameraReply != kAck)
        return;
    const std::vector<Message> round = c.dataRound();
    ASSERT_EQ(round.size(), 3u);
    const CameraFrameView f = decodeCameraFrame(round[1].body.data(), round[1].body.size());
    EXPECT_EQ(f.width, o.width);
    EXPECT_EQ(f.height, o.height);
    EXPECT_EQ(f.compression, o.compression);
}

INSTANTIATE_TEST_SUITE_P(Executable, ExecutableOptions, testing::ValuesIn(kOptions),
                         [](const testing::TestParamInfo<OptionCase>& i) { return i.param.name; });

// Uses a second loopback address, so that a server bound to every address can be told from one
// bound only to its own.
TEST(Executable, bindsOnlyTheAddressItIsGiven)
{
    Child child(kProgram, {"--port", "0", "--bind", "127.0.0.2"});
    const std::string line = child.firstLine();
    ASSERT_EQ(line.rfind("listening on 127.0.0.2:", 0), 0u) << line << child.err();
    const uint16_t port = uint16_t(std::stoi(line.substr(line.rfind(':') + 1)));
    // Nothing listens on 127.0.0.1 at that port.
    EXPECT_THROW(RawClient c(port), std::runtime_error);
}

// --- IPv6 (simulator.ipv6, skipped where loopback has no IPv6) ---------------------------

namespace {

// An address as typed and as shown: an IPv6 address is printed in brackets, whether or not it was
// given in them, to keep its colons apart from the one before the port.
struct BindCase
{
    const char* name;
    const char* bind;  // --bind
    const char* shown; // in the listening line and the log, without the port
};

const BindCase kIpv6Binds[] = {
    {"loopback", "::1", "[::1]"},
    {"loopbackInBrackets", "[::1]", "[::1]"},
    {"everyAddress", "::", "[::]"},
};

class Ipv6Executable : public testing::TestWithParam<BindCase>
{
};

} // namespace

TEST_P(Ipv6Executable, listensOnTheAddressAndSaysWhere)
{
    if (!loopback::haveIpv6Loopback())
        GTEST_SKIP() << "no IPv6 on loopback";
    const BindCase& c = GetParam();
    const TempDir temp("tovrin-sim-test");
    const std::string& dir = temp.path();
    const std::string log = dir + "/sim.log";
    Child child(kProgram, {"--port", "0", "--bind", c.bind, "--log", log});
    const std::string line = child.firstLine();
    const std::string prefix = "listening on " + std::string(c.shown) + ":";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line << child.err();
    const uint16_t port = uint16_t(std::stoi(line.substr(prefix.size())));
    // stoi would ignore anything after the digits, so the line is built again and compared whole.
    EXPECT_EQ(line, prefix + std::to_string(port));
    {
        RawClient client(port, true, "::1");
        EXPECT_EQ(client.banner().size(), kBannerSize);
        client.send(dataModeRequest(kDataModePull));
        EXPECT_EQ(client.readReply().header.type, uint32_t(kAck));
    }
    // A server on :: may accept IPv4 connections as well, depending on the system. The attempt
    // would then add a second client to the log, so it is left out for that case.
    if (std::string(c.bind) != "::") {
        // Only ::1: an IPv4 connect to that port must not reach this simulator (the log
        // below holds one client). It may reach another program that has the same port
        // number on 127.0.0.1, so its outcome alone proves nothing.
        try {
            // Whether this connects or throws, the test goes on; a connection that was made is
            // closed again at the end of the try block.
            RawClient v4(port);
        } catch (const std::runtime_error&) {
        }
    }
    // The 4 is the number of lines in the list below and has to change along with it.
    EXPECT_TRUE(eventually([&] { return lines(readFile(log)).size() >= 4; }));
    const std::vector<std::string> want = {
        listeningLine(c.shown, port),
        R"({"client":1,"event":"connect","from":"[::1]:PORT"})",
        R"({"client":1,"event":"message","type":3,"interf":1,"index":0,"subtype":5,"mode":2})",
        R"({"client":1,"event":"disconnect","reason":"client closed"})",
    };
    EXPECT_EQ(lines(readFile(log)), want);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ipv6, Ipv6Executable, testing::ValuesIn(kIpv6Binds),
                         [](const testing::TestParamInfo<BindCase>& i) { return i.param.name; });

namespace {

// Extra arguments for a simulator with a window, and the robot whose devices the client opens.
struct ViewCase
{
    const char* name;
    std::vector<std::string> args;
    // Must be below the number of robots started; the second row takes the highest index, 15 of
    // 16.
    uint32_t index; // the robot a client drives
};

const ViewCase kViews[] = {
    {"oneRobot", {}, 0},
    {"sixteenRobots", {"--robots", "16"}, 15},
};

class ExecutableView : public testing::TestWithParam<ViewCase>
{
};

} // namespace

// Checks that the server still answers while the window is there and that a signal ends the
// program normally.
TEST_P(ExecutableView, windowServesAndStopsOnSignal)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0); // no display needed
    // The environment call above does not replace a platform that is already set, and what it sets
    // stays for the rest of this process. The display tests further down therefore set or unset
    // QT_QPA_PLATFORM themselves.
    std::vector<std::string> args = {"--port", "0", "--view", "--camera", "64x48"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    Child child(kProgram, args);
    const uint16_t port = listeningPort(child.firstLine());
    ASSERT_NE(port, 0) << child.err();
    RawClient c(port);
    c.setUp(true, true, GetParam().index);
    c.send(motorPowerRequest(1, GetParam().index));
    EXPECT_EQ(c.readReply().header.type, uint32_t(kAck));
    c.send(velocityCommand(0.2, 0, 0.5, 1, GetParam().index));
    // Both devices are open: ACK, position2d, camera, SYNCH.
    EXPECT_EQ(c.dataRound().size(), 4u);
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0) << child.err();
}

INSTANTIATE_TEST_SUITE_P(Executable, ExecutableView, testing::ValuesIn(kViews),
                         [](const testing::TestParamInfo<ViewCase>& i) { return i.param.name; });

namespace {

// Sets (or, with nullopt, unsets) an environment variable for its lifetime.
class ScopedEnv
{
public:
    // The name is kept as a pointer and used again in the destructor, so it must outlive the
    // object; string literals do. An empty string as value sets the variable to empty, which is
    // not the same as nullopt.
    ScopedEnv(const char* aName, std::optional<std::string> aValue) : mName(aName)
    {
        // Copied into a string at once, because the text getenv points to may change or go away
        // with the next setenv or unsetenv.
        if (const char* old = std::getenv(aName))
            mOld = old;
        if (aValue)
            ::setenv(aName, aValue->c_str(), 1);
        else
            ::unsetenv(aName);
    }
    // Puts back what was there: the old value, or no variable at all if there was none, so that
    // later tests see the environment unchanged.
    ~ScopedEnv()
    {
        if (mOld)
            ::setenv(mName, mOld->c_str(), 1);
        else
            ::unsetenv(mName);
    }

private:
    const char* mName;
    // Empty when the variable was not set before.
    std::optional<std::string> mOld;
};

} // namespace

namespace {

// A display the view cannot open: the environment, and the name the program gives.
struct DeadDisplayCase
{
    const char* name;
    const char* platform; // QT_QPA_PLATFORM, unset when null
    const char* session;  // XDG_SESSION_TYPE, unset when null
    bool x;               // DISPLAY names a dead X display (else unset)
    // WAYLAND_DISPLAY, unset when null; "%a": an absolute path where nothing listens.
    const char* wayland;
    // Must not be null, as the test dereferences the filled-in value.
    const char* named; // "%x": the dead X display
};

// Where both kinds of display are dead, the Wayland session decides and the message names
// wayland-9, not the X display. An absolute path in WAYLAND_DISPLAY has to appear in the message
// in full.
const DeadDisplayCase kDeadDisplays[] = {
    {"x11", nullptr, nullptr, true, nullptr, "%x"},
    {"waylandSessionWithoutCompositorOrX", nullptr, "wayland", false, "wayland-9", "wayland-9"},
    {"waylandSessionWithoutCompositorXDeadToo", nullptr, "wayland", true, "wayland-9", "wayland-9"},
    {"waylandAbsolutePath", "wayland", nullptr, false, "%a", "%a"},
};

class ExecutableDeadDisplay : public testing::TestWithParam<DeadDisplayCase>
{
};

} // namespace

// Builds an environment in which the chosen display cannot be opened, and expects status 1 with a
// message naming that display.
TEST_P(ExecutableDeadDisplay, viewSaysSoBeforeListening)
{
    const DeadDisplayCase& c = GetParam();
    const std::string display = xdisplays::unusedLocalDisplay();
    // An empty runtime folder of its own: no compositor's socket is in it.
    const TempDir runtimeFolder("tovrin-sim-test");
    const std::string& runtimeDir = runtimeFolder.path();
    // Turns a table entry into a value: null becomes nullopt, which unsets the variable; "%x"
    // becomes the unused X display; "%a" becomes the path of a socket that does not exist in the
    // empty folder; other text, such as "wayland-9", stays as it is.
    const auto fill = [&](const char* text) -> std::optional<std::string> {
        if (!text)
            return std::nullopt;
        const std::string t = text;
        return t == "%x" ? display : t == "%a" ? runtimeDir + "/no-compositor" : t;
    };
    // All five variables are set or unset explicitly, so the desktop the tests run on has no
    // influence. The objects live to the end of the test and are undone in reverse order.
    ScopedEnv platform("QT_QPA_PLATFORM", fill(c.platform));
    ScopedEnv session("XDG_SESSION_TYPE", fill(c.session));
    ScopedEnv x("DISPLAY", c.x ? std::optional<std::string>(display) : std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", fill(c.wayland));
    // A relative name such as wayland-9 is looked up in this folder, so a real compositor of the
    // user cannot be found by accident.
    ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeDir);
    Child child(kProgram, {"--port", "0", "--view"});
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.out(), ""); // no "listening on" line: it never listened
    EXPECT_EQ(child.err(), "tovrin-sim: cannot open display \"" + *fill(c.named) + "\"\n");
}

INSTANTIATE_TEST_SUITE_P(Executable, ExecutableDeadDisplay, testing::ValuesIn(kDeadDisplays),
                         [](const testing::TestParamInfo<DeadDisplayCase>& i) {
                             return i.param.name;
                         });

namespace {

// Here no variable names a display at all, in contrast to the dead displays above.
struct NoDisplayCase
{
    const char* name;
    const char* compositor; // a socket listening in the runtime folder, or none
    // The complete standard error, compared exactly.
    const char* err;
};

// Outside a Wayland session Qt does not try Wayland: a compositor that is there all the
// same is named, with what would make Qt use it.
const NoDisplayCase kNoDisplays[] = {
    {"nothing", nullptr,
     "tovrin-sim: cannot open the view window: no display (DISPLAY is not set)\n"},
    {"waylandOutsideASession", "wayland-0",
     "tovrin-sim: cannot open the view window: no display (DISPLAY is not set; a Wayland "
     "display \"wayland-0\" is there: set XDG_SESSION_TYPE=wayland or "
     "QT_QPA_PLATFORM=wayland to use it)\n"},
};

class ExecutableNoDisplay : public testing::TestWithParam<NoDisplayCase>
{
};

} // namespace

TEST_P(ExecutableNoDisplay, viewSaysSoBeforeListening)
{
    const NoDisplayCase& c = GetParam();
    const TempDir runtimeFolder("tovrin-sim-test");
    // Declared after the folder, so it is destroyed first, while the folder that holds its socket
    // still exists. It stays empty in the row without a compositor.
    std::optional<xdisplays::StandInCompositor> compositor;
    if (c.compositor) {
        compositor.emplace(runtimeFolder.file(c.compositor));
        // Without a listening socket the program would rightly report no Wayland display, and the
        // failure would point at the wrong place.
        ASSERT_TRUE(compositor->listening());
    }
    ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeFolder.path());
    ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);
    // Has to be unset explicitly: the offscreen value from the window tests may still be in this
    // process, and with it no display would be needed.
    ScopedEnv platform("QT_QPA_PLATFORM", std::nullopt);
    ScopedEnv x("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    Child child(kProgram, {"--port", "0", "--view"});
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(Executable, ExecutableNoDisplay, testing::ValuesIn(kNoDisplays),
                         [](const testing::TestParamInfo<NoDisplayCase>& i) {
                             return i.param.name;
                         });

// DISPLAY names a display that cannot be opened. With --view that would end the program with
// status 1 before it listens; without it the server must start, stop on the signal and print no
// error.
TEST(Executable, withoutViewTheDisplayIsNotOpened)
{
    ScopedEnv platform("QT_QPA_PLATFORM", std::nullopt);
    ScopedEnv dead("DISPLAY", xdisplays::unusedLocalDisplay());
    Child child(kProgram, {"--port", "0"});
    EXPECT_NE(listeningPort(child.firstLine()), 0) << child.err();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), "");
}
