// The connection to one Player server: connect, framing of the input, requests and the
// data rounds. Single-threaded; every wait is bounded by a deadline.
#include "internal.h"
#include "os/SocketAddress.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <ostream>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace PlayerCc {

using namespace protocol;
using detail::Clock;
using detail::Deadline;
using detail::Error;
using detail::Failure;
using detail::guarded;

namespace {

// Receive granularity; the input buffer grows by what arrives, never by a claimed size.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kReservedInput = 256 * 1024;
// ReadIfWaiting() takes in at most this much per call, so a fast sender cannot keep it busy.
constexpr size_t kMaxIntakePerCall = 2 * (size_t(kMaxBodySize) + kHeaderSize);

int millisecondsLeft(Deadline d)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(d - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > INT_MAX ? INT_MAX : int(left);
}

// poll() one descriptor until an event or the deadline; returns the revents (0: timeout).
short waitFor(int fd, short events, Deadline d)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, millisecondsLeft(d));
        if (r > 0)
            return p.revents ? p.revents : events;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return POLLERR;
    }
}

// True for a name under the top-level domain "invalid" (or that name itself, with or
// without the final dot). Such names never resolve (RFC 6761, section 6.4), so the
// layer answers them itself and no query for them leaves the machine.
bool underInvalidDomain(const std::string& aHost)
{
    std::string name = aHost;
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    static const std::string tld = "invalid";
    if (name.size() < tld.size())
        return false;
    const size_t at = name.size() - tld.size();
    if (at > 0 && name[at - 1] != '.')
        return false;
    return std::equal(tld.begin(), tld.end(), name.begin() + long(at), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
    });
}

} // namespace

// --- PlayerError ----------------------------------------------------------------------

PlayerError::PlayerError(const std::string aFun, const std::string aStr, const int aCode)
    : mStr(aStr), mFun(aFun), mCode(aCode)
{
}

PlayerError::~PlayerError() = default;

std::ostream& operator<<(std::ostream& os, const PlayerError& e)
{
    return os << e.GetErrorFun() << "(" << e.GetErrorCode() << ") : " << e.GetErrorStr();
}

