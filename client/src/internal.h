// Private parts of the client layer: the socket, the connection state and the proxies'
// bookkeeping. Not installed; the tests, fuzz targets and benchmarks include it.
#ifndef TOVRIN_CLIENT_INTERNAL_H
#define TOVRIN_CLIENT_INTERNAL_H

#include "libplayerc++/playerc++.h"
#include "os/Fd.h"
#include "os/LinkWatch.h"
#include "protocol/messages.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace PlayerCc {
namespace detail {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A reply or a data round fails when it makes no progress: fewer than kProgressBytes
// arrived in the last kRequestTimeout. A reply or round with less than that still to come
// ends within that time on its own, so a small one late by more fails as before.
constexpr std::chrono::seconds kRequestTimeout{5};
constexpr size_t kProgressBytes = 4096;
// One bound for resolving the host, connecting and receiving the banner: a banner wait
// of its own would be shorter than one TCP retransmission.
constexpr std::chrono::seconds kConnectTimeout{5};
// Link health, the kernel's work (no timer, no thread), with the figures every end of the
// link shares (os/LinkWatch.h): an idle link is probed after 1 s, then every 1 s; data or
// probes the server has not acknowledged for 20 s end the connection with ETIMEDOUT,
// which the next call reports. An outage shorter than that is bridged: what was written
// meanwhile goes out, in order, once the link is back.
constexpr int kKeepAliveIntervalSeconds = os::kKeepaliveIntervalSeconds;
constexpr unsigned kUserTimeoutMs = os::kUserTimeoutMs;
constexpr os::LinkWatch kLinkWatch = os::linkWatch(kUserTimeoutMs);
// The progress window grows by this many smoothed round trips of the link, capped: after
// a loss, and again when the retransmission is lost too, TCP waits a retransmission
// timeout (about a round trip, then twice that) with nothing arriving, which on a slow
// link alone outlasts the 5 s; on a local link the window stays 5 s.
constexpr int kProgressRoundTrips = 4;
constexpr std::chrono::seconds kMaxProgressWindow{15};
// The bytes a batch of commands holds at most (PlayerClient::BeginBatch): several
// hundred commands, far beyond the stop and drive a batch is for; beyond, what it holds
// goes out at once in one write and it goes on.
constexpr size_t kMaxHeldBytes = 16 * 1024;
// DATA and SYNCH kept while a request waits for its reply; the oldest go first.
constexpr size_t kQueueCapacity = 512;
// After a call, an input buffer grown beyond this (by a large message) is given back.
constexpr size_t kKeptInput = 4u * 1024u * 1024u;
// The markers a JPEG frame starts and ends with (start and end of image).
constexpr uint8_t kJpegStartOfImage[2] = {0xff, 0xd8};
constexpr uint8_t kJpegEndOfImage[2] = {0xff, 0xd9};
// A camera frame buffer beyond this is given back when a frame of less than a quarter
// of it arrives.
constexpr size_t kKeptFrame = 4u * 1024u * 1024u;
// Bytes the local queue may hold, so a server flooding large messages while a request
// waits cannot grow it without bound (one message of the largest size always fits).
constexpr size_t kQueueBytes = 64u * 1024u * 1024u;
// A flood is no progress: one reply or round takes in at most this many messages, and
// the bytes below, before it fails (far beyond any round of one client's devices, and
// beyond what the queue keeps).
constexpr size_t kMaxMessagesPerWait = 8 * kQueueCapacity;
constexpr size_t kMaxBytesPerWait = kQueueBytes + size_t(protocol::kMaxBodySize);
// Calls that gave up waiting while the stream still owes their replies or rounds: beyond
// this many the stream is no longer followed and the link is given up.
constexpr size_t kMaxOwed = 32;

// Whether a wait still makes progress: it fails once fewer than aBytes arrived within the
// last aWindow (counted from its start). Arrivals close together are kept as one, at the
// earlier time, so the record stays small whatever the peer does.
class Progress
{
public:
    explicit Progress(std::chrono::milliseconds aWindow, size_t aBytes = kProgressBytes,
                      Clock::time_point aStart = Clock::now());
    void arrived(size_t aBytes, Clock::time_point aAt = Clock::now());
    // When the wait fails unless more arrives.
    Deadline deadline() const;
    // Counts one more complete message; true once the wait has taken in more messages or
    // bytes than kMaxMessagesPerWait and kMaxBytesPerWait allow (a flood).
    bool flooded() { return ++mMessages > kMaxMessagesPerWait || mTotal > kMaxBytesPerWait; }

private:
    struct Arrival
    {
        Clock::time_point at;
        size_t bytes;
    };
    std::chrono::milliseconds mWindow;
    size_t mBytes;
    Clock::time_point mFrom; // the start, or the latest arrival that left the window
    std::deque<Arrival> mArrivals;
    size_t mInWindow = 0;
    size_t mTotal = 0;
    size_t mMessages = 0;
};

// The ports a Player server may listen on.
constexpr uint32_t kMinPort = 1;
constexpr uint32_t kMaxPort = 65535;

// The kinds of failure inside the layer. describe() writes each one's text from the
// facts it takes, named here in the order the text gives them; Failure has a builder for
// each, named after it, that takes just those facts.
enum class Error
{
    InvalidPort,          // numbers: the port; name: the host
    UnsupportedTransport, // numbers: the transport; where
    Unresolved,           // where; detail: the resolver's answer
    ConnectFailed,        // where; numbers: errno
    ConnectTimedOut,      // where
    ReceiveFailed,        // where; numbers: errno
    SendFailed,           // where; numbers: errno
    ShortBanner,          // where; numbers: the bytes that came
    NotPlayer,            // where
    Closed,               // where
    Silent,               // where
    Malformed,            // where; detail: what the decoder found
    ReplyTimedOut,        // name: the request
    ReplyMismatch,        // name: the request
    Nack,                 // name: the request
    GivenUpAfterTimeout,  // where; name: the request
    GivenUpAfterMismatch, // where; name: the request
    GivenUpAfterRound,    // where
    DataTimedOut,         // where
    NackInRound,          // where
    ServerOverflow,
    NoDataInRound,
    LinkDead,      // detail: the cause the link was given up for
    AccessRefused, // numbers: the access granted
    NoClient,      // name: the device
    ClientGone,    // name: the device
    NotSubscribed, // name: the device; where; detail: the cause
    NoFrame,
    JpegWithoutStart,       // numbers: the frame's bytes
    JpegWithoutEnd,         // numbers: the frame's bytes
    UnsupportedFormat,      // numbers: the format
    UnsupportedCompression, // numbers: the compression
    FrameSizeMismatch,      // numbers: width, height, format, image bytes, bytes expected
    WriteFailed,            // name: the file; numbers: errno
};

// What a failure's text is made of besides its kind; each kind takes what its line in
// Error names. Filled by name (Facts().at(where).named(request)), never by position.
struct Facts
{
    Facts() {} // not an aggregate: no positional braces
    Facts& at(std::string aWhere)
    {
        where = std::move(aWhere);
        return *this;
    }
    Facts& named(std::string aName)
    {
        name = std::move(aName);
        return *this;
    }
    Facts& saying(std::string aDetail)
    {
        detail = std::move(aDetail);
        return *this;
    }
    Facts& counting(std::vector<long long> aNumbers)
    {
        numbers = std::move(aNumbers);
        return *this;
    }
    std::string where; // "[host:port]"
    std::string name;  // a request, a device, a host or a file
    std::string detail;
    std::vector<long long> numbers;
};

// The text a user reads for a failure of kind aKind.
std::string describe(Error aKind, const Facts& aFacts);

// A failure inside the layer; the public call that caught it names itself in the
// PlayerError it becomes (guarded()). Made by the builder of its kind.
class Failure : public std::runtime_error
{
public:
    static Failure invalidPort(const std::string& aHost, long long aPort);
    static Failure unsupportedTransport(const std::string& aWhere, long long aTransport);
    static Failure unresolved(const std::string& aWhere, const std::string& aAnswer);
    static Failure connectFailed(const std::string& aWhere, int aErr);
    static Failure connectTimedOut(const std::string& aWhere);
    static Failure receiveFailed(const std::string& aWhere, int aErr);
    static Failure sendFailed(const std::string& aWhere, int aErr);
    static Failure shortBanner(const std::string& aWhere, long long aBytes);
    static Failure notPlayer(const std::string& aWhere);
    static Failure closed(const std::string& aWhere);
    static Failure silent(const std::string& aWhere);
    static Failure malformed(const std::string& aWhere, const std::string& aFound);
    static Failure replyTimedOut(const std::string& aRequest);
    static Failure replyMismatch(const std::string& aRequest);
    static Failure nack(const std::string& aRequest);
    static Failure givenUpAfterTimeout(const std::string& aWhere, const std::string& aRequest);
    static Failure givenUpAfterMismatch(const std::string& aWhere, const std::string& aRequest);
    static Failure givenUpAfterRound(const std::string& aWhere);
    static Failure dataTimedOut(const std::string& aWhere);
    static Failure nackInRound(const std::string& aWhere);
    static Failure serverOverflow();
    static Failure noDataInRound();
    static Failure linkDead(const std::string& aCause);
    static Failure accessRefused(long long aAccess);
    static Failure noClient(const std::string& aDevice);
    static Failure clientGone(const std::string& aDevice);
    static Failure notSubscribed(const std::string& aDevice, const std::string& aWhere,
                                 const std::string& aCause);
    static Failure noFrame();
    static Failure jpegWithoutStart(long long aBytes);
    static Failure jpegWithoutEnd(long long aBytes);
    static Failure unsupportedFormat(long long aFormat);
    static Failure unsupportedCompression(long long aCompression);
    static Failure frameSizeMismatch(long long aWidth, long long aHeight, long long aFormat,
                                     long long aImageBytes, long long aExpected);
    static Failure writeFailed(const std::string& aFile, int aErr);

