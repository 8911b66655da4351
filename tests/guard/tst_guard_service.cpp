// The tovrin-guard program as a service runs it, in front of tovrin-sim in-process (its
// own rules off, so that what stops the robot is the guard's zero): what each signal does
// to a driving client's robot, the log reopened on SIGHUP, systemd's notifications on a
// socket the test binds where $NOTIFY_SOCKET names it, a --bind address that is not up,
// and --check.
#include "SimClient.h"
#include "guard/Journal.h"
#include "os/Fd.h"
#include "simulator/Server.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace protocol;
using simtest::eventually;
using simtest::RawClient;

namespace {

sim::Options simOptions()
{
    sim::Options o;
    // Port 0 leaves the choice to the kernel, so runs side by side do not collide; the tests read
    // the real port back with server.port() once start() has returned.
    o.port = 0;
    o.limits.robotRules = false;
    return o;
}

// The px of the velocity commands the server took from its client aClient, in order.
std::vector<double> commandsFrom(const sim::Server& aServer, int aClient)
{
    std::vector<double> px;
    // The record also holds the device and motor requests, so they are filtered out here. What
    // remains can be compared as a whole vector, where one velocity command too many, too few or
    // out of order makes the test fail.
    for (const sim::Received& r : aServer.received())
        if (r.client == aClient && r.event == sim::Event::Message && r.type == kCommand &&
            r.interf == kPosition2dInterface && r.subtype == kPosition2dCmdVel)
            px.push_back(r.px);
    return px;
}

// Takes the record instead of the server because the tests call it inside the predicate of
// server.waitFor(), which passes the record in.
bool disconnected(const std::vector<sim::Received>& aRecord, int aClient)
{
    for (const sim::Received& r : aRecord)
        if (r.client == aClient && r.event == sim::Event::Disconnect)
            return true;
    return false;
}

// position2d:0 opened (the guard moves no device a client has not opened), motors on, a
// velocity command.
void drive(RawClient& c, double aSpeed)
{
    // Each request's reply is read before the next message goes out, so both are answered by the
    // time the velocity is sent. No reply is read for the velocity itself, which is why callers
    // poll commandsFrom() afterwards.
    c.send(simtest::devRequest(kPosition2dInterface, 0, kAccessOpen));
    c.readReply();
    c.send(simtest::motorPowerRequest(1));
    c.readReply();
    c.send(simtest::velocityCommand(aSpeed, 0, 0));
}

uint16_t portOf(const std::string& aLine)
{
    return uint16_t(std::stoi(aLine.substr(aLine.rfind(':') + 1)));
}

size_t linesIn(const std::string& aText)
{
    size_t n = 0;
    // Counts line ends, so a line still being written does not count until its newline is in the
    // file.
    for (char c : aText)
        n += c == '\n';
    return n;
}

// A signal and the exit status it must lead to. SIGALRM, for one, is 14 on Linux, so its row
// expects 142.
struct Ending
{
    // Serves three times: as the suffix of the test's name, in the failure output and as the word
    // the guard must print on stderr before ": stopping".
    const char* name;
    int signal;
    int status; // of the program: 0, or 128 + the signal that ends it as its default would
};

class GuardSignal : public testing::TestWithParam<Ending>
{
};

} // namespace

