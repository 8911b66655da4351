/*
 * Encodes and decodes Player messages: the header, the body layouts and the greeting. Encoders put
 * fields in wire order through Writer or the put functions; decoders read the same order back
 * through a bounded Reader and throw DecodeError on a mismatch. Fixed layouts have their size
 * checked before the first read, variable ones are read through and then must have nothing left
 * over. A received stream goes through completeMessage first, then to the decoder that fits the
 * header; message() joins a header and an encoded body for sending. An encoder and its decoder
 * must change together.
 */
#include "protocol/messages.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <type_traits>

namespace protocol {

namespace {

// A body must be used up exactly: trailing bytes mean a layout we do not know.
void expectEnd(const Reader& r, const char* what)
{
    if (r.left() != 0)
        throw DecodeError(std::string(what) + ": " + std::to_string(r.left()) +
                          " unexpected bytes after the body");
}

// For bodies of one fixed length. Checking the whole size first means the reads that follow can
// neither run short nor leave bytes behind, so those decoders need no expectEnd.
void expectSize(size_t size, size_t want, const char* what)
{
    if (size != want)
        throw DecodeError(std::string(what) + ": body of " + std::to_string(size) +
                          " bytes, expected " + std::to_string(want));
}

} // namespace

const char* interfaceName(uint32_t interf)
{
    switch (interf) {
    case kPlayerInterface:
        return "player";
    case kPosition2dInterface:
        return "position2d";
    case kLaserInterface:
        return "laser";
    case kCameraInterface:
        return "camera";
    case kRangerInterface:
        return "ranger";
    default:
        return "unknown";
    }
}

const char* typeName(uint32_t type)
{
    switch (type) {
    case kData:
        return "data";
    case kCommand:
        return "command";
    case kRequest:
        return "request";
    case kAck:
        return "resp_ack";
    case kSynch:
        return "synch";
    case kNack:
        return "resp_nack";
    default:
        return "unknown";
    }
}

// Writes at fixed offsets, eight 4-byte units and one double, 40 bytes in all. The masks mirror
// what decodeHeader keeps of the narrow fields: an index of 65537 goes out as 1.
void encodeHeader(uint8_t* out, const Header& h)
{
    putU32(out + 0, h.host);
    putU32(out + 4, h.robot);
    putU32(out + 8, h.interf & 0xffffu);
    putU32(out + 12, h.index & 0xffffu);
    putU32(out + 16, h.type & 0xffu);
    putU32(out + 20, h.subtype & 0xffu);
    putF64(out + 24, h.timestamp);
    putU32(out + 32, h.seq);
    putU32(out + 36, h.size);
}

Header decodeHeader(const uint8_t* in)
{
    // The reader is told there are 40 bytes whatever the caller has, so the caller must have
    // checked that, as completeMessage does.
    Reader r(in, kHeaderSize);
    Header h;
    h.host = r.u32();
    h.robot = r.u32();
    h.interf = r.u16();
    h.index = r.u16();
    h.type = r.u8();
    h.subtype = r.u8();
    h.timestamp = r.f64();
    h.seq = r.u32();
    h.size = r.u32();
    // Checked here so that a caller waiting for the rest of a message does not buffer towards a
    // length of up to 4 GiB.
    if (h.size > kMaxBodySize)
        throw DecodeError("message size " + std::to_string(h.size) + " exceeds the limit of " +
                          std::to_string(kMaxBodySize) + " bytes");
    return h;
}

size_t completeMessage(const uint8_t* data, size_t size, Header* header)
{
    // Too short for a header: *header is left untouched, so the caller can't use it to tell what
    // is coming yet.
    if (size < kHeaderSize)
        return 0;
    *header = decodeHeader(data);
    // With a body size of 28 the total is 68: 67 bytes give 0 although *header is already set, and
    // 100 bytes give 68, which leaves 32 for the next message.
    const size_t total = kHeaderSize + size_t(header->size);
    return size >= total ? total : 0;
}

double wallClock()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// --- device addresses and driver names, shared by several bodies ----------------------

namespace {

// Four units, 16 bytes, in the order decodeAddress reads them. The interface and index are 16-bit
// values carried in 4 bytes.
void encodeAddress(Writer& w, const DeviceAddress& a)
{
    w.u32(a.host);
    w.u32(a.robot);
    w.u32(a.interf & 0xffffu);
    w.u32(a.index & 0xffffu);
}

DeviceAddress decodeAddress(Reader& r)
{
    DeviceAddress a;
    a.host = r.u32();
    a.robot = r.u32();
    a.interf = r.u16();
    a.index = r.u16();
    return a;
}

// A request carries no name (count 0, empty opaque); a reply's name travels with its
// terminating zero, counted.
void encodeDriverName(Writer& w, const std::string& driverName)
{
    // Both the count and the opaque length are still written, 8 bytes of zeros, because the
    // decoder reads them whether or not there is a name.
    if (driverName.empty()) {
        w.u32(0);
        w.opaque(nullptr, 0);
        return;
    }
    // Cut to 63 characters so that the name and its zero fit the 64 bytes decodeDriverName
    // accepts. A name of 10 characters gives n = 11, padded to 12 on the wire, 20 bytes with the
    // two lengths.
    const std::string name = driverName.substr(0, kDriverNameCapacity - 1);
    const uint32_t n = uint32_t(name.size() + 1);
    w.u32(n);
    // Reading n bytes, one more than the name's size, is fine because c_str() ends with a zero.
    w.opaque(reinterpret_cast<const uint8_t*>(name.c_str()), n);
}

std::string decodeDriverName(Reader& r)
{
    r.u32(); // driver_name_count: the opaque length that follows is what counts
    uint32_t n = 0;
    const uint8_t* name = r.opaque(kDriverNameCapacity, &n);
    // Stops at the first zero or at the opaque's end, so a name sent without its zero is taken
    // whole and an empty opaque gives an empty string.
    size_t len = 0;
    while (len < n && name[len] != 0)
        ++len;
    return std::string(reinterpret_cast<const char*>(name), len);
}

} // namespace

// --- device request -----------------------------------------------------------------

void encode(std::vector<uint8_t>& out, const DeviceRequest& r)
{
    Writer w(out);
    encodeAddress(w, DeviceAddress{r.host, r.robot, r.interf, r.index});
    w.u32(r.access & 0xffu);
    encodeDriverName(w, r.driverName);
}

DeviceRequest decodeDeviceRequest(const uint8_t* body, size_t size)
{
    // The smallest body is 28 bytes: 16 of address, 4 of access and the two lengths of an empty
    // name. The length varies with the name, so the end is checked after reading instead of the
    // size before.
    Reader r(body, size);
    DeviceRequest d;
    const DeviceAddress a = decodeAddress(r);
    d.host = a.host;
    d.robot = a.robot;
    d.interf = a.interf;
    d.index = a.index;
    d.access = r.u8();
    d.driverName = decodeDriverName(r);
    expectEnd(r, "device request");
    return d;
}

// --- device list and driver info ---------------------------------------------------

void encode(std::vector<uint8_t>& out, const std::vector<DeviceAddress>& devices)
{
    Writer w(out);
    // Devices past kMaxDevices are left out without an error, as decodeDeviceList would refuse a
    // longer list. Both counts carry the shortened number.
    const uint32_t n = uint32_t(std::min<size_t>(devices.size(), kMaxDevices));
    w.u32(n);
    w.u32(n);
    for (uint32_t i = 0; i < n; ++i)
        encodeAddress(w, devices[i]);
}

std::vector<DeviceAddress> decodeDeviceList(const uint8_t* body, size_t size)
{
    Reader r(body, size);
    r.u32(); // devices_count: the array length that follows is what counts
    const uint32_t n = r.u32();
    if (n > kMaxDevices)
        throw DecodeError("device list of " + std::to_string(n) + " entries exceeds " +
                          std::to_string(kMaxDevices));
    // The list grows one address at a time and each read is checked, so a count larger than the
    // body can fill throws at the first missing address instead of reserving room for it.
    std::vector<DeviceAddress> devices;
    for (uint32_t i = 0; i < n; ++i)
        devices.push_back(decodeAddress(r));
    expectEnd(r, "device list");
    return devices;
}

void encode(std::vector<uint8_t>& out, const DriverInfo& info)
{
    Writer w(out);
    encodeAddress(w, info.addr);
    encodeDriverName(w, info.driverName);
}

DriverInfo decodeDriverInfo(const uint8_t* body, size_t size)
{
    Reader r(body, size);
    DriverInfo info;
    info.addr = decodeAddress(r);
    info.driverName = decodeDriverName(r);
    expectEnd(r, "driver info");
    return info;
}

// --- one-field requests -------------------------------------------------------------

void encode(std::vector<uint8_t>& out, const DataMode& m)
{
    // The temporary Writer holds a reference to out, so what it appends stays there. The value is
    // one byte carried in a 4-byte unit, hence the mask here and u8() in the decoder.
    Writer(out).u32(m.mode & 0xffu);
}

DataMode decodeDataMode(const uint8_t* body, size_t size)
{
    expectSize(size, 4, "data mode request");
    Reader r(body, size);
    return DataMode{r.u8()};
}

void encode(std::vector<uint8_t>& out, const MotorPower& m)
{
    Writer(out).u32(m.state & 0xffu);
}

MotorPower decodeMotorPower(const uint8_t* body, size_t size)
{
    expectSize(size, 4, "motor power request");
    Reader r(body, size);
    return MotorPower{r.u8()};
}

// --- position2d ---------------------------------------------------------------------

void encodeVelocity(uint8_t* out, const Velocity& v)
{
    // Offsets 0, 8 and 16 for the doubles and 24 for the state make up kVelocityBodySize. Writing
    // into memory the caller provides lets a command be encoded without a vector.
    putF64(out, v.px);
    putF64(out + 8, v.py);
    putF64(out + 16, v.pa);
    putU32(out + 24, v.state & 0xffu);
}

void encode(std::vector<uint8_t>& out, const Velocity& v)
{
    // Appends behind what out already holds. The old size is kept as an offset and data() is taken
    // after the resize, since growing may move the storage.
    const size_t at = out.size();
    out.resize(at + kVelocityBodySize);
    encodeVelocity(out.data() + at, v);
}

Velocity decodeVelocity(const uint8_t* body, size_t size)
{
    expectSize(size, kVelocityBodySize, "velocity command");
    Reader r(body, size);
    Velocity v;
    v.px = r.f64();
    v.py = r.f64();
    v.pa = r.f64();
    v.state = r.u8();
    return v;
}

void encode(std::vector<uint8_t>& out, const PositionGoal& g)
{
    Writer w(out);
    // The order in the list is the wire order and must match the list in decodePositionGoal; six
    // doubles and the state make its 52 bytes.
    for (double d : {g.px, g.py, g.pa, g.vx, g.vy, g.va})
        w.f64(d);
    w.u32(g.state & 0xffu);
}

PositionGoal decodePositionGoal(const uint8_t* body, size_t size)
{
    expectSize(size, 52, "position command");
    Reader r(body, size);
    PositionGoal g;
    // Looping over pointers to the fields keeps one read per field. Only the size is checked, so a
    // NaN or an infinite goal passes through to the caller.
    for (double* d : {&g.px, &g.py, &g.pa, &g.vx, &g.vy, &g.va})
        *d = r.f64();
    g.state = r.u8();
    return g;
}

namespace {

// The car-like and the heading command: a speed, then an angle; 16 bytes.
void encodeSpeedAndAngle(std::vector<uint8_t>& out, double aSpeed, double aAngle)
{
    Writer w(out);
    w.f64(aSpeed);
    w.f64(aAngle);
}

template <typename T> T decodeSpeedAndAngle(const uint8_t* body, size_t size, const char* what)
{
    expectSize(size, 16, what);
    Reader r(body, size);
    const double speed = r.f64();
    // T is filled by position: its first member must be the speed and its second the angle, as in
    // CarCommand and HeadingCommand. Swapping members in either struct would swap the values
    // without a compile error.
    return T{speed, r.f64()};
}

} // namespace

void encode(std::vector<uint8_t>& out, const CarCommand& c)
{
    encodeSpeedAndAngle(out, c.velocity, c.angle);
}

CarCommand decodeCarCommand(const uint8_t* body, size_t size)
{
    return decodeSpeedAndAngle<CarCommand>(body, size, "car command");
}

void encode(std::vector<uint8_t>& out, const HeadingCommand& c)
{
    encodeSpeedAndAngle(out, c.velocity, c.heading);
}

HeadingCommand decodeHeadingCommand(const uint8_t* body, size_t size)
{
    return decodeSpeedAndAngle<HeadingCommand>(body, size, "heading command");
}

void encode(std::vector<uint8_t>& out, const Odometry& o)
{
    Writer w(out);
    w.f64(o.px);
    w.f64(o.py);
    w.f64(o.pa);
}

Odometry decodeOdometry(const uint8_t* body, size_t size)
{
    // Three doubles. The numbers themselves are not judged here: NaN or huge distances decode like
    // others.
    expectSize(size, 24, "set odometry request");
    Reader r(body, size);
    Odometry o;
    o.px = r.f64();
    o.py = r.f64();
    o.pa = r.f64();
    return o;
}

void encode(std::vector<uint8_t>& out, const PositionMode& m)
{
    Writer w(out);
    // Sent as a full 32-bit value with no mask, unlike the one-byte states of motor power and
    // power requests; the decoder likewise keeps all 32 bits.
    w.u32(m.state);
}

PositionMode decodePositionMode(const uint8_t* body, size_t size)
{
    expectSize(size, 4, "position mode request");
    Reader r(body, size);
    return PositionMode{r.u32()};
}

void encode(std::vector<uint8_t>& out, const Position2dState& s)
{
    Writer w(out);
    w.f64(s.px);
    w.f64(s.py);
    w.f64(s.pa);
    w.f64(s.vx);
    w.f64(s.vy);
    w.f64(s.va);
    w.u32(s.stall ? 1 : 0);
}

Position2dState decodePosition2dState(const uint8_t* body, size_t size)
{
    expectSize(size, 52, "position2d state");
    Reader r(body, size);
    Position2dState s;
    s.px = r.f64();
    s.py = r.f64();
    s.pa = r.f64();
    s.vx = r.f64();
    s.vy = r.f64();
    s.va = r.f64();
    // Only the low byte decides: 1 or 255 reads as stalled, while 256 reads as not stalled.
    s.stall = r.u8() != 0;
    return s;
}

void encode(std::vector<uint8_t>& out, const Position2dGeometry& g)
{
    Writer w(out);
    // Nine doubles, 72 bytes: the pose first, then the size, in the same order as the pointers in
    // the decoder.
    for (double d : {g.px, g.py, g.pz, g.roll, g.pitch, g.yaw, g.width, g.length, g.height})
        w.f64(d);
}

Position2dGeometry decodePosition2dGeometry(const uint8_t* body, size_t size)
{
    expectSize(size, 72, "position2d geometry");
    Reader r(body, size);
    Position2dGeometry g;
    for (double* d :
         {&g.px, &g.py, &g.pz, &g.roll, &g.pitch, &g.yaw, &g.width, &g.length, &g.height})
        *d = r.f64();
    return g;
}

// --- camera -------------------------------------------------------------------------

void encode(std::vector<uint8_t>& out, const CameraFrameView& f)
{
    Writer w(out);
    w.u32(f.width);
    w.u32(f.height);
    w.u32(f.bpp & 0xffu);
    w.u32(f.format & 0xffu);
    w.u32(f.fdiv);
    w.u32(f.compression & 0xffu);
    // The image count travels twice, here and as the length that opaque() writes, so the image
    // bytes begin 32 bytes into the body. encodeInPlace must produce the same layout.
    w.u32(f.imageCount);
    w.opaque(f.image, f.imageCount);
}

size_t encodeInPlace(std::vector<uint8_t>& out, const CameraFrameView& f)
{
    // Seven fields and the opaque's own length, 4 bytes each.
    constexpr size_t kImageAt = 8 * 4;
    // Sets the size of the whole vector, so earlier contents are replaced and not appended to,
    // unlike in encode(). An imageCount of 5 pads to 8 and gives 40 bytes.
    out.resize(kImageAt + size_t(padded(f.imageCount)));
    uint8_t* p = out.data();
    // imageCount stands twice: first as the camera's count field, then as the opaque length.
    const uint32_t fields[8] = {f.width,          f.height,    f.bpp & 0xffu,
                                f.format & 0xffu, f.fdiv,      f.compression & 0xffu,
                                f.imageCount,     f.imageCount};
    for (size_t i = 0; i < 8; ++i)
        putU32(p + 4 * i, fields[i]);
    // Resizing zeroes only bytes that are new, so the padding of a reused buffer could still hold
    // parts of an older frame. For 5 image bytes this clears bytes 37 to 39.
    std::fill(out.begin() + long(kImageAt + f.imageCount), out.end(), uint8_t(0));
    return kImageAt;
}

CameraFrameView decodeCameraFrame(const uint8_t* body, size_t size)
{
    // No image bytes are copied: the returned view is good only as long as the body's storage
    // stays in place and unchanged.
    Reader r(body, size);
    CameraFrameView f;
    f.width = r.u32();
    f.height = r.u32();
    f.bpp = r.u8();
    f.format = r.u8();
    f.fdiv = r.u32();
    f.compression = r.u8();
    const uint32_t count = r.u32();
    // The opaque length may not exceed the count before it, nor the bytes left.
    f.image = r.opaque(count, &f.imageCount);
    expectEnd(r, "camera frame");
    // Only a raw frame's size follows from its dimensions; with another compression value the
    // count is taken as sent.
    if (f.compression == kCameraCompressionRaw) {
        // For 640 x 480 at 24 bits this wants 921600 bytes. The division comes last, so a frame of
        // 10 x 1 at 1 bit wants 1 byte, the remainder being dropped.
        const uint64_t want = uint64_t(f.width) * f.height * f.bpp / 8;
        if (want != f.imageCount)
            throw DecodeError("camera frame of " + std::to_string(f.width) + "x" +
                              std::to_string(f.height) + "x" + std::to_string(f.bpp) +
                              " bits carries " + std::to_string(f.imageCount) +
                              " image bytes, expected " + std::to_string(want));
    }
    // With no bytes, the view would point just past the fields, at nothing readable; null makes an
    // empty image plain to the caller.
    if (f.imageCount == 0)
        f.image = nullptr;
    return f;
}

uint32_t decodeSynchOverflow(const uint8_t* body, size_t size)
{
    expectSize(size, 4, "overflow synch");
    return Reader(body, size).u32();
}

void encode(std::vector<uint8_t>& out, const ReplaceRule& rule)
{
    Writer w(out);
    // Signed values travel as their 32-bit patterns, so the default -1 goes out as ffffffff and
    // i32() brings it back as -1.
    w.i32(rule.interf);
    w.i32(rule.index);
    w.i32(rule.type);
    w.i32(rule.subtype);
    w.i32(rule.replace);
}

ReplaceRule decodeReplaceRule(const uint8_t* body, size_t size)
{
    expectSize(size, 20, "replace rule request");
    Reader r(body, size);
    ReplaceRule rule;
    rule.interf = r.i32();
    rule.index = r.i32();
    rule.type = r.i32();
    rule.subtype = r.i32();
    rule.replace = r.i32();
    return rule;
}

// --- ranger and laser ----------------------------------------------------------------

bool operator==(const Pose3d& a, const Pose3d& b)
{
    // Exact comparison, with no tolerance: poses that differ by rounding are unequal, and a pose
    // holding a NaN is not even equal to itself.
    return a.px == b.px && a.py == b.py && a.pz == b.pz && a.roll == b.roll && a.pitch == b.pitch &&
           a.yaw == b.yaw;
}

bool operator==(const Box3d& a, const Box3d& b)
{
    return a.width == b.width && a.length == b.length && a.height == b.height;
}

namespace {

// Takes 48 bytes; the element size passed to countedLength in decodeGeometry relies on that.
void encodePose3d(Writer& w, const Pose3d& p)
{
    for (double d : {p.px, p.py, p.pz, p.roll, p.pitch, p.yaw})
        w.f64(d);
}

Pose3d decodePose3d(Reader& r)
{
    Pose3d p;
    for (double* d : {&p.px, &p.py, &p.pz, &p.roll, &p.pitch, &p.yaw})
        *d = r.f64();
    return p;
}

void encodeBox3d(Writer& w, const Box3d& b)
{
    w.f64(b.width);
    w.f64(b.length);
    w.f64(b.height);
}

// Takes 24 bytes, the other element size decodeGeometry relies on.
Box3d decodeBox3d(Reader& r)
{
    Box3d b;
    b.width = r.f64();
    b.length = r.f64();
    b.height = r.f64();
    return b;
}

// A counted array's length, as Player bounds it: at most the count field before it (and
// the capacity, and what the bytes left hold). The array's own length is what counts.
uint32_t countedLength(Reader& r, uint32_t capacity, size_t elementSize)
{
    const uint32_t count = r.u32();
    if (count > capacity)
        throw DecodeError("count " + std::to_string(count) + " exceeds its capacity " +
                          std::to_string(capacity));
    // The count becomes the capacity of the array: count 10 with length 3 returns 3, count 10 with
    // length 12 throws. On return the body is known to hold all the elements, so callers may
    // allocate for them at once.
    return r.arrayLength(count, elementSize);
}

void encodeDoubles(Writer& w, const double* values, uint32_t count)
{
    // The first is the count field, the second the array's own length; countedLength reads the
    // pair. Three values take 8 + 24 = 32 bytes, and with a count of 0 the pointer is not read.
    w.u32(count);
    w.u32(count);
    for (uint32_t i = 0; i < count; ++i)
        w.f64(values[i]);
}

std::vector<double> decodeDoubles(Reader& r, uint32_t capacity)
{
    const uint32_t n = countedLength(r, capacity, 8);
    // Sized only after countedLength has accepted n, so a false count can't cause a large
    // allocation.
    std::vector<double> values(n);
    for (double& d : values)
        d = r.f64();
    return values;
}

void encodeFloats(Writer& w, const std::vector<float>& values)
{
    // Nothing is cut here, so the caller must stay within the capacity the matching decodeFloats
    // call allows, or the receiver refuses the body.
    const uint32_t n = uint32_t(values.size());
    w.u32(n);
    w.u32(n);
    for (float f : values)
        w.f32(f);
}

std::vector<float> decodeFloats(Reader& r, uint32_t capacity)
{
    const uint32_t n = countedLength(r, capacity, 4);
    std::vector<float> values(n);
    for (float& f : values)
        f = r.f32();
    return values;
}

void encodeBytes(Writer& w, const std::vector<uint8_t>& bytes)
{
    const uint32_t n = uint32_t(bytes.size());
    // One count is enough here because opaque() writes the second itself. Five bytes take 4 + 4 +
    // 8 = 16 with the padding.
    w.u32(n);
    w.opaque(bytes.data(), n);
}

std::vector<uint8_t> decodeBytes(Reader& r, uint32_t capacity)
{
    const uint32_t count = r.u32();
    if (count > capacity)
        throw DecodeError("count " + std::to_string(count) + " exceeds its capacity " +
                          std::to_string(capacity));
    uint32_t n = 0;
    // The bytes are packed and padded as a block, so this reads an opaque and not an array of
    // 4-byte units. They are copied out, and unlike a camera image they outlive the body.
    const uint8_t* data = r.opaque(count, &n);
    return std::vector<uint8_t>(data, data + n);
}

void encodeGeometry(Writer& w, const RangerGeometry& g)
{
    encodePose3d(w, g.pose);
    encodeBox3d(w, g.size);
    // The two arrays are counted separately and may differ in length. Two poses and one size give
    // 88 + 96 + 24 = 208 bytes, where the 88 includes both pairs of counts.
    const uint32_t poses = uint32_t(g.elementPoses.size());
    w.u32(poses);
    w.u32(poses);
    for (const Pose3d& p : g.elementPoses)
        encodePose3d(w, p);
    const uint32_t sizes = uint32_t(g.elementSizes.size());
    w.u32(sizes);
    w.u32(sizes);
    for (const Box3d& b : g.elementSizes)
        encodeBox3d(w, b);
}

RangerGeometry decodeGeometry(Reader& r)
{
    RangerGeometry g;
    g.pose = decodePose3d(r);
    g.size = decodeBox3d(r);
    // 48 and 24 are the sizes on the wire, not sizeof, and must follow any change to decodePose3d
    // and decodeBox3d. The number of sizes is not compared with the number of poses, so callers
    // can't index one by the other unchecked.
    const uint32_t poses = countedLength(r, kMaxRangerElements, 48);
    g.elementPoses.resize(poses);
    for (Pose3d& p : g.elementPoses)
        p = decodePose3d(r);
    const uint32_t sizes = countedLength(r, kMaxRangerElements, 24);
    g.elementSizes.resize(sizes);
    for (Box3d& b : g.elementSizes)
        b = decodeBox3d(r);
    return g;
}

void encodeConfig(Writer& w, const RangerConfig& c)
{
    // Seven doubles in wire order, the same as in decodeConfig; kRangerConfigSize depends on their
    // number.
    for (double d :
         {c.minAngle, c.maxAngle, c.angularRes, c.minRange, c.maxRange, c.rangeRes, c.frequency})
        w.f64(d);
}

RangerConfig decodeConfig(Reader& r)
{
    RangerConfig c;
    for (double* d : {&c.minAngle, &c.maxAngle, &c.angularRes, &c.minRange, &c.maxRange,
                      &c.rangeRes, &c.frequency})
        *d = r.f64();
    return c;
}

void encodeScan(Writer& w, const LaserScan& s)
{
    // The fixed part is 36 bytes: four floats, two pairs of counts and the id. With 181 ranges and
    // 181 intensities the scan takes 36 + 724 + 184 = 944 bytes, the figure laserScanSize gives
    // for the reserve.
    w.f32(s.minAngle);
    w.f32(s.maxAngle);
    w.f32(s.resolution);
    w.f32(s.maxRange);
    encodeFloats(w, s.ranges);
    encodeBytes(w, s.intensity);
    w.u32(s.id);
}

LaserScan decodeScan(Reader& r)
{
    LaserScan s;
    s.minAngle = r.f32();
    s.maxAngle = r.f32();
    s.resolution = r.f32();
    s.maxRange = r.f32();
    // Ranges and intensities are bounded separately and their counts may differ; a scan without
    // intensities is valid.
    s.ranges = decodeFloats(r, kMaxRangeCount);
    s.intensity = decodeBytes(r, kMaxRangeCount);
    s.id = r.u32();
    return s;
}

} // namespace

void encodeRangerValues(std::vector<uint8_t>& out, const double* values, uint32_t count)
{
    // Room for the whole body at once, on top of what out already holds, saves the Writer from
    // reallocating while it appends value by value. It changes the capacity only, not the
    // contents.
    out.reserve(out.size() + size_t(rangerValuesSize(count)));
    Writer w(out);
    encodeDoubles(w, values, count);
}

void encode(std::vector<uint8_t>& out, const RangerValues& v)
{
    encodeRangerValues(out, v.values.data(), uint32_t(v.values.size()));
}

RangerValues decodeRangerValues(const uint8_t* body, size_t size)
{
    Reader r(body, size);
    RangerValues v;
    v.values = decodeDoubles(r, kMaxRangeCount);
    expectEnd(r, "ranger values");
    return v;
}

void encode(std::vector<uint8_t>& out, const RangerGeometry& g)
{
    Writer w(out);
    encodeGeometry(w, g);
}

RangerGeometry decodeRangerGeometry(const uint8_t* body, size_t size)
{
    Reader r(body, size);
    RangerGeometry g = decodeGeometry(r);
    expectEnd(r, "ranger geometry");
    return g;
}

void encode(std::vector<uint8_t>& out, const RangerConfig& c)
{
    Writer w(out);
    encodeConfig(w, c);
}

RangerConfig decodeRangerConfig(const uint8_t* body, size_t size)
{
    expectSize(size, kRangerConfigSize, "ranger configuration");
    Reader r(body, size);
    // The exact size was checked above, so nothing can be left over after the seven doubles.
    return decodeConfig(r);
}

void encode(std::vector<uint8_t>& out, const RangerValuesStamped& s)
{
    Writer w(out);
    encodeDoubles(w, s.data.values.data(), uint32_t(s.data.values.size()));
    // The flag only tells the receiver whether the geometry means something. The geometry is
    // written either way, and so is the configuration below; with no values and no elements the
    // body is 8 + 4 + 88 + 4 + 56 = 160 bytes.
    w.u32(s.haveGeom ? 1 : 0);
    encodeGeometry(w, s.geom);
    w.u32(s.haveConfig ? 1 : 0);
    encodeConfig(w, s.config);
}

RangerValuesStamped decodeRangerValuesStamped(const uint8_t* body, size_t size)
{
    Reader r(body, size);
    RangerValuesStamped s;
    s.data.values = decodeDoubles(r, kMaxRangeCount);
    s.haveGeom = r.u8() != 0;
    // Read whatever haveGeom says: skipping it when the flag is off would put the reads that
    // follow out of step.
    s.geom = decodeGeometry(r);
    s.haveConfig = r.u8() != 0;
    s.config = decodeConfig(r);
    expectEnd(r, "stamped ranger values");
    return s;
}

void encode(std::vector<uint8_t>& out, const PowerState& p)
{
    Writer(out).u32(p.state & 0xffu);
}

PowerState decodePowerState(const uint8_t* body, size_t size)
{
    expectSize(size, 4, "power request");
    Reader r(body, size);
    return PowerState{r.u8()};
}

void encode(std::vector<uint8_t>& out, const LaserScan& s)
{
    // Must keep to the layout encodeScan writes; a wrong figure would cost reallocations, not
    // correctness, since the Writer still grows as needed.
    out.reserve(out.size() + size_t(laserScanSize(s.ranges.size(), s.intensity.size())));
    Writer w(out);
    encodeScan(w, s);
}

LaserScan decodeLaserScan(const uint8_t* body, size_t size)
{
    Reader r(body, size);
    LaserScan s = decodeScan(r);
    expectEnd(r, "laser scan");
    return s;
}

void encode(std::vector<uint8_t>& out, const LaserScanPose& s)
{
    Writer w(out);
    encodeScan(w, s.scan);
    // The pose follows the scan's variable part, so its offset depends on the scan: at 36 for an
    // empty one, which makes the smallest body 60 bytes.
    w.f64(s.px);
    w.f64(s.py);
    w.f64(s.pa);
}

LaserScanPose decodeLaserScanPose(const uint8_t* body, size_t size)
{
    Reader r(body, size);
    LaserScanPose s;
    s.scan = decodeScan(r);
    s.px = r.f64();
    s.py = r.f64();
    s.pa = r.f64();
    expectEnd(r, "laser scan with pose");
    return s;
}

void encode(std::vector<uint8_t>& out, const LaserScanAngle& s)
{
    Writer w(out);
    // Starts with the maximum range alone, with no angle limits or resolution, as the angles are
    // sent one by one. Empty arrays leave 4 + 3 x 8 + 4 = 32 bytes.
    w.f32(s.maxRange);
    encodeFloats(w, s.ranges);
    encodeFloats(w, s.angles);
    encodeBytes(w, s.intensity);
    w.u32(s.id);
}

LaserScanAngle decodeLaserScanAngle(const uint8_t* body, size_t size)
{
    Reader r(body, size);
    LaserScanAngle s;
    s.maxRange = r.f32();
    s.ranges = decodeFloats(r, kMaxRangeCount);
    // Ranges and angles are not checked to be equally many; code that pairs them must compare the
    // sizes itself.
    s.angles = decodeFloats(r, kMaxRangeCount);
    s.intensity = decodeBytes(r, kMaxRangeCount);
    s.id = r.u32();
    expectEnd(r, "laser scan with angles");
    return s;
}

void encode(std::vector<uint8_t>& out, const LaserGeometry& g)
{
    Writer w(out);
    encodePose3d(w, g.pose);
    encodeBox3d(w, g.size);
}

LaserGeometry decodeLaserGeometry(const uint8_t* body, size_t size)
{
    expectSize(size, kLaserGeometrySize, "laser geometry");
    Reader r(body, size);
    LaserGeometry g;
    g.pose = decodePose3d(r);
    g.size = decodeBox3d(r);
    return g;
}

void encode(std::vector<uint8_t>& out, const LaserConfig& c)
{
    Writer w(out);
    w.f32(c.minAngle);
    w.f32(c.maxAngle);
    w.f32(c.resolution);
    w.f32(c.maxRange);
    w.f32(c.rangeRes);
    // The one field here that is not a float, a byte in a 4-byte unit between the range resolution
    // and the frequency.
    w.u32(c.intensity & 0xffu);
    w.f32(c.scanningFrequency);
}

LaserConfig decodeLaserConfig(const uint8_t* body, size_t size)
{
    expectSize(size, kLaserConfigSize, "laser configuration");
    Reader r(body, size);
    LaserConfig c;
    c.minAngle = r.f32();
    c.maxAngle = r.f32();
    c.resolution = r.f32();
    c.maxRange = r.f32();
    c.rangeRes = r.f32();
    c.intensity = r.u8();
    c.scanningFrequency = r.f32();
    return c;
}

void encode(std::vector<uint8_t>& out, const LaserId& i)
{
    Writer(out).u32(i.serialNumber);
}

LaserId decodeLaserId(const uint8_t* body, size_t size)
{
    expectSize(size, 4, "laser id");
    return LaserId{Reader(body, size).u32()};
}

void encode(std::vector<uint8_t>& out, const LaserFilter& f)
{
    Writer w(out);
    w.u32(f.filterType & 0xffu);
    // Parameters after the eighth are dropped so that decodeLaserFilter, which has the same bound,
    // accepts the result. Three parameters give 12 + 12 = 24 bytes.
    const uint32_t n = uint32_t(std::min<size_t>(f.parameters.size(), kMaxLaserFilterParams));
    w.u32(n);
    w.u32(n);
    for (uint32_t i = 0; i < n; ++i)
        w.f32(f.parameters[i]);
}

LaserFilter decodeLaserFilter(const uint8_t* body, size_t size)
{
    Reader r(body, size);
    LaserFilter f;
    f.filterType = r.u8();
    f.parameters = decodeFloats(r, kMaxLaserFilterParams);
    expectEnd(r, "laser filter request");
    return f;
}

// --- whole messages -----------------------------------------------------------------

void encode(std::vector<uint8_t>& out, const ClientBody& b)
{
    std::visit(
        [&](const auto& v) {
            // Monostate has to be kept out: it converts to a ClientBody, so the call below would
            // choose this same function and recurse without end. A new alternative needs an
            // encoder of its own for the same reason.
            if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>)
                encode(out, v);
        },
        b);
}