    Error kind() const { return mKind; }

private:
    Failure(Error aKind, const Facts& aFacts)
        : std::runtime_error(describe(aKind, aFacts)), mKind(aKind)
    {
    }
    Error mKind;
};

// The layer's error boundary: runs aCall for the public call aFun, whose PlayerError a
// Failure inside becomes.
template <typename Call> auto guarded(const char* aFun, Call&& aCall) -> decltype(aCall())
{
    try {
        return aCall();
    } catch (const Failure& f) {
        throw PlayerError(aFun, f.what());
    }
}

// "player:0:request:3"
std::string requestName(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype);
// "position2d:0"
std::string deviceName(uint32_t aInterf, uint32_t aIndex);

struct Message
{
    protocol::Header header;
    std::vector<uint8_t> body;
};

// What the stream still owes a call that gave up waiting: the reply to its request and,
// for a data request, the round that its ACK opens (DATA up to a SYNCH). Each is dropped
// when it comes, so that it never passes for the answer to a later call.
struct Owed
{
    uint32_t interf = 0;
    uint32_t index = 0;
    uint32_t subtype = 0;
    bool round = false;         // a data request: an ACK opens a round
    bool replied = false;       // its reply came; only the round is still open
    bool roundTimedOut = false; // the call gave up in the round, not before its reply
    // What was dropped for it so far; bounded as one wait is (kMaxMessagesPerWait,
    // kMaxBytesPerWait).
    size_t messages = 0;
    size_t bytes = 0;
};

// One registered proxy, as the client sees it.
struct ProxyImpl
{
    PlayerClient* pc = nullptr;   // null once the client is gone
    ClientImpl* client = nullptr; // same
    ClientProxy* owner = nullptr;
    uint32_t interf = 0;
    uint32_t index = 0;
    std::string driverName;
    double dataTime = 0;
    double previousDataTime = 0;
    bool fresh = false;
    bool valid = false;

