// os::ServiceNotify against a datagram socket the test binds where $NOTIFY_SOCKET would
// name it, as systemd's manager does: a path, or an abstract name.
#include "TempDir.h"
#include "os/Fd.h"
#include "os/ServiceNotify.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// A receiving socket bound at aName ("/path" or "@abstract").
os::Fd bound(const std::string& aName)
{
    os::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // aName must be non-empty and fit in sun_path, as nothing here cuts it. The address starts
    // zeroed, so bytes after a shorter name stay zero.
    std::memcpy(addr.sun_path, aName.data(), aName.size());
    if (aName[0] == '@')
        addr.sun_path[0] = '\0';
    // The size covers just the name, not the whole struct. In an abstract address every counted
    // byte belongs to the name, so sizeof addr would bind a different name, padded with zeros.
    const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + aName.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), size), 0) << aName;
    return fd;
}

std::string received(const os::Fd& aFd)
{
    char buf[256];
    // A Unix datagram is queued by the time a successful send returns, so there is nothing to wait
    // for, and an empty queue cannot hang the test.
    const ssize_t n = ::recv(aFd.get(), buf, sizeof buf, MSG_DONTWAIT);
    // An empty datagram gives n == 0 and so "", which stays distinct from no datagram at all.
    return n < 0 ? std::string("(nothing)") : std::string(buf, size_t(n));
}

std::string ownPid()
{
    return std::to_string(::getpid());
}

} // namespace

// Three values as the environment would give them, nullptr for an unset variable, and what from()
// must make of them.
struct Setting
{
    const char* name;
    const char* socket;
    const char* usec;
    const char* pid; // "self": this process's
    bool enabled;
    long long interval; // microseconds
};

// An unusable socket disables everything, even beside a valid usec. An unusable usec or a pid that
// isn't ours drops only the watchdog: enabled stays true and the interval is 0. The row with pid
// "1" needs the test not to be process 1 itself.
const Setting kSettings[] = {
    {"notSet", nullptr, nullptr, nullptr, false, 0},
    {"empty", "", "2000000", nullptr, false, 0},
    {"relativePath", "run/notify", nullptr, nullptr, false, 0},
    {"atAlone", "@", nullptr, nullptr, false, 0},
    {"pathTooLong",
     "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "2000000", nullptr, false, 0},
    {"pathNoWatchdog", "/run/systemd/notify", nullptr, nullptr, true, 0},
    {"abstractWithWatchdog", "@tovrin/notify", "3000000", nullptr, true, 3000000},
    {"watchdogForThisPid", "/run/systemd/notify", "2000000", "self", true, 2000000},
    {"watchdogForAnotherPid", "/run/systemd/notify", "2000000", "1", true, 0},
    {"watchdogZero", "/run/systemd/notify", "0", nullptr, true, 0},
    {"watchdogNegative", "/run/systemd/notify", "-5", nullptr, true, 0},
    {"watchdogNotANumber", "/run/systemd/notify", "2s", nullptr, true, 0},
    {"watchdogPidNotANumber", "/run/systemd/notify", "2000000", "12x", true, 0},
};

class FromEnvironment : public testing::TestWithParam<Setting>
{
};

TEST_P(FromEnvironment, ReadsTheSocketAndTheWatchdog)
{
    const Setting& s = GetParam();
    // The pid is known only at run time, so the table holds a marker. Other rows leave this string
    // empty and pass s.pid on, null included.
    const std::string pid = s.pid && std::strcmp(s.pid, "self") == 0 ? ownPid() : "";
    const os::ServiceNotify n =
        os::ServiceNotify::from(s.socket, s.usec, pid.empty() ? s.pid : pid.c_str());
    EXPECT_EQ(n.enabled(), s.enabled);
    EXPECT_EQ(n.watchdogInterval().count(), s.interval);
    if (!s.enabled) {
        EXPECT_FALSE(n.send("READY=1"));
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, FromEnvironment, testing::ValuesIn(kSettings),
                         [](const testing::TestParamInfo<Setting>& i) { return i.param.name; });

TEST(ServiceNotify, SendsEachStateAsOneDatagramToAPath)
{
    TempDir dir("tovrin-notify");
    const std::string path = dir.file("notify");
    const os::Fd manager = bound(path);
    const os::ServiceNotify n = os::ServiceNotify::from(path.c_str(), nullptr, nullptr);
    ASSERT_TRUE(n.enabled());
    for (const char* state :
         {"READY=1\nSTATUS=listening on 127.0.0.1:6666", "WATCHDOG=1", "STOPPING=1"}) {
        EXPECT_TRUE(n.send(state));
        EXPECT_EQ(received(manager), state);
    }
    // The queue is empty after three sends and three reads, so the state with a newline in it was
    // not split.
    EXPECT_EQ(received(manager), "(nothing)");
}

TEST(ServiceNotify, SendsToAnAbstractName)
{
    // Abstract names have no directory to keep them apart, so the pid separates test runs going on
    // at the same time.
    const std::string name = "@tovrin-notify-test-" + ownPid();
    const os::Fd manager = bound(name);
    const os::ServiceNotify n = os::ServiceNotify::from(name.c_str(), "2000000", nullptr);
    EXPECT_TRUE(n.send(std::string("WATCHDOG=1")));
    EXPECT_EQ(received(manager), "WATCHDOG=1");
}

TEST(ServiceNotify, NobodyListeningIsAFailedSendNotAnError)
{
    TempDir dir("tovrin-notify");
    const std::string path = dir.file("gone");
    const os::ServiceNotify n = os::ServiceNotify::from(path.c_str(), nullptr, nullptr);
    ASSERT_TRUE(n.enabled());
    // Cleared first, so that the last check shows the failed send left no errno behind for the
    // caller.
    errno = 0;
    EXPECT_FALSE(n.send("READY=1"));
    EXPECT_EQ(errno, 0);
}
