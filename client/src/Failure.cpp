// The texts of the layer's failures, each written from the values it names.
#include "internal.h"

#include "os/ErrorText.h"

#include <cstdio>

namespace PlayerCc {
namespace detail {

namespace {

// One signed 64-bit parameter takes ports, byte counts, errno values and the constants alike,
// whatever integer type they have.
std::string number(long long aValue)
{
    return std::to_string(aValue);
}

// "111:Connection refused"
std::string errnoText(long long aErr)
{
    // The value came in as an int through connectFailed(), receiveFailed() or sendFailed(), so the
    // cast back loses nothing.
    return number(aErr) + ":" + os::errorText(int(aErr));
}

// "FF D8"
std::string marker(const uint8_t (&aBytes)[2])
{
    // Two hex pairs, the space and the terminator need 6 of these 8 bytes, as a uint8_t never
    // prints more than two hex digits.
    char text[8];
    std::snprintf(text, sizeof text, "%02X %02X", aBytes[0], aBytes[1]);
    return text;
}

} // namespace

// Builds the text for aKind from the facts its builder below has set. The two are tied by
// position: numbers are read in the order the builder passes them to counting(), so a change to
// one side needs the same change in the other.
std::string describe(Error aKind, const Facts& f)
{
    // A number the builder did not supply reads as 0 instead of running past the end of the list.
    auto n = [&f](size_t i) { return i < f.numbers.size() ? f.numbers[i] : 0; };
    switch (aKind) {
    case Error::InvalidPort:
        // The name is the bare host here, so the brackets are added in the text; where() already
        // brings its own, as in "[robot:6665]".
        return "invalid port " + number(n(0)) + " for [" + f.name + "]: must be " +
               number(kMinPort) + " to " + number(kMaxPort);
    case Error::UnsupportedTransport:
        return "unsupported transport " + number(n(0)) + " for " + f.where + ": only TCP (" +
               number(PLAYERC_TRANSPORT_TCP) + ") is supported";
    case Error::Unresolved:
        return "could not resolve host " + f.where + ": " + f.detail;
    case Error::ConnectFailed:
        return "connect call on " + f.where + " failed with error [" + errnoText(n(0)) + "]";
    case Error::ConnectTimedOut:
        // count() gives ticks of the constant's own unit, so the " s" holds only while
        // kConnectTimeout is kept in seconds.
        return "connect call on " + f.where + " timed out after " +
               number(kConnectTimeout.count()) + " s";
    case Error::ReceiveFailed:
        return "receive from " + f.where + " failed with error [" + errnoText(n(0)) + "]";
    case Error::SendFailed:
        // ETIMEDOUT appears here when the socket stays unwritable until the send deadline; the
        // same code reported by the kernel goes to Silent through failSocket().
        return "send to " + f.where + " failed with error [" + errnoText(n(0)) + "]";
    case Error::ShortBanner:
        // Also the text when the deadline passes or the connection is reset during the banner: 10
        // bytes received read as "(10 of 32 bytes)".
        return "incomplete initialization string from " + f.where + " (" + number(n(0)) + " of " +
               number(protocol::kBannerSize) + " bytes)";
    case Error::NotPlayer:
        return f.where + " is not a Player server (bad initialization string)";
    case Error::Closed:
        return "connection to " + f.where + " closed by the server";
    case Error::Silent:
        // Whole seconds, rounded down: 2500 ms would read as 2 s.
        return "connection to " + f.where + " lost: no answer from the server for " +
               number(kUserTimeoutMs / 1000) + " s";
    case Error::Malformed:
        return "malformed message from " + f.where + ": " + f.detail;
    case Error::ReplyTimedOut:
        return "timed out waiting for server reply to request " + f.name;
    case Error::ReplyMismatch:
        // Thrown to the call that met the wrong reply, while GivenUpAfterMismatch is stored as the
        // cause that later calls on the dead link report.
        return "reply to request " + f.name + " does not match it";
    case Error::Nack:
        return "got NACK from request " + f.name;
    case Error::GivenUpAfterTimeout:
        return "connection to " + f.where + " given up: request " + f.name + " timed out earlier";
    case Error::GivenUpAfterMismatch:
        return "connection to " + f.where + " given up: the reply to request " + f.name +
               " did not match it";
    case Error::GivenUpAfterRound:
        return "connection to " + f.where + " given up: a data round timed out earlier";
    case Error::DataTimedOut:
        return "timed out waiting for data from " + f.where;
    case Error::NackInRound:
        return "unexpected resp_nack from " + f.where + " during a data round";
    case Error::ServerOverflow:
        return "Overflow on server";
    case Error::NoDataInRound:
        return "No data received with SYNC";
    case Error::LinkDead:
        // The cause saved by markDead() is already a full sentence, so it is repeated unchanged on
        // every later call.
        return f.detail;
    case Error::AccessRefused:
        return "access not granted (access " + number(n(0)) + ")";
    case Error::NoClient:
        return "could not subscribe to " + f.name + ": no client";
    case Error::ClientGone:
        return "the client of " + f.name + " no longer exists";
    case Error::NotSubscribed:
        // The detail is the whole text of the inner failure, so a refused open ends in ": access
        // not granted (access 3)".
        return "could not subscribe to " + f.name + " on " + f.where + ": " + f.detail;
    case Error::NoFrame:
        return "no camera frame received yet";
    case Error::JpegWithoutStart:
        // Frames under 4 bytes end here too, whatever they hold; the byte count tells an empty
        // frame from a damaged one.
        return "bad JPEG frame (" + number(n(0)) + " bytes): no start-of-image marker " +
               marker(kJpegStartOfImage);
    case Error::JpegWithoutEnd:
        return "bad JPEG frame (" + number(n(0)) + " bytes): no end-of-image marker " +
               marker(kJpegEndOfImage);
    case Error::UnsupportedFormat:
        return "unsupported image format " + number(n(0));
    case Error::UnsupportedCompression:
        return "unsupported image compression " + number(n(0));
    case Error::FrameSizeMismatch:
        // Order: width, height, format, bytes present, bytes expected. A 4x2 RGB888 frame with 20
        // bytes reads "carries 20 image bytes, expected 24", from 4 * 2 * 3.
        return "frame of " + number(n(0)) + "x" + number(n(1)) + " in format " + number(n(2)) +
               " carries " + number(n(3)) + " image bytes, expected " + number(n(4));
    case Error::WriteFailed:
        return "could not write " + f.name + ": " + os::errorText(int(n(0)));
    }
    // The switch has no default, so a kind without a case ends here, and compilers that check enum
    // switches can point it out.
    return "unknown failure";
}

// The builders: each kind with the facts its text takes.

Failure Failure::invalidPort(const std::string& aHost, long long aPort)
{
    return Failure(Error::InvalidPort, Facts().named(aHost).counting({aPort}));
}

Failure Failure::unsupportedTransport(const std::string& aWhere, long long aTransport)
{
    return Failure(Error::UnsupportedTransport, Facts().at(aWhere).counting({aTransport}));
}

Failure Failure::unresolved(const std::string& aWhere, const std::string& aAnswer)
{
    return Failure(Error::Unresolved, Facts().at(aWhere).saying(aAnswer));
}

Failure Failure::connectFailed(const std::string& aWhere, int aErr)
{
    return Failure(Error::ConnectFailed, Facts().at(aWhere).counting({aErr}));
}

Failure Failure::connectTimedOut(const std::string& aWhere)
{
    return Failure(Error::ConnectTimedOut, Facts().at(aWhere));
}

Failure Failure::receiveFailed(const std::string& aWhere, int aErr)
{
    return Failure(Error::ReceiveFailed, Facts().at(aWhere).counting({aErr}));
}

Failure Failure::sendFailed(const std::string& aWhere, int aErr)
{
    return Failure(Error::SendFailed, Facts().at(aWhere).counting({aErr}));
}

Failure Failure::shortBanner(const std::string& aWhere, long long aBytes)
{
    return Failure(Error::ShortBanner, Facts().at(aWhere).counting({aBytes}));
}

Failure Failure::notPlayer(const std::string& aWhere)
{
    return Failure(Error::NotPlayer, Facts().at(aWhere));
}

Failure Failure::closed(const std::string& aWhere)
{
    return Failure(Error::Closed, Facts().at(aWhere));
}

Failure Failure::silent(const std::string& aWhere)
{
    return Failure(Error::Silent, Facts().at(aWhere));
}

Failure Failure::malformed(const std::string& aWhere, const std::string& aFound)
{
    return Failure(Error::Malformed, Facts().at(aWhere).saying(aFound));
}

Failure Failure::replyTimedOut(const std::string& aRequest)
{
    // The link may still be usable after this one: request() records the late reply as owed before
    // building the failure.
    return Failure(Error::ReplyTimedOut, Facts().named(aRequest));
}

Failure Failure::replyMismatch(const std::string& aRequest)
{
    return Failure(Error::ReplyMismatch, Facts().named(aRequest));
}

Failure Failure::nack(const std::string& aRequest)
{
    // requestPullMode() tests for this kind to fall back to PUSH mode, so a refusal must not be
    // reported under another kind.
    return Failure(Error::Nack, Facts().named(aRequest));
}

Failure Failure::givenUpAfterTimeout(const std::string& aWhere, const std::string& aRequest)
{
    return Failure(Error::GivenUpAfterTimeout, Facts().at(aWhere).named(aRequest));
}

Failure Failure::givenUpAfterMismatch(const std::string& aWhere, const std::string& aRequest)
{
    return Failure(Error::GivenUpAfterMismatch, Facts().at(aWhere).named(aRequest));
}

Failure Failure::givenUpAfterRound(const std::string& aWhere)
{
    return Failure(Error::GivenUpAfterRound, Facts().at(aWhere));
}

Failure Failure::dataTimedOut(const std::string& aWhere)
{
    return Failure(Error::DataTimedOut, Facts().at(aWhere));
}

Failure Failure::nackInRound(const std::string& aWhere)
{
    return Failure(Error::NackInRound, Facts().at(aWhere));
}

Failure Failure::serverOverflow()
{
    return Failure(Error::ServerOverflow, Facts());
}

Failure Failure::noDataInRound()
{
    return Failure(Error::NoDataInRound, Facts());
}

Failure Failure::linkDead(const std::string& aCause)
{
    // Built by ensureLink() from the stored cause; the kind is LinkDead even though the text is
    // that of the first failure.
    return Failure(Error::LinkDead, Facts().saying(aCause));
}

Failure Failure::accessRefused(long long aAccess)
{
    return Failure(Error::AccessRefused, Facts().counting({aAccess}));
}

Failure Failure::noClient(const std::string& aDevice)
{
    return Failure(Error::NoClient, Facts().named(aDevice));
}

Failure Failure::clientGone(const std::string& aDevice)
{
    return Failure(Error::ClientGone, Facts().named(aDevice));
}

Failure Failure::notSubscribed(const std::string& aDevice, const std::string& aWhere,
                               const std::string& aCause)
{
    // The kind becomes NotSubscribed whatever went wrong inside; the original kind, such as Nack
    // or ReplyTimedOut, survives only as text in aCause.
    return Failure(Error::NotSubscribed, Facts().named(aDevice).at(aWhere).saying(aCause));
}

Failure Failure::noFrame()
{
    return Failure(Error::NoFrame, Facts());
}

Failure Failure::jpegWithoutStart(long long aBytes)
{
    return Failure(Error::JpegWithoutStart, Facts().counting({aBytes}));
}

Failure Failure::jpegWithoutEnd(long long aBytes)
{
    return Failure(Error::JpegWithoutEnd, Facts().counting({aBytes}));
}

Failure Failure::unsupportedFormat(long long aFormat)
{
    return Failure(Error::UnsupportedFormat, Facts().counting({aFormat}));
}

Failure Failure::unsupportedCompression(long long aCompression)
{
    return Failure(Error::UnsupportedCompression, Facts().counting({aCompression}));
}

Failure Failure::frameSizeMismatch(long long aWidth, long long aHeight, long long aFormat,
                                   long long aImageBytes, long long aExpected)
{
    return Failure(Error::FrameSizeMismatch,
                   Facts().counting({aWidth, aHeight, aFormat, aImageBytes, aExpected}));
}

Failure Failure::writeFailed(const std::string& aFile, int aErr)
{
    // aErr has to be saved before any cleanup, since close() and unlink() may change errno;
    // saveFrame() does so. aFile is the intended picture name, not the temporary one.
    return Failure(Error::WriteFailed, Facts().named(aFile).counting({aErr}));
}

// Identifies a request in failure texts: subtype 3 gives the device name followed by ":request:3".
std::string requestName(uint32_t aInterf, uint32_t aIndex, uint32_t aSubtype)
{
    return deviceName(aInterf, aIndex) + ":request:" + std::to_string(aSubtype);
}

// Interface name and index, so two devices of one interface stay distinct in the texts, ending in
// ":0" and ":1".
std::string deviceName(uint32_t aInterf, uint32_t aIndex)
{
    return std::string(protocol::interfaceName(aInterf)) + ":" + std::to_string(aIndex);
}

} // namespace detail
} // namespace PlayerCc
