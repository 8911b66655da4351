// Clients that go away or misbehave: a commander that leaves while others watch, and
// the hostile-client table (silent connections, connections past the limit, PUSH
// clients that never read, a disconnect mid-drive). Each row checks its bound and that
// a good client is still served.
#include "SimClient.h"
#include "simulator/Server.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/socket.h>

using namespace protocol;
using namespace simtest;

namespace {

const sim::Received* find(const std::vector<sim::Received>& record, const std::string& event,
                          int client = -1)
{
    for (const sim::Received& r : record)
        if (r.event == event && (client < 0 || r.client == client))
            return &r;
    return nullptr;
}

double commandedSpeed(RawClient& c)
{
    const std::vector<Message> round = c.dataRound();
    if (round.size() < 3 || round[1].header.interf != kPosition2dInterface)
        return -1;
    return decodePosition2dState(round[1].body.data(), round[1].body.size()).vx;
}

// --- a commander that goes ----------------------------------------------------------

struct Departure
{
    const char* name;
    bool reset;         // SO_LINGER 0: the close sends a reset
    const char* reason; // as logged for the disconnect and the stop
};

class Commander : public testing::TestWithParam<Departure>
{
};

} // namespace

TEST_P(Commander, robotStopsWhenItsCommanderGoesThoughOthersWatch)
{
    const Departure d = GetParam();
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient watcher(server.port());
    watcher.setUp(true, false);
    {
        RawClient commander(server.port());
        commander.setUp(true, false);
        commander.send(motorPowerRequest(1));
        commander.readReply();
        commander.send(velocityCommand(0.3, 0, 0));
        EXPECT_EQ(commandedSpeed(commander), 0.3);
        if (d.reset) {
            const linger hard{1, 0};
            ASSERT_EQ(::setsockopt(commander.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        }
    }
    ASSERT_TRUE(server.waitFor([](const auto& r) { return find(r, "robot stopped") != nullptr; }));
    const std::vector<sim::Received> record = server.received();
    const sim::Received* gone = find(record, "disconnect", 2);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->reason, d.reason);
    const sim::Received* stop = find(record, "robot stopped");
    EXPECT_EQ(stop->index, 0u);
    EXPECT_EQ(stop->reason, d.reason);
    EXPECT_EQ(stop->client, 2) << "the commander's stop";
    EXPECT_EQ(find(record, "disconnect", 1), nullptr) << "the watcher stays";
    EXPECT_EQ(commandedSpeed(watcher), 0.0) << "the watcher sees the robot stopped";
}

INSTANTIATE_TEST_SUITE_P(Hostile, Commander,
                         testing::Values(Departure{"closes", false, "client closed"},
                                         Departure{"resets", true, "client reset"}),
                         [](const testing::TestParamInfo<Departure>& i) { return i.param.name; });

TEST(HostileCommander, aWatcherLeavingLeavesTheCommandersRobotDriving)
{
    sim::Server server(sim::Options{.port = 0});
    server.start();
    RawClient commander(server.port());
    commander.setUp(true, false);
    commander.send(motorPowerRequest(1));
    commander.readReply();
    commander.send(velocityCommand(0.3, 0, 0));
    {
        RawClient watcher(server.port());
        watcher.setUp(true, false);
        watcher.dataRound();
    }
    ASSERT_TRUE(server.waitFor([](const auto& r) { return find(r, "disconnect", 2) != nullptr; }));
    EXPECT_EQ(find(server.received(), "robot stopped"), nullptr);
    EXPECT_EQ(commandedSpeed(commander), 0.3);
}