Header makeHeader(const DeviceAddress& aAddr, uint32_t aType, uint32_t aSubtype, double aTimestamp,
                  uint32_t aSize, uint32_t aSeq)
{
    // Copies the values as given; narrow fields are cut to their width only when encodeHeader
    // writes them.
    Header h;
    h.host = aAddr.host;
    h.robot = aAddr.robot;
    h.interf = aAddr.interf;
    h.index = aAddr.index;
    h.type = aType;
    h.subtype = aSubtype;
    h.timestamp = aTimestamp;
    h.seq = aSeq;
    h.size = aSize;
    return h;
}

DeviceAddress clientAddress(uint32_t aInterf, uint32_t aIndex, uint32_t aServerPort)
{
    // With server port 6665, position2d index 0 gets {0, 6665, 4, 0}, and the player device gets
    // {0, 0, 1, 0}.
    return DeviceAddress{0, aInterf == kPlayerInterface ? 0 : aServerPort, aInterf, aIndex};
}

std::vector<uint8_t> message(Header h, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> out(kHeaderSize + body.size());
    // Overrides the size the header came with. h is a copy, so the caller's header keeps its own
    // value.
    h.size = uint32_t(body.size());
    encodeHeader(out.data(), h);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!body.empty())
        std::memcpy(out.data() + kHeaderSize, body.data(), body.size());
    return out;
}