namespace detail {

// --- Progress -------------------------------------------------------------------------

Progress::Progress(std::chrono::milliseconds aWindow, size_t aBytes, Clock::time_point aStart)
    : mWindow(aWindow), mBytes(aBytes), mFrom(aStart)
{
}

void Progress::arrived(size_t aBytes, Clock::time_point aAt)
{
    mTotal += aBytes;
    // Arrivals that have left the window count no more.
    while (!mArrivals.empty() && mArrivals.front().at + mWindow <= aAt) {
        mFrom = mArrivals.front().at;
        mInWindow -= mArrivals.front().bytes;
        mArrivals.pop_front();
    }
    // One record per fiftieth of the window at most; the earlier time makes it stricter.
    if (!mArrivals.empty() && aAt - mArrivals.back().at < mWindow / 50)
        mArrivals.back().bytes += aBytes;
    else
        mArrivals.push_back({aAt, aBytes});
    mInWindow += aBytes;
}

Deadline Progress::deadline() const
{
    // Each arrival leaves the window one window after it came; the wait fails once
    // fewer than mBytes are left in it.
    Clock::time_point from = mFrom;
    size_t left = mInWindow;
    for (const Arrival& a : mArrivals) {
        if (left < mBytes)
            break;
        from = a.at;
        left -= a.bytes;
    }
    return from + mWindow;
}

// --- ClientImpl: connection -----------------------------------------------------------

ClientImpl::ClientImpl(std::string aHost, uint32_t aPort) : host(std::move(aHost)), port(aPort)
{
    in.resize(kReservedInput);
}

std::string ClientImpl::where() const
{
    return "[" + host + ":" + std::to_string(port) + "]";
}

void ClientImpl::connect(int aTransport)
{
    checkArguments(aTransport);
    // One deadline for resolving the host, connecting and the banner.
    const Deadline connectBy = Clock::now() + kConnectTimeout;
    os::Fd s = connectToFirst(resolve(), connectBy);
    // Set once connected, so that they do not shorten the SYN retries of the connect bound.
    os::watchLink(s.get(), kLinkWatch);
    // The data-mode request goes out right after the connect: a Player server reads it
    // after sending its banner, so the banner and the reply come back together, one round
    // trip in all. Should it not go out whole now, it is sent after the banner as before.
    const std::vector<uint8_t> dataMode = pullModeRequest();
    const size_t early = sendEarly(s.get(), dataMode);
    receiveBanner(s.get(), connectBy);
    sock = std::move(s);
    if (early > 0 && early < dataMode.size())
        sendAll(dataMode.data() + early, dataMode.size() - early, requestDeadline());
    requestSent = early > 0;
    requestPullMode();
}

std::vector<uint8_t> ClientImpl::pullModeRequest() const
{
    std::vector<uint8_t> body;
    encode(body, DataMode{kDataModePull});
    return message(makeHeader(clientAddress(kPlayerInterface, 0, port), kRequest,
                              kPlayerReqDataMode, wallClock()),
                   body);
}

size_t ClientImpl::sendEarly(int aFd, const std::vector<uint8_t>& aBytes) const
{
    for (;;) {
        const ssize_t n = ::send(aFd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return size_t(n);
        // A failure is left to the banner's receive and the request's send to report.
        if (errno != EINTR)
            return 0;
    }
}

void ClientImpl::checkArguments(int aTransport) const
{
    if (port < kMinPort || port > kMaxPort)
        throw Failure::invalidPort(host, port);
    if (aTransport != PLAYERC_TRANSPORT_TCP)
        throw Failure::unsupportedTransport(where(), aTransport);
}

std::vector<Endpoint> ClientImpl::resolve() const
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // An IPv6 address may come in brackets, as tovrin-sim and tovrin-guard take it.
    const std::string name = os::unbracketed(host);
    // The resolver's answer for a name that does not exist, without asking it.
    const int rc = underInvalidDomain(name)
                       ? EAI_NONAME
                       : ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    std::vector<Endpoint> addresses;
    for (const addrinfo* a = rc == 0 ? found : nullptr; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || !a->ai_addr ||
            a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Endpoint e;
        std::memcpy(&e.addr, a->ai_addr, a->ai_addrlen);
        e.size = a->ai_addrlen;
        addresses.push_back(e);
    }
    if (found)
        ::freeaddrinfo(found);
    if (rc != 0 || addresses.empty())
        throw Failure::unresolved(where(), rc != 0 ? ::gai_strerror(rc) : "no address");
    return addresses;
}

os::Fd ClientImpl::connectToFirst(const std::vector<Endpoint>& aAddresses, Deadline aDeadline) const
{
    Failure lastFailure = Failure::unresolved(where(), "no address");
    for (const Endpoint& address : aAddresses) {
        try {
            return connectWithin(address, aDeadline);
        } catch (const Failure& f) {
            lastFailure = f;
        }
        if (Clock::now() >= aDeadline)
            break;
    }
    throw lastFailure;
}

os::Fd ClientImpl::connectWithin(const Endpoint& aAddress, Deadline aDeadline) const
{
    os::Fd s(::socket(aAddress.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s)
        throw Failure::connectFailed(where(), errno);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&aAddress.addr), aAddress.size) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            throw Failure::connectFailed(where(), errno);
        if (waitFor(s.get(), POLLOUT, aDeadline) == 0)
            throw Failure::connectTimedOut(where());
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err != 0)
            throw Failure::connectFailed(where(), err);
    }
    const int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

void ClientImpl::receiveBanner(int aFd, Deadline aDeadline) const
{
    // The banner may come in pieces; take exactly its 32 bytes, nothing after them.
    uint8_t banner[kBannerSize];
    size_t got = 0;
    while (got < kBannerSize) {
        if (waitFor(aFd, POLLIN, aDeadline) == 0)
            break;
        const ssize_t n = ::recv(aFd, banner + got, kBannerSize - got, MSG_DONTWAIT);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        if (n == 0)
            break;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            continue;
        // A server that closes without reading the data-mode request sent after the
        // connect resets the connection instead of closing it: what came before counts.
        if (errno == ECONNRESET)
            break;
        throw Failure::receiveFailed(where(), errno);
    }
    if (got < kBannerSize)
        throw Failure::shortBanner(where(), static_cast<long long>(got));
    if (!isPlayerBanner(banner, got))
        throw Failure::notPlayer(where());
}