    static ProxyImpl& of(const ClientProxy& p) { return *p.mProxy; }
    // The live connection; a Failure when the client was destroyed.
    ClientImpl& link() const;
    static void handle(ClientProxy& p, uint32_t subtype, const uint8_t* body, size_t size)
    {
        p.HandleData(subtype, body, size);
    }
};

// The latest camera frame; its image buffer is reused from frame to frame.
struct CameraFrame
{
    bool have = false;
    uint32_t width = 0, height = 0, bpp = 0, format = 0, fdiv = 0, compression = 0;
    std::vector<uint8_t> image;
};

// Copies a decoded frame into aFrame.
void storeFrame(CameraFrame& aFrame, const protocol::CameraFrameView& aView);
// Throws Failure unless a JPEG frame's bytes start with the start-of-image marker
// (FF D8) and end with the end-of-image marker (FF D9).
void checkJpeg(const CameraFrame& aFrame);
// The PPM (P6) file bytes of a raw frame; throws Failure for a format it cannot write
// or pixel bytes that do not match the frame's size.
void encodePpm(const CameraFrame& aFrame, std::vector<uint8_t>& aOut);
// aNumber in decimal ASCII, zero padded to at least aWidth digits.
std::string paddedNumber(uint32_t aNumber, uint32_t aWidth);

// One address to connect to, the port included, as the resolver gives it (IPv4 or IPv6).
struct Endpoint
{
    sockaddr_storage addr{};
    socklen_t size = 0;
};

struct ClientImpl
{
    ClientImpl(std::string aHost, uint32_t aPort);