std::vector<uint8_t> deviceRequestMessage(const DeviceAddress& aDevice, uint32_t aAccess)
{
    // driverName stays empty, as a request carries none, so the body is 28 bytes and the whole
    // message 68.
    DeviceRequest r;
    r.host = aDevice.host;
    r.robot = aDevice.robot;
    r.interf = aDevice.interf;
    r.index = aDevice.index;
    r.access = aAccess;
    std::vector<uint8_t> body;
    encode(body, r);
    // The header goes to the player interface, index 0, on the same host and robot; the device to
    // open or close is named only in the body.
    return message(makeHeader({aDevice.host, aDevice.robot, kPlayerInterface, 0}, kRequest,
                              kPlayerReqDev, wallClock()),
                   body);
}

std::vector<uint8_t> message(Header h)
{
    // The empty braces become an empty body vector and choose the two-argument overload.
    return message(h, {});
}

std::array<uint8_t, kBannerSize> banner(const std::string& version)
{
    std::array<uint8_t, kBannerSize> out{};
    std::string text = std::string(kBannerPrefix) + version;
    // The prefix takes 9 of the 31 usable bytes, which leaves 22 for the version; a longer one is
    // cut there.
    text.resize(std::min(text.size(), kBannerSize - 1)); // the last byte stays 0
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

bool isPlayerBanner(const uint8_t* data, size_t size)
{
    // sizeof counts the literal's terminating zero, which is not compared, so n is 9. Those 9
    // bytes are enough for a match: neither the version nor the full 32-byte length is checked
    // here.
    const size_t n = sizeof(kBannerPrefix) - 1;
    return size >= n && std::memcmp(data, kBannerPrefix, n) == 0;
}

} // namespace protocol