void ClientImpl::requestPullMode()
{
    std::vector<uint8_t> body;
    encode(body, DataMode{kDataModePull});
    try {
        request(kPlayerInterface, 0, kPlayerReqDataMode, body);
        pull = true;
    } catch (const Failure& f) {
        // A refused PULL request leaves the server in its default PUSH mode.
        if (f.kind() != Error::Nack)
            throw;
        pull = false;
    }
}

void ClientImpl::markDead(const std::string& aCause)
{
    if (!dead) {
        dead = true;
        deadCause = aCause;
    }
    // The end of the stream goes out first: closing with unread input would reset the
    // connection at once, and the server should see this client close.
    if (sock)
        ::shutdown(sock.get(), SHUT_WR);
    sock.reset();
}

void ClientImpl::failLink(const Failure& aFailure)
{
    markDead(aFailure.what());
    throw aFailure;
}

void ClientImpl::failSocket(Error aKind, int aErr)
{
    if (aErr == EPIPE || aErr == ECONNRESET)
        failLink(Failure::closed(where()));
    // The kernel gave up on the link: keepalive probes or data went unacknowledged.
    if (aErr == ETIMEDOUT)
        failLink(Failure::silent(where()));
    failLink(aKind == Error::SendFailed ? Failure::sendFailed(where(), aErr)
                                        : Failure::receiveFailed(where(), aErr));
}

void ClientImpl::ensureLink() const
{
    if (dead)
        throw Failure::linkDead(deadCause);
}

std::chrono::milliseconds ClientImpl::progressWindow() const
{
    tcp_info info{};
    socklen_t infoSize = sizeof info;
    if (!sock || ::getsockopt(sock.get(), IPPROTO_TCP, TCP_INFO, &info, &infoSize) != 0)
        return requestTimeout;
    const auto roundTrips = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::microseconds(uint64_t(info.tcpi_rtt) * kProgressRoundTrips));
    return std::max(requestTimeout, std::min(requestTimeout + roundTrips,
                                             std::chrono::milliseconds(kMaxProgressWindow)));
}

// --- ClientImpl: sending --------------------------------------------------------------

void ClientImpl::sendAll(const uint8_t* aData, size_t aSize, Deadline aDeadline)
{
    if (held.empty()) {
        write(aData, aSize, aDeadline);
        return;
    }
    // What a batch holds was written before: it goes first, and with it, in one write.
    held.insert(held.end(), aData, aData + aSize);
    sendHeld(aDeadline);
}

void ClientImpl::sendHeld(Deadline aDeadline)
{
    if (held.empty())
        return;
    // Given up whether or not it goes out: after a failure the link is dead.
    struct Clear
    {
        std::vector<uint8_t>& bytes;
        ~Clear() { bytes.clear(); }
    } clear{held};
    write(held.data(), held.size(), aDeadline);
}

