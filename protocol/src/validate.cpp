/*
 * Checks a message body that a client sends against the layout its interface, type and subtype
 * call for, and returns a verdict with the fields worth keeping. checkClientMessage filters on
 * interface and type, then hands a Layout cursor to one function per interface, which picks the
 * layout by subtype. Reads go in wire order, since each moves the cursor the next one starts from.
 * A failed read is remembered rather than thrown, so the functions read straight on and verdict
 * looks once at the end. Most laser and ranger requests with a body go to the codec instead, whose
 * DecodeError becomes an invalid verdict.
 */
#include "protocol/validate.h"

#include "protocol/xdr.h"

#include <algorithm>
#include <cmath>

namespace protocol {

namespace {

// Reads a body field by field, each once, into what the caller keeps of it; the first field
// that does not fit stops it with the reason.
class Layout
{
public:
    // Keeps the pointer and does not copy the bytes, so the body must outlive the Layout. What
    // opaque returns is a copy and may outlast both.
    Layout(const uint8_t* aBody, size_t aSize) : mBody(aBody), mSize(aSize) {}

    // The reason doubles as the error flag, so a text given to fail must not be empty.
    bool ok() const { return mWhy.empty(); }
    // A layout of one size: the size is checked first, for a plain reason.
    void sized(size_t aExpected, const char* aWhat)
    {
        // A mismatch does not return to the caller early: it marks the layout failed, after which
        // the reads that follow give zeros or do nothing and verdict reports this reason.
        if (mSize != aExpected)
            fail(std::string(aWhat) + ": body of " + std::to_string(mSize) + " bytes, expected " +
                 std::to_string(aExpected));
    }
    const std::string& why() const { return mWhy; }

