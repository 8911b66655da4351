// Player client library subset: the PlayerCc C++ API spoken over Player's TCP wire
// protocol (Player 2.1, 3.0 and 3.1 servers). Same names and signatures as the real
// libplayerc++, so programs build against either; the one extension, command batches
// (PlayerClient::BeginBatch), is announced by TOVRIN_PLAYERCXX_BATCH, so that a program
// can do without it where the real library has none.
#ifndef TOVRIN_LIBPLAYERCXX_PLAYERCXX_H
#define TOVRIN_LIBPLAYERCXX_PLAYERCXX_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

// Transport codes and data modes, as the real library's C headers define them.
#ifndef PLAYERC_TRANSPORT_TCP
#define PLAYERC_TRANSPORT_TCP 1
#endif
#ifndef PLAYERC_TRANSPORT_UDP
#define PLAYERC_TRANSPORT_UDP 2
#endif
#ifndef PLAYER_DATAMODE_PUSH
#define PLAYER_DATAMODE_PUSH 1
#endif
#ifndef PLAYER_DATAMODE_PULL
#define PLAYER_DATAMODE_PULL 2
#endif

// This layer's extension to the API: PlayerClient::BeginBatch(), EndBatch(), InBatch().
#define TOVRIN_PLAYERCXX_BATCH 1

namespace PlayerCc {

const std::string PLAYER_HOSTNAME = "localhost";
const int PLAYER_PORTNUM = 6665;

namespace detail {
struct ClientImpl;
struct ProxyImpl;
struct CameraFrame;
} // namespace detail

// Every failure of the link is thrown as a PlayerError.
class PlayerError
{
public:
    PlayerError(const std::string aFun = "", const std::string aStr = "", const int aCode = -1);
    ~PlayerError();

    std::string GetErrorStr() const { return mStr; }
    std::string GetErrorFun() const { return mFun; }
    int GetErrorCode() const { return mCode; }

private:
    std::string mStr;
    std::string mFun;
    int mCode;
};

class ClientProxy;

// A connection to one Player server. Not copyable.
class PlayerClient
{
public:
    PlayerClient(const std::string aHostname = PLAYER_HOSTNAME, uint32_t aPort = PLAYER_PORTNUM,
                 int aTransport = PLAYERC_TRANSPORT_TCP);
    ~PlayerClient();
    PlayerClient(const PlayerClient&) = delete;
    PlayerClient& operator=(const PlayerClient&) = delete;

    // One PULL round: data request, its ACK, then data until SYNCH; bounded by the
    // request timeout.
    void Read();
    // Hands the complete messages already received to their proxies; never blocks.
    void ReadIfWaiting();
    // True when a complete message is waiting (already received, or readable
    // within aTimeout milliseconds).
    bool Peek(uint32_t aTimeout = 0);

    std::string GetHostname() const;
    uint32_t GetPort() const;

    // Extension (not in the real libplayerc++): a batch of commands. Between BeginBatch()
    // and EndBatch() a command (SetSpeed) is checked and encoded as always but held, and
    // EndBatch() sends what is held in one write, so that it travels in one TCP segment
    // and arrives whole or not at all: a stop and the drive right behind it cannot be
    // split by a lost or delayed segment. A request takes what is held along, ahead of
    // it in its write; the client's destruction sends it too. At most 16 KiB are held;
    // beyond, they go out and the batch goes on. Outside a batch every command is written at once.
    // A second BeginBatch() changes nothing; EndBatch() outside a batch sends nothing. EndBatch()
    // throws PlayerError as a command's send would, and the batch is over all the same.
    void BeginBatch();
    void EndBatch();
    bool InBatch() const;

private:
    friend class ClientProxy;
    friend struct detail::ClientImpl;
    friend struct detail::ProxyImpl;
    std::unique_ptr<detail::ClientImpl> mImpl;
};

// Base of the device proxies: one subscribed device interface:index.
class ClientProxy
{
public:
    virtual ~ClientProxy();
    ClientProxy(const ClientProxy&) = delete;
    ClientProxy& operator=(const ClientProxy&) = delete;