void ClientImpl::write(const uint8_t* aData, size_t aSize, Deadline aDeadline)
{
    ensureLink();
    // The kernel counts its user timeout from the first retransmission, which a steady
    // stream of small commands into a dead link can put off for long (each new segment
    // re-arms the loss probe): data still unacknowledged with nothing heard from the
    // server for the user timeout and one probe interval (so never before the kernel's
    // own keepalive verdict) is the same dead link. Asked once a probe interval at most:
    // TCP_INFO costs several times the send itself.
    const Clock::time_point now = Clock::now();
    if (now >= nextAckCheck) {
        nextAckCheck = now + std::chrono::seconds(kKeepAliveIntervalSeconds);
        tcp_info info{};
        socklen_t infoSize = sizeof info;
        if (::getsockopt(sock.get(), IPPROTO_TCP, TCP_INFO, &info, &infoSize) == 0 &&
            info.tcpi_unacked > 0 &&
            info.tcpi_last_ack_recv >= kUserTimeoutMs + 1000u * kKeepAliveIntervalSeconds)
            failSocket(Error::SendFailed, ETIMEDOUT);
    }
    size_t sent = 0;
    while (sent < aSize) {
        const ssize_t n =
            ::send(sock.get(), aData + sent, aSize - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += size_t(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const short ev = waitFor(sock.get(), POLLOUT, aDeadline);
            if (ev == 0)
                failLink(Failure::sendFailed(where(), ETIMEDOUT));
            continue;
        }
        failSocket(Error::SendFailed, errno);
    }
}

void ClientImpl::sendMessage(const Header& aHeader, const std::vector<uint8_t>& aBody,
                             Deadline aDeadline)
{
    std::vector<uint8_t> bytes = message(aHeader, aBody);
    sendAll(bytes.data(), bytes.size(), aDeadline);
}

void ClientImpl::sendCommand(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype,
                             const uint8_t* aBody, size_t aSize)
{
    ensureLink();
    probe();
    uint8_t bytes[kHeaderSize + 64];
    // Stamped with the wall clock at sending, as Player's client does.
    encodeHeader(bytes, makeHeader(clientAddress(aInterf, aIndex, port), kCommand, aSubtype,
                                   wallClock(), uint32_t(aSize)));
    std::memcpy(bytes + kHeaderSize, aBody, aSize);
    if (!batching) {
        sendAll(bytes, kHeaderSize + aSize, requestDeadline());
        return;
    }
    held.insert(held.end(), bytes, bytes + kHeaderSize + aSize);
    if (held.size() >= kMaxHeldBytes)
        sendHeld(requestDeadline());
}

// --- ClientImpl: receiving ------------------------------------------------------------

namespace {

// Gives the input buffer back when a call ends, however it ends.
struct TrimInputOnExit
{
    ClientImpl& client;
    ~TrimInputOnExit() { client.trimInput(); }
};

// Moves the pending input bytes to the front of the buffer.
void compactInput(std::vector<uint8_t>& in, size_t& inBegin, size_t& inEnd)
{
    if (inBegin > 0) {
        std::memmove(in.data(), in.data() + inBegin, inEnd - inBegin);
        inEnd -= inBegin;
        inBegin = 0;
    }
}

// Makes room for one chunk after inEnd: first by moving the pending bytes to the front,
// then by growing the buffer.
void makeRoom(std::vector<uint8_t>& in, size_t& inBegin, size_t& inEnd)
{
    compactInput(in, inBegin, inEnd);
    if (in.size() - inEnd < kChunk)
        in.resize(std::max(in.size() * 2, inEnd + kChunk));
}

} // namespace

size_t ClientImpl::receiveOnce(size_t aRoom)
{
    for (;;) {
        const ssize_t n = ::recv(sock.get(), in.data() + inEnd, aRoom, MSG_DONTWAIT);
        if (n > 0) {
            inEnd += size_t(n);
            return size_t(n);
        }
        if (n == 0 || errno == ECONNRESET) {
            markDead(Failure::closed(where()).what());
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        failSocket(Error::ReceiveFailed, errno);
    }
}

bool ClientImpl::receiveSome(Deadline aDeadline, Progress* aProgress)
{
    ensureLink();
    for (;;) {
        // Checked first: a server that never stops sending must not keep a wait alive.
        if (Clock::now() >= aDeadline)
            return false;
        const short ev = waitFor(sock.get(), POLLIN, aDeadline);
        if (ev == 0)
            return false;
        makeRoom(in, inBegin, inEnd);
        if (const size_t n = receiveOnce(kChunk); n > 0) {
            if (aProgress)
                aProgress->arrived(n);
            return true;
        }
        ensureLink(); // closed by the server; otherwise nothing was there after all
    }
}

size_t ClientImpl::receiveNow()
{
    ensureLink();
    makeRoom(in, inBegin, inEnd);
    return receiveOnce(kChunk);
}

void ClientImpl::probe()
{
    pollfd p{sock.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
        return;
    // Only the room already reserved is used, so a command never allocates.
    compactInput(in, inBegin, inEnd);
    const size_t room = std::min(in.size() - inEnd, kChunk);
    if (room == 0)
        return;
    receiveOnce(room);
    ensureLink();
}

bool ClientImpl::nextBuffered(Header& aHeader, const uint8_t*& aBody)
{
    size_t total = 0;
    try {
        total = completeMessage(in.data() + inBegin, inEnd - inBegin, &aHeader);
    } catch (const DecodeError& e) {
        // The stream cannot be framed any further.
        inBegin = inEnd = 0;
        failLink(Failure::malformed(where(), e.what()));
    }
    if (total == 0)
        return false;
    aBody = in.data() + inBegin + kHeaderSize;
    inBegin += total;
    if (inBegin == inEnd)
        inBegin = inEnd = 0;
    return true;
}

void ClientImpl::trimInput() noexcept
{
    const size_t pending = inEnd - inBegin;
    if (in.size() <= kKeptInput || pending > kReservedInput / 2)
        return;
    try {
        std::vector<uint8_t> smaller(kReservedInput);
        if (pending)
            std::memcpy(smaller.data(), in.data() + inBegin, pending);
        in.swap(smaller);
        inBegin = 0;
        inEnd = pending;
    } catch (const std::bad_alloc&) {
        // Keeping the larger buffer is no failure.
    }
}

bool ClientImpl::haveComplete()
{
    if (!queue.empty())
        return true;
    Header h;
    try {
        return completeMessage(in.data() + inBegin, inEnd - inBegin, &h) != 0;
    } catch (const DecodeError&) {
        return true; // the read that takes it reports it
    }
}

// --- ClientImpl: requests and data ----------------------------------------------------

Message ClientImpl::request(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype,
                            const std::vector<uint8_t>& aBody, Progress* aProgress)
{
    ensureLink();
    const TrimInputOnExit trim{*this};
    if (!std::exchange(requestSent, false))
        sendMessage(
            makeHeader(clientAddress(aInterf, aIndex, port), kRequest, aSubtype, wallClock()),
            aBody, requestDeadline());
    Progress own(progressWindow());
    Progress& progress = aProgress ? *aProgress : own;
    const std::string name = requestName(aInterf, aIndex, aSubtype);
    // Its reply may still come: owed, it is dropped when it does, and never passes for the
    // reply to a later request to the same device.
    auto timedOut = [&] {
        owe(aInterf, aIndex, aSubtype, false);
        return Failure::replyTimedOut(name);
    };
    for (;;) {
        Header r;
        const uint8_t* body = nullptr;
        if (!nextBuffered(r, body)) {
            if (receiveSome(progress.deadline(), &progress))
                continue;
            throw timedOut();
        }
        const bool dropped = dropOwed(r);
        if ((dropped || (r.type != kAck && r.type != kNack)) && progress.flooded())
            throw timedOut();
        if (dropped)
            continue;
        if (r.type == kData || r.type == kSynch) {
            enqueue(r, body);
            continue;
        }
        if (r.type != kAck && r.type != kNack)
            continue;
        if (r.interf != aInterf || r.index != aIndex || r.subtype != aSubtype) {
            // The real reply may still follow, as a late one.
            markDead(Failure::givenUpAfterMismatch(where(), name).what());
            throw Failure::replyMismatch(name);
        }
        if (r.type == kNack)
            throw Failure::nack(name);
        return Message{r, std::vector<uint8_t>(body, body + r.size)};
    }
}

void ClientImpl::owe(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype, bool aReplied)
{
    if (owed.size() >= kMaxOwed) {
        const Failure cause =
            aReplied
                ? Failure::givenUpAfterRound(where())
                : Failure::givenUpAfterTimeout(where(), requestName(aInterf, aIndex, aSubtype));
        markDead(cause.what());
        return;
    }
    Owed o;
    o.interf = aInterf;
    o.index = aIndex;
    o.subtype = aSubtype;
    o.round = aInterf == kPlayerInterface && aSubtype == kPlayerReqData;
    o.replied = aReplied;
    o.roundTimedOut = aReplied;
    owed.push_back(o);
}

bool ClientImpl::dropOwed(const Header& aHeader)
{
    if (owed.empty())
        return false;
    Owed& o = owed.front();
    const bool reply = aHeader.type == kAck || aHeader.type == kNack;
    // DATA outside a round (PUSH mode) and types this layer does not know are nobody's.
    if (!reply && !(o.round && (aHeader.type == kData || aHeader.type == kSynch)))
        return false;
    // The server answers in order: a reply that is not the one owed first (or that comes
    // inside an owed round) cannot be placed, and nothing tells which call it answers.
    if (reply && (o.replied || aHeader.interf != o.interf || aHeader.index != o.index ||
                  aHeader.subtype != o.subtype)) {
        const std::string name = requestName(o.interf, o.index, o.subtype);
        markDead(Failure::givenUpAfterMismatch(where(), name).what());
        throw Failure::replyMismatch(name);
    }
    ++o.messages;
    o.bytes += kHeaderSize + size_t(aHeader.size);
    if (o.messages > kMaxMessagesPerWait || o.bytes > kMaxBytesPerWait)
        failLink(o.roundTimedOut ? Failure::givenUpAfterRound(where())
                                 : Failure::givenUpAfterTimeout(
                                       where(), requestName(o.interf, o.index, o.subtype)));
    if (reply) {
        if (aHeader.type == kAck && o.round)
            o.replied = true;
        else
            owed.pop_front();
    } else if (aHeader.type == kSynch && o.replied) {
        owed.pop_front();
    }
    // DATA of the round goes, and so does a SYNCH before its ACK (a stray, as in read()).
    return true;
}

void ClientImpl::enqueue(const Header& aHeader, const uint8_t* aBody)
{
    // The oldest messages give way, as in the real library's ring.
    while (!queue.empty() &&
           (queue.size() >= kQueueCapacity || queuedBytes + aHeader.size > kQueueBytes)) {
        queuedBytes -= queue.front().body.size();
        queue.pop_front();
    }
    queue.push_back(Message{aHeader, std::vector<uint8_t>(aBody, aBody + aHeader.size)});
    queuedBytes += aHeader.size;
}

void ClientImpl::dispatch(const Header& aHeader, const uint8_t* aBody)
{
    // Proxies are found by interface and index only; host, robot and seq mean nothing here.
    for (ProxyImpl* p : proxies) {
        if (p->interf != aHeader.interf || p->index != aHeader.index)
            continue;
        try {
            ProxyImpl::handle(*p->owner, aHeader.subtype, aBody, aHeader.size);
        } catch (const DecodeError& e) {
            throw Failure::malformed(where(), e.what());
        }
        p->previousDataTime = p->dataTime;
        p->dataTime = aHeader.timestamp;
        p->fresh = true;
        p->valid = true;
    }
}

bool ClientImpl::takeQueued(Message& aOut)
{
    if (queue.empty())
        return false;
    aOut = std::move(queue.front());
    queue.pop_front();
    queuedBytes -= aOut.body.size();
    return true;
}

size_t ClientImpl::deliverQueue()
{
    size_t delivered = 0;
    Message m;
    while (takeQueued(m)) {
        if (m.header.type == kData) {
            dispatch(m.header, m.body.data());
            ++delivered;
        }
    }
    return delivered;
}

void ClientImpl::dispatchBuffered()
{
    Header h;
    const uint8_t* body = nullptr;
    while (nextBuffered(h, body))
        if (!dropOwed(h) && h.type == kData)
            dispatch(h, body);
}

void ClientImpl::read()
{
    ensureLink();
    const TrimInputOnExit trim{*this};
    const size_t early = deliverQueue();
    // One measure of progress for the data request, its ACK and the round.
    Progress progress(progressWindow());
    Header h;
    const uint8_t* body = nullptr;

    if (!pull) {
        // PUSH mode: no rounds; one DATA message is enough.
        if (early > 0)
            return;
        for (;;) {
            const bool have = nextBuffered(h, body);
            if (!have && receiveSome(progress.deadline(), &progress))
                continue;
            const bool dropped = have && dropOwed(h);
            if (!have || progress.flooded())
                throw Failure::dataTimedOut(where());
            if (dropped)
                continue;
            if (h.type == kData) {
                dispatch(h, body);
                return;
            }
        }
    }

    request(kPlayerInterface, 0, kPlayerReqData, {}, &progress);
    // The round is open: it is read to its SYNCH even past a message that fails, so that
    // the next call starts on a clean stream; the first failure is reported at the end.
    std::optional<Failure> failed;
    bool gotData = false;
    auto take = [&](const Header& aHeader, const uint8_t* aBody) {
        gotData = true;
        try {
            dispatch(aHeader, aBody);
        } catch (const Failure& f) {
            if (!failed)
                failed = f;
        }
    };
    // What arrived before the ACK: DATA belongs to this round, a SYNCH to an earlier one.
    Message queued;
    while (takeQueued(queued))
        if (queued.header.type == kData)
            take(queued.header, queued.body.data());
    for (;;) {
        const bool have = nextBuffered(h, body);
        if (!have && receiveSome(progress.deadline(), &progress))
            continue;
        if (!have || progress.flooded()) {
            // The rest of the round may still come: owed, it is dropped when it does, and
            // never passes for the next one. (A flood cut off at its SYNCH owes nothing.)
            if (!have || h.type != kSynch)
                owe(kPlayerInterface, 0, kPlayerReqData, true);
            throw failed ? *failed : Failure::dataTimedOut(where());
        }
        switch (h.type) {
        case kData:
            take(h, body);
            break;
        case kSynch:
            if (failed)
                throw *failed;
            if (h.subtype == kPlayerSynchOverflow)
                throw Failure::serverOverflow();
            if (!gotData)
                throw Failure::noDataInRound();
            return;
        case kNack:
            if (!failed)
                failed = Failure::nackInRound(where());
            break;
        default:
            break; // a stray ACK, or a type this layer does not know
        }
    }
}

void ClientImpl::readIfWaiting()
{
    ensureLink();
    const TrimInputOnExit trim{*this};
    deliverQueue();
    dispatchBuffered();
    size_t taken = 0;
    while (!dead && taken < kMaxIntakePerCall) {
        const size_t n = receiveNow();
        if (n == 0)
            break;
        taken += n;
        dispatchBuffered();
    }
    // Whatever complete arrived before a close is still delivered.
    dispatchBuffered();
    ensureLink();
}

bool ClientImpl::peek(uint32_t aTimeoutMs)
{
    ensureLink();
    const Deadline deadline = Clock::now() + std::chrono::milliseconds(aTimeoutMs);
    for (;;) {
        if (haveComplete())
            return true;
        if (!receiveSome(deadline))
            return false;
    }
}

void ClientImpl::intake(const uint8_t* aData, size_t aSize)
{
    dead = false;
    deadCause.clear();
    queue.clear();
    queuedBytes = 0;
    owed.clear();
    inBegin = inEnd = 0;
    if (in.size() < aSize)
        in.resize(aSize);
    if (aSize)
        std::memcpy(in.data(), aData, aSize);
    inEnd = aSize;
    const TrimInputOnExit trim{*this};
    dispatchBuffered();
}

void ClientImpl::removeProxy(ProxyImpl* aProxy)
{
    proxies.erase(std::remove(proxies.begin(), proxies.end(), aProxy), proxies.end());
}

} // namespace detail

// --- PlayerClient ---------------------------------------------------------------------

PlayerClient::PlayerClient(const std::string aHostname, uint32_t aPort, int aTransport)
    : mImpl(std::make_unique<detail::ClientImpl>(aHostname, aPort))
{
    guarded("PlayerClient::Connect()", [this, aTransport] { mImpl->connect(aTransport); });
}

PlayerClient::~PlayerClient()
{
    // A held command (a stop among them) still goes out; a failure has nowhere to go.
    try {
        mImpl->sendHeld(mImpl->requestDeadline());
    } catch (const detail::Failure&) {
    }
    // Proxies may outlive the client; they see a detached link from now on.
    for (detail::ProxyImpl* p : mImpl->proxies) {
        p->pc = nullptr;
        p->client = nullptr;
    }
    mImpl->proxies.clear();
}

void PlayerClient::Read()
{
    guarded("PlayerClient::Read()", [this] { mImpl->read(); });
}

void PlayerClient::ReadIfWaiting()
{
    guarded("PlayerClient::ReadIfWaiting()", [this] { mImpl->readIfWaiting(); });
}

bool PlayerClient::Peek(uint32_t aTimeout)
{
    return guarded("PlayerClient::Peek()", [this, aTimeout] { return mImpl->peek(aTimeout); });
}

void PlayerClient::BeginBatch()
{
    if (mImpl->batching)
        return;
    mImpl->batching = true;
    // Room for a stop and a drive, so that holding them does not allocate.
    mImpl->held.reserve(2 * (kHeaderSize + kVelocityBodySize));
}

void PlayerClient::EndBatch()
{
    mImpl->batching = false;
    guarded("PlayerClient::EndBatch()", [this] { mImpl->sendHeld(mImpl->requestDeadline()); });
}

bool PlayerClient::InBatch() const
{
    return mImpl->batching;
}

std::string PlayerClient::GetHostname() const
{
    return mImpl->host;
}

uint32_t PlayerClient::GetPort() const
{
    return mImpl->port;
}

std::ostream& operator<<(std::ostream& os, const PlayerClient& c)
{
    return os << c.GetHostname() << ": " << c.GetPort();
}

} // namespace PlayerCc