    // Resolve, connect within the deadline, banner, data mode.
    void connect(int aTransport);
    // The steps of connect().
    void checkArguments(int aTransport) const;
    // Every address of the host for the port, IPv6 and IPv4, in the resolver's order.
    std::vector<Endpoint> resolve() const;
    // Tries each address in order until one connects within the deadline; when none
    // does, throws the last one's failure.
    os::Fd connectToFirst(const std::vector<Endpoint>& aAddresses, Deadline aDeadline) const;
    os::Fd connectWithin(const Endpoint& aAddress, Deadline aDeadline) const;
    void receiveBanner(int aFd, Deadline aDeadline) const;
    void requestPullMode();
    // The DATAMODE PULL request, whole, stamped now.
    std::vector<uint8_t> pullModeRequest() const;
    // One send without waiting on the socket being connected; the bytes that went (0 on
    // a failure, which is not reported).
    size_t sendEarly(int aFd, const std::vector<uint8_t>& aBytes) const;

    // When a send begun now must end.
    Deadline requestDeadline() const { return Clock::now() + requestTimeout; }
    // The window of a reply's or a round's progress: requestTimeout, widened on a link
    // with a long round trip (kProgressRoundTrips).
    std::chrono::milliseconds progressWindow() const;

    // "[host:port]" as the caller gave them.
    std::string where() const;

    // Marks the link dead and closes the socket at once (no throw), so that the server
    // learns it is given up; or does that and throws.
    void markDead(const std::string& aCause);
    [[noreturn]] void failLink(const Failure& aFailure);
    // Fails the link for the error aErr of a send (SendFailed) or receive (ReceiveFailed).
    [[noreturn]] void failSocket(Error aKind, int aErr);
    void ensureLink() const;

    // Sends aData whole within aDeadline; what a batch holds goes first, in the same write.
    void sendAll(const uint8_t* aData, size_t aSize, Deadline aDeadline);
    // Sends what a batch holds in one write (nothing when it holds nothing).
    void sendHeld(Deadline aDeadline);
    // One send() loop of aData, whole within aDeadline.
    void write(const uint8_t* aData, size_t aSize, Deadline aDeadline);
    void sendMessage(const protocol::Header& aHeader, const std::vector<uint8_t>& aBody,
                     Deadline aDeadline);
    // One command with a body of at most 64 bytes, built on the stack; in a batch it is
    // held (kMaxHeldBytes) instead of written.
    void sendCommand(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype, const uint8_t* aBody,
                     size_t aSize);
    // Non-blocking check before a command: takes in what is readable (as far as the
    // reserved buffer allows) and fails when the peer has closed.
    void probe();

