/*
 * Builds protocol messages, exchanges them with a server over one TCP socket, and runs a program
 * as a child process. The builders encode a body and hand it to clientMessage, which puts the
 * header in front. On the receiving side, readBytes collects exact lengths, read turns them into
 * one message, and readReply and dataRound loop over read, so bytes must be consumed in whole
 * messages to keep the stream aligned. Child shares two output files with its process and reads
 * them back by path; once wait has recorded a result, the pid is no longer used.
 */
#include "SimClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace simtest {

using namespace protocol;

Bytes clientMessage(uint32_t interf, uint32_t index, uint32_t type, uint32_t subtype,
                    const Bytes& body, uint32_t seq, uint32_t robot)
{
    return message(makeHeader({0, robot, interf, index}, type, subtype, wallClock(), 0, seq), body);
}

// Two devices are involved: the header addresses the player device, while interf and index of the
// device to open travel in the body.
Bytes devRequest(uint32_t interf, uint32_t index, uint32_t access, uint32_t seq)
{
    DeviceRequest r;
    r.interf = interf;
    r.index = index;
    r.access = access;
    Bytes b;
    encode(b, r);
    return clientMessage(kPlayerInterface, 0, kRequest, kPlayerReqDev, b, seq);
}

Bytes dataModeRequest(uint32_t mode)
{
    Bytes b;
    encode(b, DataMode{mode});
    return clientMessage(kPlayerInterface, 0, kRequest, kPlayerReqDataMode, b);
}

Bytes dataRequest()
{
    return clientMessage(kPlayerInterface, 0, kRequest, kPlayerReqData);
}

Bytes motorPowerRequest(uint32_t state, uint32_t index)
{
    Bytes b;
    encode(b, MotorPower{state});
    return clientMessage(kPosition2dInterface, index, kRequest, kPosition2dReqMotorPower, b);
}

Bytes velocityCommand(double px, double py, double pa, uint32_t state, uint32_t index)
{
    Bytes b;
    encode(b, Velocity{px, py, pa, state});
    return clientMessage(kPosition2dInterface, index, kCommand, kPosition2dCmdVel, b);
}

// --- RawClient ----------------------------------------------------------------------