    uint32_t u32(const char* aField)
    {
        // After a failure the reads yield 0 without touching the body. Callers may compute with
        // that 0, because verdict drops the decoded fields once a reason is set.
        if (!ok())
            return 0;
        // mAt never passes mSize, so this subtraction cannot wrap. Written as mAt + 4 > mSize, the
        // test would lean on the sum not overflowing instead.
        if (mSize - mAt < 4) {
            fail(std::string("body ends before ") + aField);
            return 0;
        }
        const uint32_t v = getU32(mBody + mAt);
        mAt += 4;
        return v;
    }
    // A u8 travels in four bytes; Player keeps the low eight bits; a u16 its low sixteen.
    uint32_t u8(const char* aField) { return u32(aField) & 0xffu; }
    uint32_t u16(const char* aField) { return u32(aField) & 0xffffu; }
    void skip(size_t aBytes, const char* aField)
    {
        if (ok() && mSize - mAt < aBytes)
            fail(std::string("body ends before the end of ") + aField);
        else if (ok())
            mAt += aBytes;
    }
    // aCount doubles, into aOut when given.
    void f64(size_t aCount, const char* aField, double* aOut = nullptr)
    {
        // The start is saved because skip moves mAt past the whole run. When the run does not fit,
        // skip fails, ok() turns false and the loop reads nothing.
        const size_t at = mAt;
        skip(8 * aCount, aField);
        for (size_t i = 0; aOut && ok() && i < aCount; ++i)
            aOut[i] = getF64(mBody + at + 8 * i);
    }
    // A pose a server is to take (x, y, heading), into aOut when given: finite and within
    // bounds, for Stage brings a heading into range one turn at a time (2e300 rad hangs it).
    void pose(size_t aLengths, size_t aAngles, const char* aField, double* aOut = nullptr)
    {
        // Lengths come first, then angles: with pose(2, 1) indexes 0 and 1 are held to the
        // distance bound and index 2 to the angle bound. A failure midway leaves aOut partly
        // filled.
        for (size_t i = 0; i < aLengths + aAngles && ok(); ++i) {
            if (mSize - mAt < 8)
                return fail(std::string("body ends before the end of ") + aField);
            const double v = getF64(mBody + mAt);
            const double bound = i < aLengths ? kMaxClientDistance : kMaxClientAngle;
            // Negated on purpose: a NaN compares false with everything, so fabs(v) > bound would
            // let it through, while this form refuses it along with the infinities.
            if (!(std::fabs(v) <= bound))
                return fail(std::string(aField) + ": " + std::to_string(v) + " beyond +-" +
                            std::to_string(int64_t(bound)));
            if (aOut)
                aOut[i] = v;
            mAt += 8;
        }
    }
    void f32(size_t aCount, const char* aField) { skip(4 * aCount, aField); }
    // A byte array after its count field: a u32 length equal to that count and at most
    // aMax, the bytes, zero to three bytes of padding. With aString the bytes are a C
    // string: at least one, the last a zero. Returns the text up to its first zero (a
    // driver's name, as the codec reads one).
    std::string opaque(uint32_t aCount, uint32_t aMax, const char* aField, bool aString = false)
    {
        // The length travels twice, as the count field read by the caller and again here before
        // the bytes. The two must agree, so that a reader trusting either one sees the same array.
        const uint32_t n = u32(aField);
        if (!ok())
            return {};
        if (n != aCount) {
            fail(std::string(aField) + " of " + std::to_string(n) + " bytes, its count says " +
                 std::to_string(aCount));
            return {};
        }
        // Comes before padded(n), so the rounding up works only on a length already held to aMax
        // and not on whatever 32-bit number arrived.
        if (n > aMax) {
            fail(std::string(aField) + " of " + std::to_string(n) + " bytes, longer than " +
                 std::to_string(aMax));
            return {};
        }
        if (mSize - mAt < padded(n)) {
            fail(std::string("body ends within ") + aField);
            return {};
        }
        // The n == 0 test must stay first: with no bytes, n - 1 would point outside the array.
        if (aString && (n == 0 || mBody[mAt + n - 1] != 0)) {
            fail(std::string(aField) + " is not a string ending in a zero");
            return {};
        }
        const char* text = reinterpret_cast<const char*>(mBody + mAt);
        // The cursor passes the padding too: a name of 5 bytes takes 8, and the next field starts
        // on a multiple of four.
        mAt += size_t(padded(n));
        // The search is limited to n bytes, so a text without a zero is returned whole and the
        // padding is never part of it. The bytes "ab", 0, "c" give "ab".
        return std::string(text, std::find(text, text + n, '\0'));
    }
    void oneOf(uint32_t aValue, std::initializer_list<uint32_t> aAllowed, const char* aField)
    {
        // A value read after a failure is a made-up 0, so it is not judged here.
        if (!ok())
            return;
        for (uint32_t a : aAllowed)
            if (a == aValue)
                return;
        fail(std::string(aField) + " " + std::to_string(aValue) + " is not one Player defines");
    }
    // The layout is complete: nothing may follow.
    bool end()
    {
        // Catches trailing bytes. It is also what makes a null request demand an empty body:
        // nothing was read, mAt is 0, and so mSize must be 0.
        if (ok() && mAt != mSize)
            fail("body of " + std::to_string(mSize) + " bytes, its layout takes " +
                 std::to_string(mAt));
        return ok();
    }

private:
    void fail(std::string aWhy)
    {
        // Keeps the first reason only; later ones would be consequences of it.
        if (mWhy.empty())
            mWhy = std::move(aWhy);
    }
    const uint8_t* mBody;
    size_t mSize;
    size_t mAt = 0;
    std::string mWhy;
};

const char* nameOf(uint32_t aInterf)
{
    switch (aInterf) {
    case kLaserInterface:
        return "laser";
    case kSimulationInterface:
        return "simulation";
    case kRangerInterface:
        return "ranger";
    default:
        return interfaceName(aInterf);
    }
}

ClientCheck invalid(std::string aWhy)
{
    return {ClientCheck::Invalid, std::move(aWhy), {}};
}

// The layout read to its end: valid, with what was decoded of it.
ClientCheck verdict(Layout& l, ClientBody aBody = {})
{
    // end() has to run before why(), since it may itself set the reason. The conditional
    // guarantees that order, and aBody is moved out only when the layout held.
    return l.end() ? ClientCheck{ClientCheck::Valid, {}, std::move(aBody)} : invalid(l.why());
}

ClientCheck noSuchSubtype(const Header& h)
{
    return invalid(std::string("no ") + typeName(h.type) + " of subtype " +
                   std::to_string(h.subtype) + " in the " + nameOf(h.interf) + " interface");
}

DeviceAddress deviceAddress(Layout& l)
{
    // Four fields of four bytes, 16 in all. They are read in separate statements so that their
    // order on the wire is plain.
    DeviceAddress a;
    a.host = l.u32("the address's host");
    a.robot = l.u32("the address's robot");
    a.interf = l.u16("the address's interface");
    a.index = l.u16("the address's index");
    return a;
}

ClientCheck player(const Header& h, Layout& l)
{
    if (h.type != kRequest)
        return noSuchSubtype(h);
    switch (h.subtype) {
    case kPlayerReqDevList:
    case kPlayerReqData:
        break; // null requests
    case kPlayerReqDriverInfo: {
        DriverInfo info;
        info.addr = deviceAddress(l);
        const uint32_t count = l.u32("driver_name_count");
        info.driverName = l.opaque(count, kDriverNameCapacity, "driver_name");
        return verdict(l, std::move(info));
    }
    case kPlayerReqDev: {
        const DeviceAddress a = deviceAddress(l);
        // Members of a braced list are evaluated left to right, so access is read here, after the
        // address. The name is filled in below, once its count has been read.
        DeviceRequest r{a.host, a.robot, a.interf, a.index, l.u8("access"), {}};
        l.oneOf(r.access, {kAccessOpen, kAccessClose}, "access");
        const uint32_t count = l.u32("driver_name_count");
        r.driverName = l.opaque(count, kDriverNameCapacity, "driver_name");
        return verdict(l, std::move(r));
    }
    case kPlayerReqDataMode: {
        l.sized(4, "data mode request");
        const DataMode m{l.u8("mode")};
        l.oneOf(m.mode, {kDataModePush, kDataModePull}, "mode");
        return verdict(l, m);
    }
    case 7: { // AUTH: the key, at most PLAYER_KEYLEN bytes
        const uint32_t count = l.u32("auth_key_count");
        l.opaque(count, 32, "auth_key");
        break;
    }
    case 8: { // NAMESERVICE: a robot's name and its port
        const uint32_t count = l.u32("name_count");
        l.opaque(count, kDriverNameCapacity, "name");
        l.u32("port");
        break;
    }
    case kPlayerReqAddReplaceRule: {
        // Five fields of four bytes. They are signed in the rule, so 0xffffffff on the wire
        // becomes -1.
        l.sized(20, "replace rule request");
        int32_t v[5] = {};
        int32_t* at = v;
        for (const char* f : {"interf", "index", "type", "subtype", "replace"})
            *at++ = int32_t(l.u32(f));
        return verdict(l, ReplaceRule{v[0], v[1], v[2], v[3], v[4]});
    }
    default:
        return noSuchSubtype(h);
    }
    return verdict(l);
}

ClientCheck position2d(const Header& h, Layout& l)
{
    if (h.type == kCommand) {
        // Shared scratch for the commands below. For a position command d[0] to d[2] hold the goal
        // pose and d[3] to d[5] the velocity: 48 bytes, and 4 more for state make its 52.
        double d[6] = {};
        switch (h.subtype) {
        case kPosition2dCmdVel: {
            l.sized(kVelocityBodySize, "velocity command");
            l.f64(3, "vel", d);
            const uint32_t state = l.u8("state");
            return verdict(l, Velocity{d[0], d[1], d[2], state});
        }
        case kPosition2dCmdPos: {
            l.sized(52, "position command");
            l.pose(2, 1, "pos", d); // a goal heading of 1e300 hangs Stage as a pose does
            l.f64(3, "vel", d + 3);
            const uint32_t state = l.u8("state");
            return verdict(l, PositionGoal{d[0], d[1], d[2], d[3], d[4], d[5], state});
        }
        case kPosition2dCmdCar:
            l.sized(16, "car command");
            l.f64(2, "velocity and angle", d);
            return verdict(l, CarCommand{d[0], d[1]});
        case kPosition2dCmdVelHead:
            l.sized(16, "heading command");
            l.f64(2, "velocity and angle", d);
            return verdict(l, HeadingCommand{d[0], d[1]});
        default:
            return noSuchSubtype(h);
        }
    }
    if (h.type != kRequest)
        return noSuchSubtype(h);
    switch (h.subtype) {
    case kPosition2dReqGetGeom:
    case kPosition2dReqResetOdom:
        break;
    case kPosition2dReqMotorPower: {
        l.sized(4, "motor power request");
        const MotorPower m{l.u8("state")};
        return verdict(l, m);
    }
    case kPosition2dReqVelocityMode:
        // Read for its length alone: the verdict is valid without a decoded body, as for the other
        // cases that break out of this switch.
        l.u32("value");
        break;
    case kPosition2dReqPositionMode: {
        const PositionMode m{l.u32("state")};
        return verdict(l, m);
    }
    case kPosition2dReqSetOdom: {
        l.sized(24, "odometry request");
        double d[3] = {};
        l.pose(2, 1, "pose", d);
        return verdict(l, Odometry{d[0], d[1], d[2]});
    }
    case 7: // SPEED_PID
    case 8: // POSITION_PID
        l.f32(3, "kp, ki and kd");
        break;
    case 9: // SPEED_PROF
        l.f32(2, "speed and acc");
        break;
    default:
        return noSuchSubtype(h);
    }
    return verdict(l);
}

ClientCheck camera(const Header& h, Layout& l)
{
    if (h.type != kRequest)
        return noSuchSubtype(h);
    switch (h.subtype) {
    case 1: // GET_SOURCE
    case 3: // GET_IMAGE
        break;
    case 2: { // SET_SOURCE
        const uint32_t count = l.u32("norm_count");
        l.opaque(count, kMaxClientName, "norm", true);
        l.u32("source");
        break;
    }
    default:
        return noSuchSubtype(h);
    }
    return verdict(l);
}

ClientCheck simulation(const Header& h, Layout& l)
{
    if (h.type == kCommand) {
        // The three commands share one layout, a single four-byte field, so only the range of the
        // subtype is checked.
        if (h.subtype < 1 || h.subtype > 3) // PAUSE, RESET, SAVE
            return noSuchSubtype(h);
        l.u8("cmd");
        return verdict(l);
    }
    if (h.type != kRequest)
        return noSuchSubtype(h);
    if (h.subtype < 1 || h.subtype > 6)
        return noSuchSubtype(h);
    // Every request names the object, even those Player's comments call null: Stage
    // looks the name up.
    const uint32_t nameCount = l.u32("name_count");
    // The terminating zero counts towards the length: "r0" has a count of 3 and takes 4 bytes with
    // its padding.
    l.opaque(nameCount, kMaxClientName, "name", true);
    switch (h.subtype) {
    case 1: // GET_POSE2D
    case 2: // SET_POSE2D
        // The get request carries a pose as well and is held to the same bounds as the set
        // request. The values are checked but not handed on.
        l.pose(2, 1, "pose");
        break;
    case 3: // GET_POSE3D
    case 4: // SET_POSE3D
        l.pose(3, 3, "pose");
        l.f64(1, "simtime");
        break;
    // Only 5 and 6 get here, as the range check above has turned away the rest. A new subtype
    // needs both that range and this switch changed.
    default: { // GET_PROPERTY, SET_PROPERTY
        const uint32_t propCount = l.u32("prop_count");
        l.opaque(propCount, kMaxClientName, "prop", true);
        l.u32("index");
        const uint32_t valueCount = l.u32("value_count");
        l.opaque(valueCount, 64 * 1024, "value");
        break;
    }
    }
    return verdict(l);
}

// The laser's and the ranger's requests, by their codec (messages.h).
template <typename Decode> ClientCheck decoded(Decode aDecode)
{
    // aDecode runs inside the try, before this returns, so the lambdas may capture by reference.
    // Only DecodeError is turned into a verdict; another exception would pass on to the caller.
    try {
        return {ClientCheck::Valid, {}, aDecode()};
    } catch (const DecodeError& e) {
        return invalid(e.what());
    }
}

ClientCheck laser(const Header& h, const uint8_t* aBody, size_t aSize, Layout& l)
{
    if (h.type != kRequest)
        return noSuchSubtype(h);
    switch (h.subtype) {
    case kLaserReqGetGeom:
    case kLaserReqGetConfig:
    case kLaserReqGetId:
        return verdict(l); // null requests
    case kLaserReqSetConfig:
        // The decoder gets the body itself and l stays unread, so calling verdict(l) here would
        // report a good body as having bytes left over.
        return decoded([&] { return decodeLaserConfig(aBody, aSize); });
    case kLaserReqPower:
        return decoded([&] { return decodePowerState(aBody, aSize); });
    case kLaserReqSetFilter:
        return decoded([&] { return decodeLaserFilter(aBody, aSize); });
    default:
        return noSuchSubtype(h);
    }
}

ClientCheck ranger(const Header& h, const uint8_t* aBody, size_t aSize, Layout& l)
{
    if (h.type != kRequest)
        return noSuchSubtype(h);
    switch (h.subtype) {
    case kRangerReqGetGeom:
    case kRangerReqGetConfig:
        return verdict(l); // null requests
    case kRangerReqPower:
    case kRangerReqIntns:
        return decoded([&] { return decodePowerState(aBody, aSize); });
    case kRangerReqSetConfig:
        return decoded([&] { return decodeRangerConfig(aBody, aSize); });
    default:
        return noSuchSubtype(h);
    }
}

} // namespace

bool knownClientInterface(uint32_t aInterf)
{
    // Must agree with the switch in checkClientMessage: an interface added here but not there
    // would fall to its default and be checked as a ranger message.
    switch (aInterf) {
    case kPlayerInterface:
    case kPosition2dInterface:
    case kLaserInterface:
    case kSimulationInterface:
    case kCameraInterface:
    case kRangerInterface:
        return true;
    default:
        return false;
    }
}

ClientCheck checkClientMessage(const Header& aHeader, const uint8_t* aBody, size_t aSize)
{
    // Tested before the type, so an unknown interface gets its own verdict whatever the message
    // type, and a caller can tell it from a malformed message.
    if (!knownClientInterface(aHeader.interf))
        return {ClientCheck::UnknownInterface,
                "interface " + std::to_string(aHeader.interf) + " is not one the guard knows",
                {}};
    if (aHeader.type != kCommand && aHeader.type != kRequest)
        return invalid(std::string("a client does not send ") + typeName(aHeader.type) +
                       " messages");
    Layout l(aBody, aSize);
    switch (aHeader.interf) {
    case kPlayerInterface:
        return player(aHeader, l);
    case kPosition2dInterface:
        return position2d(aHeader, l);
    case kLaserInterface:
        return laser(aHeader, aBody, aSize, l);
    case kSimulationInterface:
        return simulation(aHeader, l);
    case kCameraInterface:
        return camera(aHeader, l);
    default:
        return ranger(aHeader, aBody, aSize, l);
    }
}

} // namespace protocol
