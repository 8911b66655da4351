// Player 2.1/3.x message layouts: the 40-byte header and the bodies the console and
// the simulator exchange. One codec for both directions, shared by client and server.
#ifndef TOVRIN_PROTOCOL_MESSAGES_H
#define TOVRIN_PROTOCOL_MESSAGES_H

#include "protocol/xdr.h"

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace protocol {

constexpr size_t kBannerSize = 32;
constexpr char kBannerPrefix[] = "Player v.";
constexpr size_t kHeaderSize = 40;
// Largest body accepted from a peer: Player's encoded-message buffer (4 x 8 MiB).
constexpr uint32_t kMaxBodySize = 32u * 1024u * 1024u;
constexpr uint32_t kDriverNameCapacity = 64;

enum MessageType : uint32_t
{
    kData = 1,
    kCommand = 2,
    kRequest = 3,
    kAck = 4,
    kSynch = 5,
    kNack = 6,
};

enum Interface : uint32_t
{
    kPlayerInterface = 1,
    kPosition2dInterface = 4,
    kLaserInterface = 6,
    kCameraInterface = 40,
    kRangerInterface = 62,
};

// Subtypes, by interface.
enum : uint32_t
{
    kPlayerReqDevList = 1,
    kPlayerReqDriverInfo = 2,
    kPlayerReqDev = 3,
    kPlayerReqData = 4,
    kPlayerReqDataMode = 5,
    kPlayerReqAddReplaceRule = 10,
    kPlayerSynchOk = 1,
    kPlayerSynchOverflow = 2,

    kPosition2dDataState = 1,
    kPosition2dDataGeom = 2,
    kPosition2dCmdVel = 1,
    kPosition2dCmdPos = 2,
    kPosition2dCmdCar = 3,
    kPosition2dCmdVelHead = 4,
    kPosition2dReqGetGeom = 1,
    kPosition2dReqMotorPower = 2,
    kPosition2dReqVelocityMode = 3,
    kPosition2dReqPositionMode = 4,
    kPosition2dReqSetOdom = 5,
    kPosition2dReqResetOdom = 6,

    kCameraDataState = 1,

    kRangerDataRange = 1,
    kRangerDataRangeStamped = 2,
    kRangerDataIntns = 3,
    kRangerDataIntnsStamped = 4,
    kRangerDataGeom = 5,
    kRangerReqGetGeom = 1,
    kRangerReqPower = 2,
    kRangerReqIntns = 3,
    kRangerReqSetConfig = 4,
    kRangerReqGetConfig = 5,

    kLaserDataScan = 1,
    kLaserDataScanPose = 2,
    kLaserDataScanAngle = 3,
    kLaserReqGetGeom = 1,
    kLaserReqSetConfig = 2,
    kLaserReqGetConfig = 3,
    kLaserReqPower = 4,
    kLaserReqGetId = 5,
    kLaserReqSetFilter = 6,
};

enum : uint32_t
{
    kLaserFilterMedian = 1,
    kLaserFilterEdge = 2,
    kLaserFilterRange = 3,
    kLaserFilterMean = 4,
};

enum : uint32_t
{
    kDataModePush = 1,
    kDataModePull = 2,
};

enum : uint32_t
{
    kAccessOpen = 1,
    kAccessClose = 2,
    kAccessError = 3,
};

enum : uint32_t
{
    kCameraFormatMono8 = 1,
    kCameraFormatMono16 = 2,
    kCameraFormatRgb565 = 4,
    kCameraFormatRgb888 = 5,
    kCameraCompressionRaw = 0,
    kCameraCompressionJpeg = 1,
};

// "player", "position2d", "laser", "camera", "ranger" or "unknown"
const char* interfaceName(uint32_t interf);
const char* typeName(uint32_t type); // "data", "command", "request", ...

struct Header
{
    uint32_t host = 0;
    uint32_t robot = 0;
    uint32_t interf = 0;
    uint32_t index = 0;
    uint32_t type = 0;
    uint32_t subtype = 0;
    double timestamp = 0;
    uint32_t seq = 0;
    uint32_t size = 0;
};

void encodeHeader(uint8_t* out, const Header& h); // writes kHeaderSize bytes
// Decodes 40 bytes. Rejects a size above kMaxBodySize; like Player, keeps only the low
// bits of the u8/u16 fields. The type itself is not checked here.
Header decodeHeader(const uint8_t* in);

// Splits a byte stream into messages. Returns the bytes a complete message (header and
// body) at the front of data takes, or 0 while it is incomplete; *header is set once
// the header is complete. Throws DecodeError for a header beyond the bound.
size_t completeMessage(const uint8_t* data, size_t size, Header* header);

// Wall-clock seconds since the epoch, as Player stamps messages.
double wallClock();

// --- Bodies -----------------------------------------------------------------------

// player REQ DEV request and reply (open/close a device).
struct DeviceRequest
{
    uint32_t host = 0;
    uint32_t robot = 0;
    uint32_t interf = 0;
    uint32_t index = 0;
    uint32_t access = 0;
    std::string driverName; // without its terminating zero
};
void encode(std::vector<uint8_t>& out, const DeviceRequest& r);
DeviceRequest decodeDeviceRequest(const uint8_t* body, size_t size);

// player REQ DEVLIST reply: devices_count, then the addresses as a counted array
// (the count travels twice). The request has an empty body.
struct DeviceAddress
{
    uint32_t host = 0, robot = 0, interf = 0, index = 0;
};
constexpr uint32_t kMaxDevices = 256;
void encode(std::vector<uint8_t>& out, const std::vector<DeviceAddress>& devices);
std::vector<DeviceAddress> decodeDeviceList(const uint8_t* body, size_t size);

// player REQ DRIVERINFO request and reply: address, driver_name_count, name opaque.
struct DriverInfo
{
    DeviceAddress addr;
    std::string driverName; // without its terminating zero
};
void encode(std::vector<uint8_t>& out, const DriverInfo& info);
DriverInfo decodeDriverInfo(const uint8_t* body, size_t size);

// player REQ DATAMODE; position2d REQ MOTOR_POWER: one u8.
struct DataMode
{
    uint32_t mode = kDataModePull;
};
void encode(std::vector<uint8_t>& out, const DataMode& m);
DataMode decodeDataMode(const uint8_t* body, size_t size);

struct MotorPower
{
    uint32_t state = 1;
};
void encode(std::vector<uint8_t>& out, const MotorPower& m);
MotorPower decodeMotorPower(const uint8_t* body, size_t size);

// position2d CMD VEL: 28 bytes.
struct Velocity
{
    double px = 0, py = 0, pa = 0;
    uint32_t state = 1;
};
constexpr size_t kVelocityBodySize = 28;
void encodeVelocity(uint8_t* out, const Velocity& v); // writes kVelocityBodySize bytes
void encode(std::vector<uint8_t>& out, const Velocity& v);
Velocity decodeVelocity(const uint8_t* body, size_t size);

// position2d CMD POS: the goal pose (m, m, rad), the speeds to go there with (m/s, m/s,
// rad/s) and the motor state; 52 bytes.
struct PositionGoal
{
    double px = 0, py = 0, pa = 0;
    double vx = 0, vy = 0, va = 0;
    uint32_t state = 1;
};
void encode(std::vector<uint8_t>& out, const PositionGoal& g);
PositionGoal decodePositionGoal(const uint8_t* body, size_t size);

// position2d CMD CAR: forward speed (m/s) and steering angle (rad); 16 bytes.
struct CarCommand
{
    double velocity = 0, angle = 0;
};
void encode(std::vector<uint8_t>& out, const CarCommand& c);
CarCommand decodeCarCommand(const uint8_t* body, size_t size);

// position2d CMD VEL_HEAD: forward speed (m/s) and the heading to keep (rad); 16 bytes.
struct HeadingCommand
{
    double velocity = 0, heading = 0;
};
void encode(std::vector<uint8_t>& out, const HeadingCommand& c);
HeadingCommand decodeHeadingCommand(const uint8_t* body, size_t size);

// position2d REQ SET_ODOM: the pose odometry is to report from now (m, m, rad); 24 bytes.
// RESET_ODOM has an empty body.
struct Odometry
{
    double px = 0, py = 0, pa = 0;
};
void encode(std::vector<uint8_t>& out, const Odometry& o);
Odometry decodeOdometry(const uint8_t* body, size_t size);

// position2d REQ POSITION_MODE: 0 velocity control, 1 position control; one u32.
struct PositionMode
{
    uint32_t state = 0;
};
void encode(std::vector<uint8_t>& out, const PositionMode& m);
PositionMode decodePositionMode(const uint8_t* body, size_t size);

// position2d DATA STATE: 52 bytes.
struct Position2dState
{
    double px = 0, py = 0, pa = 0;
    double vx = 0, vy = 0, va = 0;
    bool stall = false;
};
void encode(std::vector<uint8_t>& out, const Position2dState& s);
Position2dState decodePosition2dState(const uint8_t* body, size_t size);

// position2d geometry (GET_GEOM reply, DATA GEOM): 72 bytes.
struct Position2dGeometry
{
    double px = 0, py = 0, pz = 0, roll = 0, pitch = 0, yaw = 0;
    double width = 0, length = 0, height = 0;
};
void encode(std::vector<uint8_t>& out, const Position2dGeometry& g);
Position2dGeometry decodePosition2dGeometry(const uint8_t* body, size_t size);

// camera DATA STATE. On decode, image points into the body (image_count bytes).
struct CameraFrameView
{
    uint32_t width = 0, height = 0, bpp = 0, format = 0, fdiv = 0, compression = 0;
    const uint8_t* image = nullptr;
    uint32_t imageCount = 0;
};
void encode(std::vector<uint8_t>& out, const CameraFrameView& f);
// The same body made in place for an image written into it afterwards: out becomes the
// whole body, its fields and padding set, f.image not read; the image's imageCount bytes
// go at the returned offset. Storage out already has is reused and its image bytes are
// left as they are.
size_t encodeInPlace(std::vector<uint8_t>& out, const CameraFrameView& f);
// Checks every length against the bytes left, the opaque length against image_count,
// and for a raw frame image_count against width x height x bpp / 8.
CameraFrameView decodeCameraFrame(const uint8_t* body, size_t size);

// player SYNCH OVERFLOW: the number of messages dropped.
uint32_t decodeSynchOverflow(const uint8_t* body, size_t size);

// player REQ ADD_REPLACE_RULE: five i32.
struct ReplaceRule
{
    int32_t interf = -1, index = -1, type = -1, subtype = -1, replace = 0;
};
void encode(std::vector<uint8_t>& out, const ReplaceRule& r);
ReplaceRule decodeReplaceRule(const uint8_t* body, size_t size);

// --- ranger and laser ---------------------------------------------------------------

// A pose in 3D (m, m, m, rad, rad, rad) and a box's size (m, m, m): 48 and 24 bytes.
struct Pose3d
{
    double px = 0, py = 0, pz = 0, roll = 0, pitch = 0, yaw = 0;
};
struct Box3d
{
    double width = 0, length = 0, height = 0;
};
bool operator==(const Pose3d& a, const Pose3d& b);
bool operator==(const Box3d& a, const Box3d& b);

// Bounds on what a peer may send: readings in one scan (a 0.1 degree scanner of a full
// circle has 3600), elements of one ranger (a sonar ring has a few dozen). Every count
// is also checked against the bytes left before anything is allocated.
constexpr uint32_t kMaxRangeCount = 65536;
constexpr uint32_t kMaxRangerElements = 1024;
constexpr uint32_t kMaxLaserFilterParams = 8;

// ranger DATA RANGE and DATA INTNS: count, then the counted array of doubles (the count
// travels twice); 8 + 8 n bytes.
struct RangerValues
{
    std::vector<double> values;
};
constexpr uint64_t rangerValuesSize(uint64_t n)
{
    return 8 + 8 * n;
}
void encode(std::vector<uint8_t>& out, const RangerValues& v);
void encodeRangerValues(std::vector<uint8_t>& out, const double* values, uint32_t count);
RangerValues decodeRangerValues(const uint8_t* body, size_t size);

// ranger geometry (GET_GEOM reply, DATA GEOM): the device's pose on the robot and size,
// then one pose and one size per element (in the device's frame), each a counted array;
// 88 + 48 poses + 24 sizes bytes.
struct RangerGeometry
{
    Pose3d pose;
    Box3d size;
    std::vector<Pose3d> elementPoses;
    std::vector<Box3d> elementSizes;
};
constexpr uint64_t rangerGeometrySize(uint64_t poses, uint64_t sizes)
{
    return 88 + 48 * poses + 24 * sizes;
}
void encode(std::vector<uint8_t>& out, const RangerGeometry& g);
RangerGeometry decodeRangerGeometry(const uint8_t* body, size_t size);

// ranger REQ GET_CONFIG reply, REQ SET_CONFIG request and reply: seven doubles, 56 bytes.
struct RangerConfig
{
    double minAngle = 0, maxAngle = 0, angularRes = 0; // rad
    double minRange = 0, maxRange = 0, rangeRes = 0;   // m
    double frequency = 0;                              // Hz
};
constexpr size_t kRangerConfigSize = 56;
void encode(std::vector<uint8_t>& out, const RangerConfig& c);
RangerConfig decodeRangerConfig(const uint8_t* body, size_t size);

// ranger DATA RANGESTAMPED and INTNSSTAMPED: the values, have_geom, the geometry (sent
// whether filled or not), have_config, the configuration.
struct RangerValuesStamped
{
    RangerValues data;
    bool haveGeom = false;
    RangerGeometry geom;
    bool haveConfig = false;
    RangerConfig config;
};
void encode(std::vector<uint8_t>& out, const RangerValuesStamped& s);
RangerValuesStamped decodeRangerValuesStamped(const uint8_t* body, size_t size);

// ranger REQ POWER and REQ INTNS, laser REQ POWER: one u8 (on or off), 4 bytes.
struct PowerState
{
    uint32_t state = 1;
};
void encode(std::vector<uint8_t>& out, const PowerState& p);
PowerState decodePowerState(const uint8_t* body, size_t size);

// laser DATA SCAN: the scan's angles (rad) and maximum range (m) as floats, the counted
// ranges (floats), the counted intensities (opaque bytes), the scan's id;
// 36 + 4 ranges + padded(intensities) bytes.
struct LaserScan
{
    float minAngle = 0, maxAngle = 0, resolution = 0, maxRange = 0;
    std::vector<float> ranges;
    std::vector<uint8_t> intensity;
    uint32_t id = 0;
};
constexpr uint64_t laserScanSize(uint64_t ranges, uint64_t intensities)
{
    return 36 + 4 * ranges + padded(intensities);
}
void encode(std::vector<uint8_t>& out, const LaserScan& s);
LaserScan decodeLaserScan(const uint8_t* body, size_t size);

// laser DATA SCANPOSE: the scan, then the laser's pose in the world (m, m, rad).
struct LaserScanPose
{
    LaserScan scan;
    double px = 0, py = 0, pa = 0;
};
void encode(std::vector<uint8_t>& out, const LaserScanPose& s);
LaserScanPose decodeLaserScanPose(const uint8_t* body, size_t size);

// laser DATA SCANANGLE: maximum range, counted ranges and angles (floats), counted
// intensities (opaque), id.
struct LaserScanAngle
{
    float maxRange = 0;
    std::vector<float> ranges, angles;
    std::vector<uint8_t> intensity;
    uint32_t id = 0;
};
void encode(std::vector<uint8_t>& out, const LaserScanAngle& s);
LaserScanAngle decodeLaserScanAngle(const uint8_t* body, size_t size);

// laser REQ GET_GEOM reply: pose and size, 72 bytes.
struct LaserGeometry
{
    Pose3d pose;
    Box3d size;
};
constexpr size_t kLaserGeometrySize = 72;
void encode(std::vector<uint8_t>& out, const LaserGeometry& g);
LaserGeometry decodeLaserGeometry(const uint8_t* body, size_t size);

// laser REQ GET_CONFIG reply, REQ SET_CONFIG request and reply: five floats, the
// intensity switch (u8), the scanning frequency; 28 bytes.
struct LaserConfig
{
    float minAngle = 0, maxAngle = 0, resolution = 0; // rad
    float maxRange = 0, rangeRes = 0;                 // m
    uint32_t intensity = 0;
    float scanningFrequency = 0; // Hz
};
constexpr size_t kLaserConfigSize = 28;
void encode(std::vector<uint8_t>& out, const LaserConfig& c);
LaserConfig decodeLaserConfig(const uint8_t* body, size_t size);

// laser REQ GET_ID reply: the serial number, 4 bytes.
struct LaserId
{
    uint32_t serialNumber = 0;
};
void encode(std::vector<uint8_t>& out, const LaserId& i);
LaserId decodeLaserId(const uint8_t* body, size_t size);

// laser REQ SET_FILTER: filter type (u8), parameters_count, then the counted array of at
// most kMaxLaserFilterParams floats; 12 + 4 n bytes.
struct LaserFilter
{
    uint32_t filterType = 0;
    std::vector<float> parameters;
};
void encode(std::vector<uint8_t>& out, const LaserFilter& f);
LaserFilter decodeLaserFilter(const uint8_t* body, size_t size);

// --- a client's message decoded ----------------------------------------------------

// The body of a message from a client as its reader decoded it, once: which layout it is
// (the alternative held) and its fields; std::monostate for a body without fields a
// program reads (a null request, a layout only checked, one not decoded). The validator
// (protocol/validate.h) and tovrin-sim's session fill it; the robot-side rules, the relay
// and the log lines read it.
using ClientBody =
    std::variant<std::monostate, Velocity, PositionGoal, CarCommand, HeadingCommand, DeviceRequest,
                 DriverInfo, DataMode, ReplaceRule, MotorPower, PositionMode, Odometry, PowerState,
                 LaserConfig, LaserFilter, RangerConfig>;
// Encodes what b holds with its layout's encoder; nothing for monostate.
void encode(std::vector<uint8_t>& out, const ClientBody& b);

// The header of one message: who sends it or to whom (the device address: host, robot,
// interf, index), its type and subtype, its timestamp; seq and size as given. message()
// sets the size from the body.
Header makeHeader(const DeviceAddress& aAddr, uint32_t aType, uint32_t aSubtype, double aTimestamp,
                  uint32_t aSize = 0, uint32_t aSeq = 0);
// The address a client puts on what it sends: host 0, and robot 0 for the server's own
// device (interface player), the server's port for any other device.
DeviceAddress clientAddress(uint32_t aInterf, uint32_t aIndex, uint32_t aServerPort);

// A whole message (header with size set from the body, then the body).
std::vector<uint8_t> message(Header h, const std::vector<uint8_t>& body);
std::vector<uint8_t> message(Header h); // empty body
// The whole player REQ DEV a client sends to open or close (aAccess) the device at
// aDevice, addressed from aDevice's host and robot and stamped now.
std::vector<uint8_t> deviceRequestMessage(const DeviceAddress& aDevice, uint32_t aAccess);

// The 32-byte greeting: "Player v." + version, zero filled (version cut to fit).
std::array<uint8_t, kBannerSize> banner(const std::string& version);
bool isPlayerBanner(const uint8_t* data, size_t size);

} // namespace protocol

#endif