RawClient::RawClient(uint16_t port, bool greet, const std::string& aAddress)
{
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const bool isV6 = inet_pton(AF_INET6, aAddress.c_str(), &v6.sin6_addr) == 1;
    if (!isV6 && inet_pton(AF_INET, aAddress.c_str(), &v4.sin_addr) != 1)
        throw std::runtime_error("not an address: " + aAddress);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    // Close-on-exec keeps this socket out of programs started by Child; an inherited copy would
    // hold the connection open after the destructor closes ours.
    mFd = ::socket(isV6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int rc = isV6 ? ::connect(mFd, reinterpret_cast<sockaddr*>(&v6), sizeof v6)
                        : ::connect(mFd, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    if (rc != 0) {
        // The text is taken before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(mFd);
        throw std::runtime_error("connect to " + aAddress + ":" + std::to_string(port) + ": " +
                                 why);
    }
    if (greet)
        mBanner = readBanner();
}

RawClient::~RawClient()
{
    if (mFd >= 0)
        ::close(mFd);
}

// Takes a fixed deadline rather than a duration, so callers that loop share one time budget across
// their reads. A closed peer also counts as readable; the recv that follows then reports the end.
bool RawClient::waitReadable(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0)
            return false;
        pollfd p{mFd, POLLIN, 0};
        // The cast drops fractions, so 0.4 ms left becomes 0; adding 1 makes poll sleep briefly
        // instead of spinning until the deadline.
        const int rc = ::poll(&p, 1, int(left.count()) + 1);
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

void RawClient::send(const Bytes& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. A send may take only part of the data, hence the
        // offset.
        const ssize_t n = ::send(mFd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // the server went away; the test sees it on the next read
        }
        at += size_t(n);
    }
}

Bytes RawClient::readBytes(size_t n)
{
    Bytes out;
    out.reserve(n);
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (out.size() < n) {
        if (!waitReadable(deadline))
            break;
        uint8_t buf[65536];
        // Capped at what is still missing, so bytes of the next message stay in the socket for the
        // next read.
        const ssize_t got = ::recv(mFd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            break;
        }
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

Bytes RawClient::readOnce(size_t n)
{
    Bytes out(n);
    if (!waitReadable(std::chrono::steady_clock::now() + kTimeout))
        return {};
    const ssize_t got = ::recv(mFd, out.data(), n, 0);
    out.resize(got > 0 ? size_t(got) : 0);
    return out;
}

Message RawClient::read()
{
    Message m;
    m.raw = readBytes(kHeaderSize);
    if (m.raw.size() != kHeaderSize) {
        m.raw.clear();
        return m;
    }
    m.header = decodeHeader(m.raw.data());
    // The body gets its own kTimeout, separate from the header's. A size of 0 returns at once
    // without waiting.
    m.body = readBytes(m.header.size);
    if (m.body.size() != m.header.size) {
        // A cut-off body is reported like no message at all: callers see type 0, not a header
        // whose body is incomplete.
        m.header = Header{};
        m.raw.clear();
        return m;
    }
    m.raw.insert(m.raw.end(), m.body.begin(), m.body.end());
    return m;
}

Message RawClient::readReply(std::vector<Message>* before)
{
    for (;;) {
        Message m = read();
        // Type 0 must end the loop too, or a closed connection would keep it running forever.
        if (m.header.type == 0 || m.header.type == kAck || m.header.type == kNack)
            return m;
        if (before)
            before->push_back(std::move(m));
    }
}

bool RawClient::waitClosed()
{
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (waitReadable(deadline)) {
        uint8_t buf[65536];
        const ssize_t got = ::recv(mFd, buf, sizeof buf, 0);
        // A reset counts as closed, just like an orderly end; an interrupted call only goes round
        // again.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
    return false;
}

bool RawClient::nothingArrived()
{
    uint8_t b;
    // Peeking leaves the byte queued for a later read. A closed connection gives 0 here, so the
    // result is false then as well.
    const ssize_t got = ::recv(mFd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void RawClient::setUp(bool position, bool camera, uint32_t index)
{
    // Each reply is read before the next request goes out, so a later readReply cannot pick up an
    // ACK left over from here.
    send(dataModeRequest(kDataModePull));
    readReply();
    if (position) {
        send(devRequest(kPosition2dInterface, index, kAccessOpen));
        readReply();
    }
    if (camera) {
        send(devRequest(kCameraInterface, index, kAccessOpen));
        readReply();
    }
}

std::vector<Message> RawClient::dataRound()
{
    send(dataRequest());
    std::vector<Message> out;
    for (;;) {
        Message m = read();
        // The failed read is stored too, so callers can check the last element: kSynch means a
        // full round, type 0 a broken one.
        out.push_back(m);
        if (m.header.type == 0 || m.header.type == kSynch)
            return out;
    }
}

// --- Child --------------------------------------------------------------------------

std::string readFile(const std::string& path)
{
    // A file that doesn't exist yet yields an empty string, which lets firstLine poll before the
    // child has created its output.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Child::Child(const std::string& program, const std::vector<std::string>& args)
{
    mOutPath = mDir.file("stdout");
    mErrPath = mDir.file("stderr");
    mPid = ::fork();
    // In the child, execv returns only on failure; the process then leaves with 127, which wait
    // reports as its exit status.
    if (mPid == 0) {
        const int out = ::open(mOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(mErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
}

Child::~Child()
{
    // A fork that failed leaves -1, and kill with -1 would signal every process it may reach. The
    // temporary directory is a member, so it goes only after this body has reaped the child.
    if (!mDone && mPid > 0) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
}

std::string Child::firstLine()
{
    std::string line;
    eventually([&] {
        const std::string s = readFile(mOutPath);
        const auto nl = s.find('\n');
        // Without a newline the line may be half written, so polling goes on; on timeout the
        // result is empty.
        if (nl == std::string::npos)
            return false;
        line = s.substr(0, nl);
        return true;
    });
    return line;
}

void Child::signal(int sig)
{
    // After wait has reaped the child, the system may give its pid to another process.
    if (!mDone)
        ::kill(mPid, sig);
}

int Child::wait(std::chrono::milliseconds timeout)
{
    // A child can be reaped only once, so later calls return the stored status.
    if (mDone)
        return mStatus;
    const bool ended = eventually(
        [&] {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) != mPid)
                return false;
            // Death by signal maps to 128 plus its number, as shells do: SIGTERM, 15, gives 143.
            mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        timeout);
    if (!ended) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
        // The timeout result replaces the 137 that the SIGKILL would otherwise give.
        mStatus = -1;
    }
    mDone = true;
    return mStatus;
}

std::string Child::out() const
{
    return readFile(mOutPath);
}

std::string Child::err() const
{
    return readFile(mErrPath);
}

} // namespace simtest