    // The one receive of the three paths below: at most aRoom bytes into the input
    // buffer after inEnd, without waiting. Returns the bytes taken; 0 when nothing was
    // there or the server closed (the link is then marked dead). Errors fail the link.
    size_t receiveOnce(size_t aRoom);
    // Waits until bytes arrive or aDeadline passes (false); EOF and errors fail the link.
    // What arrives is counted in aProgress, when given.
    bool receiveSome(Deadline aDeadline, Progress* aProgress = nullptr);
    // Takes in what is readable now without waiting; returns the bytes taken. EOF marks
    // the link dead without throwing, errors fail it.
    size_t receiveNow();
    // The next complete message in the input buffer; aBody stays valid until the next
    // receive. A header beyond the bounds fails the link.
    bool nextBuffered(protocol::Header& aHeader, const uint8_t*& aBody);
    bool haveComplete();
    // Gives back an input buffer that a large message grew beyond kKeptInput, once what
    // is pending fits into the usual room. Never throws.
    void trimInput() noexcept;

    // Sends a request and waits for its reply while it makes progress (aProgress, when
    // given, is shared with the data round that follows).
    Message request(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype,
                    const std::vector<uint8_t>& aBody, Progress* aProgress = nullptr);

    // Remembers what a call that timed out is still owed (its reply, or only its round
    // when aReplied), or gives the link up when kMaxOwed are owed already.
    void owe(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype, bool aReplied);
    // True when aHeader's message is owed to a call that gave up, and so dropped; false
    // when nothing is owed that it can be. A reply the stream does not owe while it owes
    // another, or more dropped for one call than a wait may take in, gives the link up.
    bool dropOwed(const protocol::Header& aHeader);

    void enqueue(const protocol::Header& aHeader, const uint8_t* aBody);
    // Hands a DATA message to every proxy of its interface and index; others are dropped.
    void dispatch(const protocol::Header& aHeader, const uint8_t* aBody);
    // Takes the oldest queued message out of the queue; false when it is empty.
    bool takeQueued(Message& aOut);
    // Delivers the queued DATA (SYNCH dropped); returns how many were delivered.
    size_t deliverQueue();
    // Delivers every complete buffered DATA message, discards every other message.
    void dispatchBuffered();

    void read();
    void readIfWaiting();
    bool peek(uint32_t aTimeoutMs);

    // Bytes as if received from the server, through the same split and dispatch path
    // as ReadIfWaiting(); for the fuzz targets. Resets the link state first.
    void intake(const uint8_t* aData, size_t aSize);

    void removeProxy(ProxyImpl* aProxy);

    // The connection behind a client (for tests and fuzz targets).
    static ClientImpl& of(PlayerClient& c) { return *c.mImpl; }

    std::string host;
    uint32_t port;
    // kRequestTimeout, the progress window; the fuzz targets shorten it to reach the
    // timeout paths quickly.
    std::chrono::milliseconds requestTimeout{kRequestTimeout};
    os::Fd sock;
    // When sendAll next asks the kernel whether what it sent went unacknowledged too long.
    Clock::time_point nextAckCheck{};
    bool dead = false;
    std::string deadCause;
    bool pull = false;
    // The next request() has already gone out (the data-mode request, with the connect):
    // it only waits for the reply.
    bool requestSent = false;
    // Input bytes live in in[inBegin, inEnd); the vector's size is the reserved room.
    std::vector<uint8_t> in;
    size_t inBegin = 0;
    size_t inEnd = 0;
    std::deque<Message> queue;
    size_t queuedBytes = 0;
    // Oldest first, as the server answers.
    std::deque<Owed> owed;
    std::vector<ProxyImpl*> proxies;
    // A batch of commands is open (PlayerClient::BeginBatch); the whole commands it holds,
    // in order, not sent yet.
    bool batching = false;
    std::vector<uint8_t> held;
};

} // namespace detail
} // namespace PlayerCc

#endif