// The guard is a child process, so the signal and the exit status are real ones, while the
// simulator lives in this process, where its record can be read directly.
TEST_P(GuardSignal, endsOnlyAfterTheZeroOfEveryMovingRobot)
{
    const Ending& e = GetParam();
    sim::Server server(simOptions());
    server.start();
    simtest::Child child(TOVRIN_GUARD_EXECUTABLE,
                         {"--port", "0", "--server", "127.0.0.1:" + std::to_string(server.port())});
    const std::string line = child.firstLine();
    // rfind() with position 0 matches only at the very start, which makes this a prefix test; the
    // port after the colon differs from run to run.
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line << child.err();
    RawClient c(portOf(line));
    drive(c, 0.3);
    // The signal must not overtake the command. Were it sent earlier, the guard might end before
    // relaying 0.3, with no moving robot left to stop.
    ASSERT_TRUE(eventually([&] { return commandsFrom(server, 1).size() == 1; }));
    child.signal(e.signal);
    EXPECT_EQ(child.wait(), e.status) << child.err();
    // A stream delivers its bytes before its end, so once the simulator has recorded the
    // disconnect, a zero sent before it is in the record too and the comparison below is not a
    // race.
    ASSERT_TRUE(server.waitFor([](const auto& r) { return disconnected(r, 1); }));
    // The whole list is compared: exactly one zero, after the client's command. Client 1 is the
    // guard's connection, the first one this simulator gets.
    EXPECT_EQ(commandsFrom(server, 1), (std::vector<double>{0.3, 0.0}));
    const std::string name = e.name;
    EXPECT_NE(child.err().find("tovrin-guard: " + name +
                               ": stopping; every robot left moving gets a zero velocity first\n"),
              std::string::npos)
        << child.err();
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardSignal,
                         testing::Values(Ending{"SIGTERM", SIGTERM, 0}, Ending{"SIGINT", SIGINT, 0},
                                         Ending{"SIGUSR1", SIGUSR1, 128 + SIGUSR1},
                                         Ending{"SIGUSR2", SIGUSR2, 128 + SIGUSR2},
                                         Ending{"SIGALRM", SIGALRM, 128 + SIGALRM},
                                         Ending{"SIGPWR", SIGPWR, 128 + SIGPWR},
                                         Ending{"SIGVTALRM", SIGVTALRM, 128 + SIGVTALRM}),
                         [](const testing::TestParamInfo<Ending>& i) { return i.param.name; });

TEST(GuardSignal, hangupReopensTheLogAndChangesNothingElse)
{
    sim::Server server(simOptions());
    server.start();
    const TempDir dir("tovrin-guard-test");
    const std::string log = dir.file("guard.log");
    simtest::Child child(
        TOVRIN_GUARD_EXECUTABLE,
        {"--port", "0", "--server", "127.0.0.1:" + std::to_string(server.port()), "--log", log});
    const std::string line = child.firstLine();
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line << child.err();
    RawClient c(portOf(line));
    drive(c, 0.3);
    // The log must be complete before it is moved. A line written late would land in either file,
    // depending on timing, and spoil the count of five below.
    ASSERT_TRUE(eventually([&] { return commandsFrom(server, 1).size() == 1; }));
    // listening, connect, and the three messages of drive()
    ASSERT_TRUE(eventually([&] { return linesIn(simtest::readFile(log)) == 5; }));
    // As logrotate does: the file moved away, then SIGHUP.
    ASSERT_EQ(std::rename(log.c_str(), dir.file("guard.log.1").c_str()), 0);
    // Until it reopens the log, the guard's descriptor still refers to the renamed file, so a file
    // under the old name can only appear through the reopening.
    child.signal(SIGHUP);
    // The new file is there once the loop reopened it.
    ASSERT_TRUE(eventually([&] { return ::access(log.c_str(), F_OK) == 0; })) << child.err();
    c.send(simtest::velocityCommand(0.2, 0, 0));
    ASSERT_TRUE(eventually([&] { return commandsFrom(server, 1).size() == 2; }));
    EXPECT_EQ(commandsFrom(server, 1), (std::vector<double>{0.3, 0.2})) << "nothing stopped";
    // Still five lines although another command has passed since: the guard has let go of the old
    // file.
    EXPECT_EQ(linesIn(simtest::readFile(dir.file("guard.log.1"))), 5u);
    // Polled, because the command's arrival at the simulator does not prove that its log line has
    // been written yet.
    EXPECT_TRUE(eventually([&] {
        return simtest::readFile(log).find(R"("event":"message","type":2,"interf":4)") !=
               std::string::npos;
    })) << simtest::readFile(log);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.err();
    // The simulator has read all the guard sent once it has seen the guard's side close.
    ASSERT_TRUE(server.waitFor([](const auto& r) { return disconnected(r, 1); }));
    EXPECT_EQ(commandsFrom(server, 1), (std::vector<double>{0.3, 0.2, 0.0}));
    EXPECT_NE(child.err().find("tovrin-guard: SIGHUP: reopening the log " + log + "\n"),
              std::string::npos)
        << child.err();
}

