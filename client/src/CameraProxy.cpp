// Camera frames: the latest one kept, stored as PPM (or as its own JPEG bytes).
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PlayerCc {

using namespace protocol;
using detail::Error;
using detail::Failure;
using detail::guarded;

namespace detail {

void storeFrame(CameraFrame& aFrame, const CameraFrameView& aView)
{
    aFrame.width = aView.width;
    aFrame.height = aView.height;
    aFrame.bpp = aView.bpp;
    aFrame.format = aView.format;
    aFrame.fdiv = aView.fdiv;
    aFrame.compression = aView.compression;
    // assign() keeps the capacity, so equal-sized frames reuse the buffer; the memory of
    // one large frame is given back when much smaller ones follow.
    if (aFrame.image.capacity() > kKeptFrame && aView.imageCount < aFrame.image.capacity() / 4)
        std::vector<uint8_t>().swap(aFrame.image);
    if (aView.imageCount)
        aFrame.image.assign(aView.image, aView.image + aView.imageCount);
    else
        aFrame.image.clear();
    aFrame.have = true;
}

void checkJpeg(const CameraFrame& aFrame)
{
    const std::vector<uint8_t>& b = aFrame.image;
    const long long size = static_cast<long long>(b.size());
    if (b.size() < 4 || b[0] != kJpegStartOfImage[0] || b[1] != kJpegStartOfImage[1])
        throw Failure::jpegWithoutStart(size);
    if (b[b.size() - 2] != kJpegEndOfImage[0] || b[b.size() - 1] != kJpegEndOfImage[1])
        throw Failure::jpegWithoutEnd(size);
}

void encodePpm(const CameraFrame& aFrame, std::vector<uint8_t>& aOut)
{
    const uint64_t pixels = uint64_t(aFrame.width) * aFrame.height;
    uint64_t bytesPerPixel = 0;
    switch (aFrame.format) {
    case kCameraFormatMono8:
        bytesPerPixel = 1;
        break;
    case kCameraFormatMono16:
    case kCameraFormatRgb565:
        bytesPerPixel = 2;
        break;
    case kCameraFormatRgb888:
        bytesPerPixel = 3;
        break;
    default:
        throw Failure::unsupportedFormat(aFrame.format);
    }
    // Pixels are read only within the image bytes; a size that disagrees is refused.
    if (pixels * bytesPerPixel != aFrame.image.size())
        throw Failure::frameSizeMismatch(aFrame.width, aFrame.height, aFrame.format,
                                         static_cast<long long>(aFrame.image.size()),
                                         static_cast<long long>(pixels * bytesPerPixel));
    const std::string head =
        "P6\n" + std::to_string(aFrame.width) + " " + std::to_string(aFrame.height) + "\n255\n";
    aOut.resize(head.size() + size_t(pixels) * 3);
    std::memcpy(aOut.data(), head.data(), head.size());
    uint8_t* out = aOut.data() + head.size();
    const uint8_t* in = aFrame.image.data();
    switch (aFrame.format) {
    case kCameraFormatRgb888:
        if (pixels)
            std::memcpy(out, in, size_t(pixels) * 3);
        break;
    case kCameraFormatMono8:
        for (size_t i = 0; i < pixels; ++i)
            out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = in[i];
        break;
    case kCameraFormatMono16: // network order: the high byte comes first
        for (size_t i = 0; i < pixels; ++i)
            out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = in[2 * i];
        break;
    case kCameraFormatRgb565: // 16-bit words in network order, like MONO16
        for (size_t i = 0; i < pixels; ++i) {
            const unsigned v = (unsigned(in[2 * i]) << 8) | in[2 * i + 1];
            const unsigned r = (v >> 11) & 31u, g = (v >> 5) & 63u, b = v & 31u;
            out[3 * i] = uint8_t((r << 3) | (r >> 2));
            out[3 * i + 1] = uint8_t((g << 2) | (g >> 4));
            out[3 * i + 2] = uint8_t((b << 3) | (b >> 2));
        }
        break;
    }
}

std::string paddedNumber(uint32_t aNumber, uint32_t aWidth)
{
    // Plain ASCII digits whatever the locale says about grouping.
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%u", unsigned(aNumber));
    std::string out;
    if (uint32_t(n) < aWidth)
        out.assign(aWidth - uint32_t(n), '0');
    out.append(digits, size_t(n));
    return out;
}

} // namespace detail

namespace {

// Longest zero padding honoured; longer names fail at the file system anyway.
constexpr uint32_t kMaxWidth = 4096;
// Existing names skipped in one SaveFrame() before giving up.
constexpr uint32_t kMaxSkips = 1000000;

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool writeAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Creates an empty file with a fresh name in aDirectory (mode 0666 less the umask, as
// any new file); returns its descriptor, or -1 with errno set.
int createTemporary(const std::string& aDirectory, const void* aOwner, std::string& aName)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        aName = aDirectory + ".tovrin-frame-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(aOwner)) + "-" +
                std::to_string(attempt) + ".tmp";
        const int fd = ::open(aName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// SaveFrame() for a frame that has come: the file aPrefix + aFrameNo (padded to aWidth
// digits) + extension, aFrameNo past names already taken; aOwner makes the temporary
// name of this proxy its own.
void saveFrame(const detail::CameraFrame& aFrame, const std::string& aPrefix, uint32_t aWidth,
               const void* aOwner, uint32_t& aFrameNo)
{
    const uint32_t width = aWidth > kMaxWidth ? kMaxWidth : aWidth;
    const bool jpeg = aFrame.compression == kCameraCompressionJpeg;
    const char* const extension = jpeg ? ".jpg" : ".ppm";
    auto nameOf = [&](uint32_t n) { return aPrefix + detail::paddedNumber(n, width) + extension; };

    std::vector<uint8_t> ppm;
    const uint8_t* bytes = aFrame.image.data();
    size_t size = aFrame.image.size();
    if (jpeg) {
        // A frame cut short or mangled is not stored as if it were a picture.
        detail::checkJpeg(aFrame);
    } else {
        if (aFrame.compression != kCameraCompressionRaw)
            throw Failure::unsupportedCompression(aFrame.compression);
        detail::encodePpm(aFrame, ppm);
        bytes = ppm.data();
        size = ppm.size();
    }

    // The file appears complete or not at all: written aside, then linked under a name
    // that does not exist yet.
    std::string temp;
    const int fd = createTemporary(directoryOf(aPrefix), aOwner, temp);
    if (fd < 0)
        throw Failure::writeFailed(nameOf(aFrameNo), errno);
    const bool written = writeAll(fd, bytes, size) && ::fsync(fd) == 0;
    const int writeErr = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        throw Failure::writeFailed(nameOf(aFrameNo), writeErr);
    }

    for (uint32_t skips = 0;; ++skips) {
        const std::string name = nameOf(aFrameNo);
        int rc = ::link(temp.c_str(), name.c_str());
        if (rc != 0 && (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP)) {
            // File systems without hard links still offer an exclusive rename.
            rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE);
            if (rc == 0) {
                ++aFrameNo;
                return;
            }
        }
        if (rc == 0) {
            ::unlink(temp.c_str());
            ++aFrameNo;
            return;
        }
        const int err = errno;
        if (err == EEXIST && skips < kMaxSkips && aFrameNo != UINT32_MAX) {
            ++aFrameNo; // taken by an earlier file: that number is used up
            continue;
        }
        ::unlink(temp.c_str());
        throw Failure::writeFailed(name, err);
    }
}

} // namespace

CameraProxy::CameraProxy(PlayerClient* aPc, uint32_t aIndex)
    : ClientProxy(aPc, kCameraInterface, aIndex, "CameraProxy::CameraProxy()"),
      mFrame(std::make_unique<detail::CameraFrame>())
{
}

CameraProxy::~CameraProxy() = default;

void CameraProxy::HandleData(uint32_t aSubtype, const uint8_t* aBody, size_t aSize)
{
    if (aSubtype != kCameraDataState || !mFrame)
        return;
    detail::storeFrame(*mFrame, decodeCameraFrame(aBody, aSize));
}

void CameraProxy::SaveFrame(const std::string aPrefix, uint32_t aWidth)
{
    guarded("CameraProxy::SaveFrame()", [&] {
        if (!mFrame || !mFrame->have)
            throw Failure::noFrame();
        saveFrame(*mFrame, aPrefix, aWidth, this, mFrameNo);
    });
}

uint32_t CameraProxy::GetWidth() const
{
    return mFrame->width;
}

uint32_t CameraProxy::GetHeight() const
{
    return mFrame->height;
}

uint32_t CameraProxy::GetDepth() const
{
    return mFrame->bpp;
}

uint32_t CameraProxy::GetFormat() const
{
    return mFrame->format;
}

uint32_t CameraProxy::GetFdiv() const
{
    return mFrame->fdiv;
}

uint32_t CameraProxy::GetCompression() const
{
    return mFrame->compression;
}

uint32_t CameraProxy::GetImageSize() const
{
    return uint32_t(mFrame->image.size());
}

void CameraProxy::GetImage(uint8_t* aImage) const
{
    if (!mFrame->image.empty())
        std::memcpy(aImage, mFrame->image.data(), mFrame->image.size());
}

double CameraProxy::GetPreviousDataTime() const
{
    return detail::ProxyImpl::of(*this).previousDataTime;
}

std::ostream& operator<<(std::ostream& os, const CameraProxy& c)
{
    os << c.GetWidth() << "\t" << c.GetHeight() << "\t"
       << 1.0 / (c.GetDataTime() - c.GetPreviousDataTime()) << "\t" << c.GetDataTime() << "\t";
    if (c.GetCompression())
        os << "compressed";
    return os;
}

} // namespace PlayerCc
