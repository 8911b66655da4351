#include "CameraJpeg.h"

#include "protocol/messages.h"
#include "robotside/CameraJpeg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>

namespace guard {

using namespace protocol;

bool parseCameraJpeg(const std::string& aText, CameraJpeg* aOut)
{
    if (aText == "auto") {
        *aOut = {CameraJpeg::Mode::Auto, robotside::kDefaultJpegQuality};
        return true;
    }
    // Three digits at most, so strtol cannot overflow: "085" gives 85, "1000" is refused here and
    // "101" by the range below.
    if (aText.empty() || aText.size() > 3 ||
        aText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long q = std::strtol(aText.c_str(), nullptr, 10);
    if (q < 1 || q > 100)
        return false;
    *aOut = {CameraJpeg::Mode::Always, int(q)};
    return true;
}

namespace {

// The key of a camera and quality.
using CameraKey = std::tuple<uint32_t, uint32_t, uint32_t, int>; // host, robot, index, quality

CameraKey keyOf(const Header& h, int aQuality)
{
    return {h.host, h.robot, h.index, aQuality};
}

// The last frame of each camera and quality and what it became. Every client has a
// connection of its own to the server, so each receives its own copy of a frame.
//
// A server stamps every subscriber's copy of one publication alike (the time the driver
// published it), and two publications apart; a driver may publish one picture twice
// under one stamp (Stage does), and each client then gets both, in order. So a client's
// n-th copy under the stamp of the frame last encoded is that frame once some client's
// n-th copy under it was: it is checked only by its size and 4 KiB of its bytes. Any
// other copy is compared whole (a server may stamp copies apart) and encoded when it
// differs. Stamps are trusted only once they have moved between two publications, never
// when 0, and never again for that camera once a copy under the frame's stamp held
// another picture. Used from the guard's loop only.
class FrameCache
{
public:
    struct Result
    {
        robotside::FrameStatus status;
        std::string why;
        std::shared_ptr<const std::vector<uint8_t>> body; // the JPEG body, when Compressed
    };

    // aCopy: which of the client's copies under this stamp it is, from 1.
    Result compress(const Header& h, const uint8_t* aBody, int aQuality, uint32_t aCopy)
    {
        Entry& e = mEntries[keyOf(h, aQuality)];
        const bool sized = e.valid && e.raw.size() == h.size;
        const bool stamped = sized && h.timestamp == e.stamp;
        const uint32_t copy = aCopy >= 1 && aCopy <= 32 ? 1u << (aCopy - 1) : 0;
        if (stamped && e.trusted && (e.known & copy) != 0 && sampledEqual(e.raw, aBody)) {
            ++stats.byStamp;
            return {e.status, e.why, e.body};
        }
        if (sized && std::memcmp(e.raw.data(), aBody, h.size) == 0) {
            // Published again (a parked camera, or twice under one stamp): known so too.
            ++stats.compared;
            knownBy(e, h.timestamp, copy);
            return {e.status, e.why, e.body};
        }
        // Another picture under the frame's stamp: this server's stamps do not tell frames.
        if (stamped)
            e.distrusted = true;
        knownBy(e, h.timestamp, copy);
        e.valid = true;
        e.raw.assign(aBody, aBody + h.size);
        e.why.clear();
        // The last body stays with the clients it is still queued for.
        if (!e.body || e.body.use_count() > 1)
            e.body = std::make_shared<std::vector<uint8_t>>();
        e.status = robotside::compressCameraFrame(aBody, h.size, aQuality, *e.body, &e.why);
        ++stats.encodings;
        return {e.status, e.why, e.body};
    }
    CameraJpegStats stats;

private:
    struct Entry
    {
        bool valid = false;
        std::vector<uint8_t> raw; // the body last encoded, as it came
        double stamp = 0;         // the stamp it is known by
        uint32_t known = 0;       // bit n-1: a client's n-th copy under that stamp is it
        bool trusted = false;     // the stamps have moved, and never failed
        bool distrusted = false;  // this camera's stamps failed once
        robotside::FrameStatus status = robotside::FrameStatus::Malformed;
        std::string why;
        std::shared_ptr<std::vector<uint8_t>> body;
    };

    // e's frame (or the one about to be) is a client's aCopy under aStamp.
    static void knownBy(Entry& e, double aStamp, uint32_t aCopy)
    {
        if (e.valid && aStamp == e.stamp) {
            e.known |= aCopy;
            e.trusted = e.trusted && !e.distrusted;
            return;
        }
        e.trusted = !e.distrusted && e.valid && aStamp != 0;
        e.stamp = aStamp;
        e.known = aCopy;
    }

    // The frame's own fields (its size, format, and the image's length) and 64 pieces of
    // 64 bytes spread over the image, the last piece ending with it.
    static bool sampledEqual(const std::vector<uint8_t>& aRaw, const uint8_t* aBody)
    {
        constexpr size_t kHead = 32, kPieces = 64, kPiece = 64;
        const size_t n = aRaw.size();
        if (std::memcmp(aRaw.data(), aBody, std::min(n, kHead)) != 0)
            return false;
        if (n <= kHead + kPieces * kPiece)
            return std::memcmp(aRaw.data(), aBody, n) == 0;
        const size_t stride = (n - kHead - kPiece) / (kPieces - 1);
        for (size_t i = 0; i < kPieces; ++i) {
            const size_t at = kHead + i * stride;
            if (std::memcmp(aRaw.data() + at, aBody + at, kPiece) != 0)
                return false;
        }
        return std::memcmp(aRaw.data() + n - kPiece, aBody + n - kPiece, kPiece) == 0;
    }

    std::map<CameraKey, Entry> mEntries;
};

class CameraJpegTransform : public ServerDataTransform
{
public:
    CameraJpegTransform(const CameraJpeg& aSetting, TransformContext aContext,
                        std::shared_ptr<bool> aLogged, std::shared_ptr<FrameCache> aCache)
        : mSetting(aSetting), mContext(std::move(aContext)), mLogged(std::move(aLogged)),
          mCache(std::move(aCache))
    {
    }

    bool wants(const Header& aHeader) override
    {
        if (aHeader.interf != kCameraInterface || aHeader.subtype != kCameraDataState)
            return false;
        // Per frame: the link's rate moves, and a fast client keeps exact frames.
        return mSetting.mode != CameraJpeg::Mode::Auto ||
               robotside::autoCompresses(robotside::deliveryRate(mContext.clientFd));
    }

    std::optional<Replacement> transform(const Header& aHeader, const uint8_t* aBody) override
    {
        if (aHeader.interf != kCameraInterface || aHeader.subtype != kCameraDataState)
            return std::nullopt;
        // Which of this client's copies under its stamp this frame is.
        Seen& seen = mSeen[keyOf(aHeader, mSetting.quality)];
        seen.copies = aHeader.timestamp == seen.stamp ? seen.copies + 1 : 1;
        seen.stamp = aHeader.timestamp;
        const FrameCache::Result r =
            mCache->compress(aHeader, aBody, mSetting.quality, seen.copies);
        if (r.status != robotside::FrameStatus::Compressed) {
            if (!*mLogged && mContext.log) {
                *mLogged = true;
                mContext.log("camera frame unchanged",
                             std::string(robotside::statusName(r.status)) + ": " + r.why);
            }
            return std::nullopt;
        }
        return Replacement{aHeader, r.body};
    }

private:
    CameraJpeg mSetting;
    TransformContext mContext;
    std::shared_ptr<bool> mLogged;
    std::shared_ptr<FrameCache> mCache;
    struct Seen
    {
        double stamp = std::numeric_limits<double>::quiet_NaN(); // of the last frame; none
        uint32_t copies = 0;                                     // under that stamp
    };
    std::map<CameraKey, Seen> mSeen; // per camera
};

} // namespace

std::function<std::unique_ptr<ServerDataTransform>(const TransformContext&)>
cameraJpegTransforms(const CameraJpeg& aSetting, std::shared_ptr<const CameraJpegStats>* aStats)
{
    if (aSetting.mode == CameraJpeg::Mode::Off)
        return {};
    auto logged = std::make_shared<bool>(false);
    auto cache = std::make_shared<FrameCache>();
    if (aStats)
        *aStats = std::shared_ptr<const CameraJpegStats>(cache, &cache->stats);
    return [aSetting, logged, cache](const TransformContext& aContext) {
        return std::make_unique<CameraJpegTransform>(aSetting, aContext, logged, cache);
    };
}

} // namespace guard