    uint32_t GetInterface() const;
    uint32_t GetIndex() const;
    std::string GetDriverName() const;
    // Server timestamps of the latest and the previous data message.
    double GetDataTime() const;
    double GetElapsedTime() const;
    bool IsFresh() const;
    bool IsValid() const;
    void NotFresh();

protected:
    // Subscribes aInterface:aIndex on aPc; aFun names the caller in errors.
    ClientProxy(PlayerClient* aPc, uint32_t aInterface, uint32_t aIndex, const char* aFun);
    // Called for each DATA message addressed to this proxy (body bytes, subtype);
    // throws the codec's error for a body that does not decode, which the client
    // reports as a malformed message.
    virtual void HandleData(uint32_t aSubtype, const uint8_t* aBody, size_t aSize) = 0;
    PlayerClient* Client() const;

private:
    friend struct detail::ClientImpl;
    friend struct detail::ProxyImpl;
    std::unique_ptr<detail::ProxyImpl> mProxy;
};

class Position2dProxy : public ClientProxy
{
public:
    Position2dProxy(PlayerClient* aPc, uint32_t aIndex = 0);
    ~Position2dProxy() override;

    // One velocity command (m/s, m/s, rad/s), motor state 1; no reply is awaited.
    void SetSpeed(double aXSpeed, double aYSpeed, double aYawSpeed);
    void SetSpeed(double aXSpeed, double aYawSpeed) { SetSpeed(aXSpeed, 0, aYawSpeed); }
    // Motor power request; waits for the reply and throws on NACK, timeout or a dead link.
    void SetMotorEnable(bool aEnable);

    double GetXPos() const { return mXPos; }
    double GetYPos() const { return mYPos; }
    double GetYaw() const { return mYaw; }
    double GetXSpeed() const { return mXSpeed; }
    double GetYSpeed() const { return mYSpeed; }
    double GetYawSpeed() const { return mYawSpeed; }
    bool GetStall() const { return mStall; }

protected:
    void HandleData(uint32_t aSubtype, const uint8_t* aBody, size_t aSize) override;

private:
    double mXPos = 0, mYPos = 0, mYaw = 0;
    double mXSpeed = 0, mYSpeed = 0, mYawSpeed = 0;
    bool mStall = false;
};

class CameraProxy : public ClientProxy
{
public:
    CameraProxy(PlayerClient* aPc, uint32_t aIndex = 0);
    ~CameraProxy() override;

    // Stores the latest frame as aPrefix + counter (zero-padded to aWidth digits) +
    // ".ppm" (".jpg" for a JPEG-compressed frame). Never overwrites an existing file;
    // throws PlayerError when there is no frame or the file cannot be written.
    void SaveFrame(const std::string aPrefix, uint32_t aWidth = 4);

    uint32_t GetWidth() const;
    uint32_t GetHeight() const;
    uint32_t GetDepth() const;
    uint32_t GetFormat() const;
    uint32_t GetFdiv() const;
    uint32_t GetCompression() const;
    uint32_t GetImageSize() const;
    // Copies GetImageSize() bytes of the latest frame into aImage.
    void GetImage(uint8_t* aImage) const;
    // The previous data time, for the frame rate in the stream operator.
    double GetPreviousDataTime() const;

protected:
    void HandleData(uint32_t aSubtype, const uint8_t* aBody, size_t aSize) override;

private:
    std::unique_ptr<detail::CameraFrame> mFrame;
    uint32_t mFrameNo = 0;
};

std::ostream& operator<<(std::ostream& os, const PlayerError& e);
std::ostream& operator<<(std::ostream& os, const CameraProxy& c);
std::ostream& operator<<(std::ostream& os, const Position2dProxy& c);
std::ostream& operator<<(std::ostream& os, const PlayerClient& c);

} // namespace PlayerCc

#endif
