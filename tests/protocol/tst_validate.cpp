// protocol::checkClientMessage: every layout a client may send, as libplayerc sends it, is
// Valid; the same bodies a byte short or four bytes long are not; the codes and capacities
// it uses are Player's own (the kit's headers, when the kit is there).
#include "protocol/validate.h"
#include "protocol/xdr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#ifdef TOVRIN_KIT_HEADERS
#include <libplayerinterface/player.h>
#endif

using namespace protocol;
using Bytes = std::vector<uint8_t>;

namespace {

struct Layout
{
    // Used twice: as the suffix of the test's name, so it must be unique and alphanumeric, and as
    // the key by which decodedLayouts() refers to the row.
    const char* name;
    uint32_t interf, type, subtype;
    // A body with exactly the length its layout takes. The tests derive the shorter and the longer
    // ones from it.
    Bytes body;
};

// Grows the buffer by one word and writes into its last four bytes. The address is taken after
// resize, which may have moved the storage.
Bytes words(std::initializer_list<uint32_t> aWords)
{
    Bytes b;
    for (uint32_t w : aWords) {
        b.resize(b.size() + 4);
        putU32(b.data() + b.size() - 4, w);
    }
    return b;
}

// The same in steps of eight bytes, as a double takes two words.
Bytes doubles(std::initializer_list<double> aValues)
{
    Bytes b;
    for (double v : aValues) {
        b.resize(b.size() + 8);
        putF64(b.data() + b.size() - 8, v);
    }
    return b;
}

// A counted string as Player sends one: count, length, bytes with their zero, padding.
Bytes text(const std::string& aText)
{
    // The terminating zero belongs to the count: "r0" counts 3 and "robot" 6.
    const uint32_t n = uint32_t(aText.size() + 1);
    Bytes b = words({n, n});
    b.insert(b.end(), aText.begin(), aText.end());
    // resize fills with zeros, which supplies the terminator and the padding at once. For "r0",
    // padded(3) is 4, so two zeros follow the two letters and the whole string takes 8 + 4 = 12
    // bytes.
    b.resize(b.size() + size_t(padded(n) - aText.size()));
    return b;
}

// Joins the parts as they are and pads nothing in between, so a part that is not a multiple of
// four has to bring its own zeros, as the key and the name in the first rows below do.
Bytes cat(std::initializer_list<Bytes> aParts)
{
    Bytes b;
    for (const Bytes& p : aParts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

const std::vector<Layout>& layouts()
{
    // The subtypes are plain numbers, as are the interfaces 1 and 4, so a constant changed by
    // mistake in the protocol headers does not change the table along with it. Counted fields
    // stand as count and length, both 0 for an empty name. The longer bodies add up from their
    // parts: simulationGetProperty is 12 bytes for "r0", 16 for "color", three words and a value
    // of 4 bytes, 44 in all.
    static const std::vector<Layout> all = {
        {"playerDevList", 1, kRequest, 1, {}},
        {"playerDriverInfo", 1, kRequest, 2, words({0, 0, 4, 0, 0, 0})},
        {"playerDevOpen", 1, kRequest, 3, words({0, 0, 4, 0, 1, 0, 0})},
        {"playerDevClose", 1, kRequest, 3, words({0, 6665, 40, 0, 2, 0, 0})},
        {"playerData", 1, kRequest, 4, {}},
        {"playerDataModePush", 1, kRequest, 5, words({1})},
        {"playerDataModePull", 1, kRequest, 5, words({2})},
        {"playerAuth", 1, kRequest, 7, cat({words({3, 3}), Bytes{'k', 'e', 'y', 0}})},
        {"playerNameService", 1, kRequest, 8,
         cat({words({2, 2}), Bytes{'r', '0', 0, 0}, words({6665})})},
        {"playerReplaceRule", 1, kRequest, 10, words({uint32_t(-1), uint32_t(-1), 1, 1, 1})},
        {"position2dVelocity", 4, kCommand, 1, cat({doubles({0.1, 0, 0.5}), words({1})})},
        {"position2dGoal", 4, kCommand, 2, cat({doubles({1, 2, 0.5, 0.1, 0, 0.1}), words({1})})},
        {"position2dCar", 4, kCommand, 3, doubles({0.1, 0.2})},
        {"position2dHeading", 4, kCommand, 4, doubles({0.1, -3})},
        {"position2dGetGeom", 4, kRequest, 1, {}},
        {"position2dMotorPower", 4, kRequest, 2, words({1})},
        {"position2dVelocityMode", 4, kRequest, 3, words({0})},
        {"position2dPositionMode", 4, kRequest, 4, words({1})},
        {"position2dSetOdom", 4, kRequest, 5, doubles({1, 2, 3})},
        {"position2dResetOdom", 4, kRequest, 6, {}},
        {"position2dSpeedPid", 4, kRequest, 7, words({0, 0, 0})},
        {"position2dPositionPid", 4, kRequest, 8, words({0, 0, 0})},
        {"position2dSpeedProfile", 4, kRequest, 9, words({0, 0})},
        {"laserGetGeom", kLaserInterface, kRequest, 1, {}},
        {"laserSetConfig", kLaserInterface, kRequest, 2, words({0, 0, 0, 0, 0, 1, 0})},
        {"laserGetConfig", kLaserInterface, kRequest, 3, {}},
        {"laserPower", kLaserInterface, kRequest, 4, words({1})},
        {"laserGetId", kLaserInterface, kRequest, 5, {}},
        {"laserSetFilter", kLaserInterface, kRequest, 6, words({1, 2, 2, 0, 0})},
        {"simulationPause", kSimulationInterface, kCommand, 1, words({0})},
        {"simulationReset", kSimulationInterface, kCommand, 2, words({0})},
        {"simulationSave", kSimulationInterface, kCommand, 3, words({0})},
        {"simulationGetPose2d", kSimulationInterface, kRequest, 1,
         cat({text("r0"), doubles({0, 0, 0})})},
        {"simulationSetPose2d", kSimulationInterface, kRequest, 2,
         cat({text("r0"), doubles({1, 2, -3})})},
        {"simulationGetPose3d", kSimulationInterface, kRequest, 3,
         cat({text("robot"), doubles({0, 0, 0, 0, 0, 0, 0})})},
        {"simulationSetPose3d", kSimulationInterface, kRequest, 4,
         cat({text("robot"), doubles({1, 2, 3, 0.1, 0.2, 0.3, 5})})},
        {"simulationGetProperty", kSimulationInterface, kRequest, 5,
         cat({text("r0"), text("color"), words({0, 4, 4}), Bytes(4)})},
        {"simulationSetProperty", kSimulationInterface, kRequest, 6,
         cat({text("r0"), text("color"), words({0, 3, 3}), Bytes{1, 2, 3, 0}})},
        {"cameraGetSource", kCameraInterface, kRequest, 1, {}},
        {"cameraSetSource", kCameraInterface, kRequest, 2, cat({text("pal"), words({1})})},
        {"cameraGetImage", kCameraInterface, kRequest, 3, {}},
        {"rangerGetGeom", kRangerInterface, kRequest, 1, {}},
        {"rangerPower", kRangerInterface, kRequest, 2, words({1})},
        {"rangerIntensities", kRangerInterface, kRequest, 3, words({0})},
        {"rangerSetConfig", kRangerInterface, kRequest, 4, doubles({-1, 1, 0.01, 0, 8, 0, 10})},
        {"rangerGetConfig", kRangerInterface, kRequest, 5, {}},
    };
    return all;
}

class ClientLayout : public testing::TestWithParam<Layout>
{
protected:
    // Sends a body under the row's own codes. The size in the header follows the body given here,
    // not the row's, so a shortened or lengthened body is refused for its layout and not because
    // header and body disagree.
    ClientCheck check(const Bytes& aBody) const
    {
        Header h;
        h.interf = GetParam().interf;
        h.type = GetParam().type;
        h.subtype = GetParam().subtype;
        h.size = uint32_t(aBody.size());
        return checkClientMessage(h, aBody.data(), aBody.size());
    }
};

} // namespace

TEST_P(ClientLayout, isValidAsPlayerDefinesIt)
{
    // The reason is streamed into the failure message, so a layout refused by mistake says why.
    const ClientCheck c = check(GetParam().body);
    EXPECT_EQ(c.result, ClientCheck::Valid) << c.why;
}

TEST_P(ClientLayout, aByteShortIsInvalid)
{
    // A layout without a body has no byte to lose, and pop_back on an empty vector is undefined
    // behaviour, so these rows are skipped.
    if (GetParam().body.empty())
        GTEST_SKIP() << "a null body";
    Bytes b = GetParam().body;
    b.pop_back();
    const ClientCheck c = check(b);
    EXPECT_EQ(c.result, ClientCheck::Invalid);
    // Only the presence of a reason is checked, as its wording differs by layout; the exact texts
    // are compared in ClientRefusal.
    EXPECT_FALSE(c.why.empty());
}

TEST_P(ClientLayout, fourBytesMoreAreInvalid)
{
    Bytes b = GetParam().body;
    // The four added bytes are zeros and keep the body a whole number of words, so the length
    // alone gives it away. For the layouts without a body this checks that a single word is
    // already too much.
    b.resize(b.size() + 4);
    const ClientCheck c = check(b);
    EXPECT_EQ(c.result, ClientCheck::Invalid);
    EXPECT_FALSE(c.why.empty());
}

TEST_P(ClientLayout, asDataOrAReplyIsInvalid)
{
    // The header is filled by hand because check() would set the row's own type. The body remains
    // the valid one, which leaves the type as the only ground for refusal.
    Header h;
    h.interf = GetParam().interf;
    h.subtype = GetParam().subtype;
    h.size = uint32_t(GetParam().body.size());
    for (uint32_t type : {kData, kAck, kSynch, kNack}) {
        h.type = type;
        const ClientCheck c = checkClientMessage(h, GetParam().body.data(), h.size);
        EXPECT_EQ(c.result, ClientCheck::Invalid) << typeName(type);
        // A fragment is searched for, since the full text names the type, as in "a client does not
        // send data messages".
        EXPECT_NE(c.why.find("a client does not send"), std::string::npos) << c.why;
    }
}

// --- the check is the decode ------------------------------------------------------------

namespace {

// The position of T among the variant's alternatives, found by constructing one and asking for its
// index. The table below thus holds no numbers that would shift when ClientBody gains a type. It
// compiles only if T occurs exactly once there and can be default constructed.
template <typename T> size_t kindOf()
{
    return ClientBody(std::in_place_type<T>).index();
}

// A decoded body as the codec encodes it again: equal bytes, equal fields.
Bytes encoded(const ClientBody& aBody)
{
    Bytes b;
    encode(b, aBody);
    return b;
}

// Sets only the four fields the tests vary; the rest keep the defaults of Header. The size is
// passed in, so a caller must give the body's real length for the two to agree.
Header headerOf(uint32_t aInterf, uint32_t aType, uint32_t aSubtype, size_t aSize)
{
    Header h;
    h.interf = aInterf;
    h.type = aType;
    h.subtype = aSubtype;
    h.size = uint32_t(aSize);
    return h;
}

// Gives every decoder the same type by turning its result into a ClientBody. The decoder is a
// template argument, so nothing has to be captured and a plain function pointer can sit in the
// table.
template <typename T, T (*Decode)(const uint8_t*, size_t)>
ClientBody codec(const uint8_t* aBody, size_t aSize)
{
    return Decode(aBody, aSize);
}

// The layouts whose fields come decoded with the verdict, and the codec's decoder of each;
// every other layout comes as monostate.
struct DecodedLayout
{
    // Matched against Layout::name by its text, so renaming a row of layouts() means renaming it
    // here too. Otherwise the test expects monostate for it and fails.
    const char* layout; // a row of layouts()
    // The index the variant must have, from kindOf.
    size_t kind;
    ClientBody (*decode)(const uint8_t*, size_t);
};

// Several layouts can share a type: opening and closing a device both decode to DeviceRequest, and
// laserPower, rangerPower and rangerIntensities to PowerState, while the position2d motor power
// has a type of its own. When the check begins to decode a further layout, it needs a row here.
const std::vector<DecodedLayout>& decodedLayouts()
{
    static const std::vector<DecodedLayout> all = {
        {"playerDriverInfo", kindOf<DriverInfo>(), codec<DriverInfo, decodeDriverInfo>},
        {"playerDevOpen", kindOf<DeviceRequest>(), codec<DeviceRequest, decodeDeviceRequest>},
        {"playerDevClose", kindOf<DeviceRequest>(), codec<DeviceRequest, decodeDeviceRequest>},
        {"playerDataModePush", kindOf<DataMode>(), codec<DataMode, decodeDataMode>},
        {"playerDataModePull", kindOf<DataMode>(), codec<DataMode, decodeDataMode>},
        {"playerReplaceRule", kindOf<ReplaceRule>(), codec<ReplaceRule, decodeReplaceRule>},
        {"position2dVelocity", kindOf<Velocity>(), codec<Velocity, decodeVelocity>},
        {"position2dGoal", kindOf<PositionGoal>(), codec<PositionGoal, decodePositionGoal>},
        {"position2dCar", kindOf<CarCommand>(), codec<CarCommand, decodeCarCommand>},
        {"position2dHeading", kindOf<HeadingCommand>(),
         codec<HeadingCommand, decodeHeadingCommand>},
        {"position2dMotorPower", kindOf<MotorPower>(), codec<MotorPower, decodeMotorPower>},
        {"position2dPositionMode", kindOf<PositionMode>(), codec<PositionMode, decodePositionMode>},
        {"position2dSetOdom", kindOf<Odometry>(), codec<Odometry, decodeOdometry>},
        {"laserSetConfig", kindOf<LaserConfig>(), codec<LaserConfig, decodeLaserConfig>},
        {"laserPower", kindOf<PowerState>(), codec<PowerState, decodePowerState>},
        {"laserSetFilter", kindOf<LaserFilter>(), codec<LaserFilter, decodeLaserFilter>},
        {"rangerPower", kindOf<PowerState>(), codec<PowerState, decodePowerState>},
        {"rangerIntensities", kindOf<PowerState>(), codec<PowerState, decodePowerState>},
        {"rangerSetConfig", kindOf<RangerConfig>(), codec<RangerConfig, decodeRangerConfig>},
    };
    return all;
}

} // namespace

TEST_P(ClientLayout, comesDecodedWithItsVerdictAsTheCodecDecodesIt)
{
    const ClientCheck c = check(GetParam().body);
    // An ASSERT, because the decoded body is only worth comparing when the verdict is Valid.
    ASSERT_EQ(c.result, ClientCheck::Valid) << c.why;
    const Bytes& body = GetParam().body;
    for (const DecodedLayout& d : decodedLayouts()) {
        // One side is made a std::string so that the characters are compared; two const char
        // pointers would be compared as addresses.
        if (GetParam().name != std::string(d.layout))
            continue;
        EXPECT_EQ(c.body.index(), d.kind);
        // The same bytes go through the codec's decoder directly, and both results are encoded
        // again and compared. This covers every field that is encoded without the message types
        // needing an equality operator.
        EXPECT_EQ(encoded(c.body), encoded(d.decode(body.data(), body.size())));
        // The row was found and compared, so the expectation after the loop must not run for it.
        return;
    }
    // Reached only by layouts without a row in decodedLayouts(), such as playerAuth: they are
    // valid, but the verdict carries no fields.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(c.body)) << c.body.index();
}

TEST(ClientCheck, theFieldsAreThoseSent)
{
    // Each value is chosen for what could be lost: -0.0 for its sign and 0x101 for the bits above
    // the low eight. The body is 3 * 8 + 4 = 28 bytes.
    const Bytes vel = cat({doubles({0.25, -0.0, -1.5}), words({0x101})});
    const ClientCheck v =
        checkClientMessage(headerOf(kPosition2dInterface, kCommand, kPosition2dCmdVel, vel.size()),
                           vel.data(), vel.size());
    const auto* velocity = std::get_if<Velocity>(&v.body);
    // An ASSERT, since the pointer is null when the variant holds another type and is dereferenced
    // right after.
    ASSERT_NE(velocity, nullptr);
    EXPECT_EQ(velocity->px, 0.25);
    // The sign bit is read directly because -0.0 == 0.0 is true, so an equality check would not
    // notice a lost sign.
    EXPECT_TRUE(std::signbit(velocity->py));
    EXPECT_EQ(velocity->pa, -1.5);
    EXPECT_EQ(velocity->state, 1u) << "a u8: the low eight bits";

    // The address's interface and index are u16 fields, a name ends at its first zero.
    const Bytes dev = cat({words({7, 6665, 0x10028, 0x20003, 2, 4, 4}), Bytes{'s', 't', 0, 'x'}});
    const ClientCheck d = checkClientMessage(
        headerOf(kPlayerInterface, kRequest, kPlayerReqDev, dev.size()), dev.data(), dev.size());
    const auto* request = std::get_if<DeviceRequest>(&d.body);
    ASSERT_NE(request, nullptr) << d.why;
    EXPECT_EQ(request->host, 7u);
    EXPECT_EQ(request->robot, 6665u);
    // 0x10028 keeps its low sixteen bits, 0x28 or 40, and the index 0x20003 becomes 3 in the same
    // way. The bits above are dropped and do not make the request invalid.
    EXPECT_EQ(request->interf, 40u);
    EXPECT_EQ(request->index, 3u);
    EXPECT_EQ(request->access, kAccessClose);
    // Four bytes were counted and sent, 's', 't', 0 and 'x'. The name stops at the zero, so the
    // 'x' is not part of it although it lies within the length.
    EXPECT_EQ(request->driverName, "st");
}

struct Refusal
{
    const char* name;
    uint32_t interf, type, subtype;
    Bytes body;
    // The complete text, compared for equality, so rewording a reason in the check means changing
    // it here as well.
    std::string why;
};

class ClientRefusal : public testing::TestWithParam<Refusal>
{
};

TEST_P(ClientRefusal, isInvalidWithItsReasonAndNothingDecoded)
{
    const Refusal& r = GetParam();
    // The header's size is the body's real one, so what is refused is the content, the length for
    // that layout, or the type.
    const ClientCheck c = checkClientMessage(headerOf(r.interf, r.type, r.subtype, r.body.size()),
                                             r.body.data(), r.body.size());
    EXPECT_EQ(c.result, ClientCheck::Invalid);
    EXPECT_EQ(c.why, r.why);
    // A refused message must hand over nothing, even when its leading fields could be read before
    // the fault was met, as in devTrailing.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(c.body)) << c.body.index();
}

// Each row breaks one rule. Fixed layouts name the size they expect: a velocity takes 3 * 8 + 4 =
// 28 bytes, so 27 is short. Layouts with a counted name report what they took, so devTrailing has
// seven words, 28 bytes, and one more makes 32. In devNameLong the 65 bytes are properly padded to
// 68, so the capacity of 64 is all that is exceeded. velocityAsData has the right size for a
// velocity and fails on its type.
INSTANTIATE_TEST_SUITE_P(
    Validate, ClientRefusal,
    testing::Values(
        Refusal{"velocityShort", 4, kCommand, 1, Bytes(27),
                "velocity command: body of 27 bytes, expected 28"},
        Refusal{"goalHeadingHuge", 4, kCommand, 2, cat({doubles({0, 0, 2e4, 0, 0, 0}), words({1})}),
                "pos: 20000.000000 beyond +-10000"},
        Refusal{"carLong", 4, kCommand, 3, Bytes(20), "car command: body of 20 bytes, expected 16"},
        Refusal{"headingShort", 4, kCommand, 4, Bytes(8),
                "heading command: body of 8 bytes, expected 16"},
        Refusal{"unknownCommand",
                4,
                kCommand,
                9,
                {},
                "no command of subtype 9 in the position2d interface"},
        Refusal{"motorPowerLong", 4, kRequest, 2, words({1, 0}),
                "motor power request: body of 8 bytes, expected 4"},
        Refusal{"odometryNotANumber", 4, kRequest, 5, doubles({NAN, 0, 0}),
                "pose: nan beyond +-1000000"},
        Refusal{"devAccessError", 1, kRequest, 3, words({0, 0, 4, 0, 3, 0, 0}),
                "access 3 is not one Player defines"},
        Refusal{"devNameCountDiffers", 1, kRequest, 3, words({0, 0, 4, 0, 1, 3, 2, 0}),
                "driver_name of 2 bytes, its count says 3"},
        Refusal{"devNameLong", 1, kRequest, 3, cat({words({0, 0, 4, 0, 1, 65, 65}), Bytes(68)}),
                "driver_name of 65 bytes, longer than 64"},
        Refusal{"devTrailing", 1, kRequest, 3, words({0, 0, 4, 0, 1, 0, 0, 0}),
                "body of 32 bytes, its layout takes 28"},
        Refusal{"dataModeUnknown", 1, kRequest, 5, words({3}), "mode 3 is not one Player defines"},
        Refusal{"rangerPowerLong", kRangerInterface, kRequest, 2, words({1, 0}),
                "power request: body of 8 bytes, expected 4"},
        Refusal{"velocityAsData", 4, kData, 1, Bytes(28), "a client does not send data messages"}),
    [](const testing::TestParamInfo<Refusal>& i) { return i.param.name; });

// Runs every TEST_P of ClientLayout once for each row of layouts(), so a row added there is
// covered by all of them without further code.
INSTANTIATE_TEST_SUITE_P(Validate, ClientLayout, testing::ValuesIn(layouts()),
                         [](const testing::TestParamInfo<Layout>& i) { return i.param.name; });

TEST(ClientCheck, anInterfaceWithoutLayoutsIsUnknownAndTheOthersAreKnown)
{
    Header h;
    h.type = kCommand;
    // Mostly the neighbours of the known codes, such as 5 and 7 around 6, or 61 and 63 around 62,
    // where a range check in place of exact codes would slip. 65535 is the largest value of
    // sixteen bits.
    for (uint32_t interf : {0u, 2u, 3u, 5u, 7u, 30u, 32u, 41u, 61u, 63u, 65535u}) {
        // UnknownInterface is a different verdict from Invalid, which is what an unknown subtype
        // within a known interface gets (see unknownCommand). It comes without a body to look at:
        // the pointer is null and the size 0.
        h.interf = interf;
        EXPECT_EQ(checkClientMessage(h, nullptr, 0).result, ClientCheck::UnknownInterface)
            << interf;
        EXPECT_FALSE(knownClientInterface(interf));
    }
    // These six are exactly the interfaces that have rows in layouts(); a new one there belongs
    // here as well.
    for (uint32_t interf : {1u, 4u, 6u, 31u, 40u, 62u})
        EXPECT_TRUE(knownClientInterface(interf)) << interf;
}

TEST(ClientCheck, posesMustBeNumbersWithinBounds)
{
    struct Row
    {
        double x, y, a;
        bool valid;
    };
    // The limits themselves are allowed: 1e6 for a coordinate and 1e4 for the angle pass, 1e6 + 1
    // and -10000.5 do not. NaN compares false with everything, so the check has to be one that NaN
    // cannot satisfy by failing a "greater than" test. A negative zero is an ordinary number and
    // passes.
    const Row rows[] = {{1e6, -1e6, 1e4, true},   {1e6 + 1, 0, 0, false}, {0, 0, -1e4 - 0.5, false},
                        {0, 0, 1e300, false},     {NAN, 0, 0, false},     {0, INFINITY, 0, false},
                        {-0.0, 0, -3.14159, true}};
    for (const Row& r : rows) {
        // Subtype 1 asks for a pose and 2 sets one. Both bodies carry three doubles after the
        // name, and the bounds hold for both, even where the client is only asking.
        for (uint32_t sub : {1u, 2u}) {
            const Bytes b = cat({text("r0"), doubles({r.x, r.y, r.a})});
            Header h;
            h.interf = kSimulationInterface;
            h.type = kRequest;
            h.subtype = sub;
            h.size = uint32_t(b.size());
            // Compared as booleans, so one expectation serves the good and the bad rows; the
            // values are printed since the row has no name.
            EXPECT_EQ(checkClientMessage(h, b.data(), b.size()).result == ClientCheck::Valid,
                      r.valid)
                << r.x << " " << r.y << " " << r.a;
        }
        // The same triple without a name in front, as the odometry request has it, must get the
        // same verdict as the simulation's pose.
        const Bytes odom = doubles({r.x, r.y, r.a});
        Header h;
        h.interf = kPosition2dInterface;
        h.type = kRequest;
        h.subtype = kPosition2dReqSetOdom;
        // Three doubles of eight bytes.
        h.size = 24;
        EXPECT_EQ(checkClientMessage(h, odom.data(), 24).result == ClientCheck::Valid, r.valid);
    }
}

TEST(ClientCheck, theCodesAndCapacitiesArePlayers)
{
#ifdef TOVRIN_KIT_HEADERS
    // Both sides are brought to uint32_t, so the comparison does not mix signed and unsigned
    // numbers.
    EXPECT_EQ(kPlayerInterface, uint32_t(PLAYER_PLAYER_CODE));
    EXPECT_EQ(kPosition2dInterface, uint32_t(PLAYER_POSITION2D_CODE));
    EXPECT_EQ(kLaserInterface, uint32_t(PLAYER_LASER_CODE));
    EXPECT_EQ(kSimulationInterface, uint32_t(PLAYER_SIMULATION_CODE));
    EXPECT_EQ(kCameraInterface, uint32_t(PLAYER_CAMERA_CODE));
    EXPECT_EQ(kRangerInterface, uint32_t(PLAYER_RANGER_CODE));
    EXPECT_EQ(kDriverNameCapacity, uint32_t(PLAYER_MAX_DRIVER_STRING_LEN));
    EXPECT_EQ(kPlayerReqDev, uint32_t(PLAYER_PLAYER_REQ_DEV));
    EXPECT_EQ(kPlayerReqDriverInfo, uint32_t(PLAYER_PLAYER_REQ_DRIVERINFO));
    EXPECT_EQ(kPlayerReqDataMode, uint32_t(PLAYER_PLAYER_REQ_DATAMODE));
    EXPECT_EQ(kPlayerReqAddReplaceRule, uint32_t(PLAYER_PLAYER_REQ_ADD_REPLACE_RULE));
    // From here on, plain numbers stand for codes that layouts() also writes as numbers: 7 is the
    // subtype of playerAuth and 8 that of playerNameService. This ties those rows to the kit's
    // headers.
    EXPECT_EQ(7u, uint32_t(PLAYER_PLAYER_REQ_AUTH));
    EXPECT_EQ(8u, uint32_t(PLAYER_PLAYER_REQ_NAMESERVICE));
    EXPECT_EQ(32u, uint32_t(PLAYER_KEYLEN));
    EXPECT_EQ(9u, uint32_t(PLAYER_POSITION2D_REQ_SPEED_PROF));
    EXPECT_EQ(4u, uint32_t(PLAYER_POSITION2D_CMD_VEL_HEAD));
    EXPECT_EQ(6u, uint32_t(PLAYER_SIMULATION_REQ_SET_PROPERTY));
    EXPECT_EQ(3u, uint32_t(PLAYER_SIMULATION_CMD_SAVE));
    EXPECT_EQ(3u, uint32_t(PLAYER_CAMERA_REQ_GET_IMAGE));
    EXPECT_EQ(6u, uint32_t(PLAYER_LASER_REQ_SET_FILTER));
    // The capacity behind the filter rows of the ranger codec's tests, where a ninth parameter is
    // cut off by the encoder and refused by the decoder.
    EXPECT_EQ(8u, uint32_t(PLAYER_LASER_MAX_FILTER_PARAMS));
    EXPECT_EQ(5u, uint32_t(PLAYER_RANGER_REQ_GET_CONFIG));
    EXPECT_EQ(uint32_t(kAccessOpen), uint32_t(PLAYER_OPEN_MODE));
    EXPECT_EQ(uint32_t(kAccessClose), uint32_t(PLAYER_CLOSE_MODE));
#else
    // Skipped and not passed, so a build without the kit's headers shows in the results that the
    // codes were not compared.
    GTEST_SKIP() << "no Player kit (TOVRIN_PLAYER_KIT, by default ../shared/player-3.1)";
#endif
}
