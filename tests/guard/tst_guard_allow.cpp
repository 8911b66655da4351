// tovrin-guard's --allow across a network of the test's own: the guard (the program) in the
// server's namespace of a link emulator, listening on its address there, tovrin-sim behind
// it; a client in the client's namespace (10.79.0.1). A guard on that address without
// --allow does not start and says why; with it, the client is served or closed at once as
// the networks say, and a refused one is logged. Needs root, ip and ethtool; otherwise it
// exits with status 77.
#include "LinkEmulator.h"

#include "protocol/messages.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSkip = 77;
constexpr uint16_t kSimPort = 7010;
int failures = 0;

void check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    failures += !ok;
}

// From the client's namespace: whether a connection to the guard gets the banner (false
// when the guard closes it first, or nothing comes within 5 s).
bool greetedFromClient(const std::string& aNamespace, uint16_t aPort)
{
    bool greeted = false;
    std::thread t([&] {
        if (!netem::enter(aNamespace))
            return;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(aPort);
        ::inet_pton(AF_INET, netem::kServerAddress, &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            uint8_t banner[protocol::kBannerSize];
            size_t got = 0;
            pollfd p{fd, POLLIN, 0};
            while (got<sizeof banner&& ::poll(&p, 1, 5000)> 0) {
                const ssize_t n = ::recv(fd, banner + got, sizeof banner - got, 0);
                if (n <= 0)
                    break;
                got += size_t(n);
            }
            greeted = got == sizeof banner && protocol::isPlayerBanner(banner, got);
        }
        ::close(fd);
    });
    t.join();
    return greeted;
}

std::string serverArg()
{
    return std::string(netem::kServerAddress) + ":" + std::to_string(kSimPort);
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    netem::removeStale();
    netem::LinkEmulator link("gal");
    if (const std::string failed = link.create(); !failed.empty()) {
        std::printf("skipped: no network namespace support here (%s failed)\n", failed.c_str());
        return kSkip;
    }
    netem::Simulator sim(TOVRIN_SIM_EXECUTABLE, link.serverNamespace(), kSimPort);
    if (const std::string failed = sim.start(); !failed.empty()) {
        std::printf("FAILED: %s\n", failed.c_str());
        return 1;
    }

    // Without --allow on the namespace's address: exit status 1 and the reason.
    {
        const std::string command = "ip netns exec " + link.serverNamespace() + " " +
                                    TOVRIN_GUARD_EXECUTABLE + " --bind " + netem::kServerAddress +
                                    " --port 7020 --server " + serverArg() + " 2>&1";
        std::FILE* p = ::popen(command.c_str(), "r");
        std::string out;
        char buf[512];
        while (p && std::fgets(buf, sizeof buf, p))
            out += buf;
        const int status = p ? ::pclose(p) : -1;
        check(WIFEXITED(status) && WEXITSTATUS(status) == 1,
              "a guard on 10.79.0.2 without --allow exits with status 1");
        check(out == "tovrin-guard: will not listen on 10.79.0.2:7020 without --allow: anyone who "
                     "reaches that address could drive the robot; give the networks of the "
                     "operators (--allow CIDR[,CIDR...]), or --allow any on purpose\n",
              "and says why: " + out);
    }

    struct Row
    {
        const char* allow;
        bool served;
    };
    const Row rows[] = {{"10.79.0.1", true},
                        {"10.79.0.0/24", true},
                        {"any", true},
                        {"10.79.0.99", false},
                        {"10.79.1.0/24,fd00::/8", false}};
    uint16_t port = 7030;
    for (const Row& r : rows) {
        ++port;
        netem::Simulator guard(TOVRIN_GUARD_EXECUTABLE, link.serverNamespace(), port,
                               {"--server", serverArg(), "--allow", r.allow});
        if (const std::string failed = guard.start(); !failed.empty()) {
            check(false, std::string("the guard starts with --allow ") + r.allow + ": " + failed);
            continue;
        }
        const bool greeted = greetedFromClient(link.clientNamespace(), port);
        check(greeted == r.served, std::string("--allow ") + r.allow + ": the client from " +
                                       netem::kClientAddress +
                                       (r.served ? " is served" : " is closed at once"));
        if (r.served)
            check(guard.waitFor({"\"event\":\"connect\"", "\"from\":\"10.79.0.1:"}, 5) >= 0,
                  "its connection is logged");
        else
            check(guard.waitFor({"\"event\":\"refused\"",
                                 "\"from\":\"10.79.0.1:", "\"reason\":\"address not allowed\""},
                                5) >= 0,
                  "the refusal is logged with the address");
    }
    std::printf("%d check(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}