namespace {

// A socket bound where $NOTIFY_SOCKET names it, and the environment set for the children
// started while it lives.
class NotifySocket
{
public:
    NotifySocket(const std::string& aPath, const char* aWatchdogUsec) : mPath(aPath)
    {
        // Zeroed at the start and filled up to one byte short of its size, so the path stays
        // terminated.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, aPath.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(mFd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::setenv("NOTIFY_SOCKET", aPath.c_str(), 1);
        ::setenv("WATCHDOG_USEC", aWatchdogUsec, 1);
    }
    // Later tests start guards from this same process. Without this their children would inherit
    // the name of a socket that is gone.
    ~NotifySocket()
    {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
    }
    // The next datagram, "" after a few seconds without one.
    std::string next()
    {
        pollfd p{mFd.get(), POLLIN, 0};
        // A timeout and a failed poll() both come out as "", so a caller that loops on next()
        // cannot hang on a silent guard.
        if (::poll(&p, 1, 5000) != 1)
            return {};
        char buf[512];
        // On a datagram socket one recv() takes exactly one notification, so messages never run
        // together and can be compared whole.
        const ssize_t n = ::recv(mFd.get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }

private:
    // Initialised before the constructor's body runs, which binds it.
    os::Fd mFd{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    std::string mPath;
};

} // namespace

TEST(GuardService, tellsSystemdItIsReadyPingsTheWatchdogAndSaysItStops)
{
    sim::Server server(simOptions());
    server.start();
    const TempDir dir("tovrin-guard-test");
    // Must exist before the child starts: the environment is inherited at that moment, and a
    // notification sent before the bind would be lost. The watchdog period is in microseconds,
    // 400000 being 0.4 s.
    NotifySocket manager(dir.file("notify"), "400000");
    const std::string serverArg = "127.0.0.1:" + std::to_string(server.port());
    simtest::Child child(TOVRIN_GUARD_EXECUTABLE, {"--port", "0", "--server", serverArg});
    const std::string line = child.firstLine();
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line << child.err();
    const std::string ready = "READY=1\nSTATUS=" + line + ", relaying to " + serverArg;
    std::vector<std::string> got;
    // Reads until the ready message has been seen and the latest datagram is a ping, in whichever
    // order they begin. The cap of 50 ends the loop if one of them never comes.
    while (got.size() < 50 && (got.empty() || got.back() != "WATCHDOG=1" ||
                               std::find(got.begin(), got.end(), ready) == got.end()))
        got.push_back(manager.next());
    ASSERT_NE(std::find(got.begin(), got.end(), ready), got.end()) << got.back();
    ASSERT_EQ(got.back(), "WATCHDOG=1") << "the loop pings the watchdog";
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.err();
    std::string state;
    // Pings sent before the signal may still be queued, so they are skipped; the first other
    // message, or "" on silence, ends the loop and is judged below.
    while ((state = manager.next()) == "WATCHDOG=1") {
    }
    EXPECT_EQ(state, "STOPPING=1\nSTATUS=stopping on SIGTERM");
}

TEST(GuardService, listensOnAnAddressNotUpYetAndSaysSo)
{
    // TEST-NET-1, an address of no machine: listened on, never sent to.
    simtest::Child child(TOVRIN_GUARD_EXECUTABLE,
                         {"--port", "0", "--bind", "192.0.2.1", "--allow", "192.0.2.0/24"});
    const std::string line = child.firstLine();
    EXPECT_EQ(line.rfind("listening on 192.0.2.1:", 0), 0u) << line << child.err();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    // Compared in full after the child has ended, so that an additional warning fails the test as
    // well as a missing one.
    EXPECT_EQ(child.err(),
              "tovrin-guard: 192.0.2.1 is not an address of this machine yet: listening on it all "
              "the same, for when it comes up\n"
              "tovrin-guard: SIGTERM: stopping; every robot left moving gets a zero velocity "
              "first\n");
}

// One command line with the exact exit status, stdout and stderr it must give; the silent rows
// expect both streams empty.
struct Check
{
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
};

class GuardCheck : public testing::TestWithParam<Check>
{
};

TEST_P(GuardCheck, checksWithoutListeningSilentlyOrInOneLine)
{
    const Check& c = GetParam();
    simtest::Child child(TOVRIN_GUARD_EXECUTABLE, c.args);
    // No signal is sent: with --check the program has to end by itself, or this wait gets no
    // status.
    EXPECT_EQ(child.wait(), c.status);
    EXPECT_EQ(child.out(), c.out);
    EXPECT_EQ(child.err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Guard, GuardCheck,
    testing::Values(
        Check{"defaults", {"--check"}, 0, "", ""},
        Check{"ipv6AndAnAddressNotUp",
              {"--bind", "192.0.2.1", "--allow", "192.0.2.0/24", "--check", "--server",
               "[::1]:7000", "--port", "7001"},
              0,
              "",
              ""},
        Check{"beyondLoopbackWithoutAllow",
              {"--bind", "192.0.2.1", "--check", "--port", "7001"},
              2,
              "",
              "tovrin-guard: will not listen on 192.0.2.1:7001 without --allow: anyone who "
              "reaches that address could drive the robot; give the networks of the operators "
              "(--allow CIDR[,CIDR...]), or --allow any on purpose\n"},
        Check{"unknownOption",
              {"--check", "--prot", "5"},
              2,
              "",
              "tovrin-guard: unknown option --prot\n"},
        Check{"dropBeforeStop",
              {"--check", "--stop-after", "30", "--drop-after", "5"},
              2,
              "",
              "tovrin-guard: --drop-after must be longer than --stop-after\n"},
        Check{"portInUseIsNotChecked", {"--check", "--port", "0"}, 0, "", ""}),
    [](const testing::TestParamInfo<Check>& i) { return i.param.name; });

TEST(GuardJournal, writesEveryEventButTheMessagesWithinItsRate)
{
    const TempDir dir("tovrin-guard-test");
    const std::string path = dir.file("journal");
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    {
        // A burst of 3 refilled at 1 a second: of the five connects at time 0 the first three are
        // written and two left out. By 2.0 two more fit, so the stop and the first disconnect are
        // written and the second disconnect is not.
        guard::Journal::Rate rate;
        rate.burst = 3;
        rate.perSecond = 1;
        guard::Journal j(f, rate);
        // Absent from the expected text, and it uses up none of the burst, since three connects
        // still get through after it.
        j.event(R"({"event":"listening","address":"127.0.0.1:6666"})", 0);
        for (int i = 1; i <= 5; ++i)
            j.event(R"({"client":)" + std::to_string(i) + R"(,"event":"connect"})", 0);
        // A message event is neither written nor reported as left out; the notice in the expected
        // text counts only connects 4 and 5.
        j.event(R"({"client":1,"event":"message","type":2})", 0.5);
        j.event(R"({"client":1,"event":"robot stopped","index":0})", 2.0);
        j.event(R"({"client":1,"event":"disconnect","reason":"client closed"})", 2.0);
        j.event(R"({"client":2,"event":"disconnect","reason":"client closed"})", 2.0);
        j.event("not a line of the log", 9.0);
        j.say("tovrin-guard: said whatever the rate");
    }
    // The journal's scope has ended by now, so nothing writes to f any more; closing it flushes
    // the buffered text before the file is read back.
    std::fclose(f);
    EXPECT_EQ(simtest::readFile(path), R"({"client":1,"event":"connect"}
{"client":2,"event":"connect"}
{"client":3,"event":"connect"}
2 journal lines left out (the --log has every event)
{"client":1,"event":"robot stopped","index":0}
{"client":1,"event":"disconnect","reason":"client closed"}
tovrin-guard: said whatever the rate
)");
}
