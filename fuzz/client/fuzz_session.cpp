// Bytes as if from a Player server, answering a fixed sequence of calls (motor request,
// two data rounds, ReadIfWaiting, a command) with a 1 ms bound on every wait, so that
// timed-out requests and rounds, replies for another device and late replies are all
// reached. Checks that a link once given up answers nothing more, that a request that
// timed out leaves its reply owed (or the link given up), and that the input buffer is
// given back after a large message.
#include "SubscribedClient.h"

using namespace PlayerCc;
using namespace protocol;

namespace {

fuzzing::SubscribedClient g;

bool has(const std::string& aText, const char* aPart)
{
    return aText.find(aPart) != std::string::npos;
}

// A reply that cannot be placed: the stream cannot be followed, the link must be given up.
bool givesUp(const std::string& aText)
{
    return has(aText, "does not match it");
}

// A request that timed out: its reply may still come, and must be owed (or, past the
// bound, the link given up), so that it never answers a later request.
bool owesItsReply(const std::string& aText)
{
    return has(aText, "timed out waiting for server reply");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g = fuzzing::subscribedClient();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The server's side of a fresh stream: the input after its first byte, then either
    // the end of the stream or silence (the first byte's low bit).
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    const int sndbuf = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (::send(fds[1], data + 1, size - 1, MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(size - 1)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    if (data[0] & 1)
        ::shutdown(fds[1], SHUT_WR);

    detail::ClientImpl& c = detail::ClientImpl::of(*g.client);
    c.sock = os::Fd(fds[0]);
    c.dead = false;
    c.deadCause.clear();
    c.queue.clear();
    c.queuedBytes = 0;
    c.owed.clear();
    c.inBegin = c.inEnd = 0;
    c.pull = !(data[0] & 2);
    c.requestTimeout = std::chrono::milliseconds(1);

    bool gaveUp = false;
    auto call = [&](auto&& f) {
        const bool wasDead = c.dead;
        std::string failed;
        bool threw = false;
        try {
            f();
        } catch (const PlayerError& e) {
            threw = true;
            failed = e.GetErrorStr();
        }
        // A link given up (or dead) answers nothing more.
        if ((gaveUp || wasDead) && !threw)
            __builtin_trap();
        if (threw && givesUp(failed)) {
            if (!c.dead)
                __builtin_trap();
            gaveUp = true;
        }
        if (threw && owesItsReply(failed) && !c.dead && c.owed.empty())
            __builtin_trap();
        // After a call, a large input buffer is kept only for a large pending message.
        if (c.in.size() > detail::kKeptInput && c.inEnd - c.inBegin <= 128 * 1024)
            __builtin_trap();
    };
    call([] { g.position->SetMotorEnable(true); });
    call([] { g.client->Read(); });
    call([] { g.client->Read(); });
    call([] { g.client->ReadIfWaiting(); });
    call([] { g.position->SetSpeed(0.1, 0, 0); });

    fuzzing::checkRawFrame(*g.camera);
    c.sock.reset();
    ::close(fds[1]);
    return 0;
}
