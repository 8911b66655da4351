/*
 * Holds the world all sessions share and turns its state into what they send: odometry, pictures,
 * scans and stamps. Time comes from one steady clock, from which simTime() takes out the pauses.
 * advance() brings the world up to that time and has to run before a motion or a placement
 * changes, or the stretch already driven would be reckoned with the new values. With collisionStop
 * on, velocities are held per robot and judged again at the steps on the way. Camera bodies are
 * shared with the sessions and drawn into again once nobody else holds them.
 */
#include "simulator/Simulation.h"

#include "Renderer.h"
#include "robotside/Jpeg.h"
#include "simulator/Ranger.h"

#include <algorithm>
#include <cmath>

namespace sim {

using namespace protocol;

namespace {

World makeWorld(const Options& o)
{
    if (!o.world)
        return World(o.robots);
    return World(o.world->room,
                 o.world->robots.empty() ? defaultStartPoses(o.robots) : o.world->robots);
}

} // namespace

// The tables per robot are sized from mWorld, not from the options, because the world may bring
// its own robots. Members are built in the order of their declaration, so mWorld must be declared
// ahead of them.
Simulation::Simulation(const Options& options)
    : mOptions(options), mStart(std::chrono::steady_clock::now()), mWorld(makeWorld(options)),
      mRenderer(std::make_unique<Renderer>()),
      mRangers(std::make_unique<RangerScans>(
          options.world ? options.world->ranger : RangerSettings{}, mWorld.robotCount())),
      mCameras(size_t(mWorld.robotCount())), mLastPositionStamp(size_t(mWorld.robotCount()), 0),
      mPositionSubscribers(size_t(mWorld.robotCount()), 0), mOdometry(size_t(mWorld.robotCount())),
      mHeld(size_t(mWorld.robotCount()))
{
    mCommanders.setSharedControl(options.limits.sharedControl);
}

Simulation::~Simulation() = default;

// Seconds since construction, unaffected by changes to the system clock. It runs on during a
// pause; simTime() does not.
double Simulation::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
}

double Simulation::simTime() const
{
    // Paused at 10 s after 3 s of earlier pauses, this reads 7 throughout. On resuming at 14 s the
    // total becomes 7, and time goes on from 7 without a jump.
    return (paused() ? mPausedAt : now()) - mPausedTotal;
}

bool Simulation::pause()
{
    if (paused())
        return false;
    advance(); // the motion up to this moment is kept
    mPausedAt = now();
    // positionState() reports motion from this copy, so commands given during the pause do not
    // show before it ends.
    mFrozen = mWorld.robots();
    return true;
}

bool Simulation::resume()
{
    if (!paused())
        return false;
    mPausedTotal += now() - mPausedAt;
    mPausedAt = -1;
    mFrozen.clear();
    return true;
}

void Simulation::reset()
{
    advance();
    mWorld.reset();
    // A velocity left here would be judged again by advance() and set the robot moving after the
    // reset.
    mHeld.assign(mHeld.size(), Held{});
    mCommanders.clear(); // every robot stands
    mOdometry.assign(mOdometry.size(), Frame{});
    if (paused())
        mFrozen = mWorld.robots();
}

Blocker Simulation::placeRobot(int robot, double x, double y, double yaw)
{
    advance();
    const Blocker b = mWorld.placeRobot(robot, x, y, yaw);
    // An empty Blocker means the robot was placed. The stall of the frozen copy is then out of
    // date; a refused placement leaves it as it was.
    if (!b && paused())
        mFrozen.at(size_t(robot)).stalled = false;
    return b;
}

Blocker Simulation::placeObstacle(int obstacle, double x, double y)
{
    // The robots first finish their motion up to now with the obstacle where it stood until this
    // moment.
    advance();
    return mWorld.placeObstacle(obstacle, x, y);
}

bool Simulation::offers(uint32_t interf, uint32_t index) const
{
    // Sessions rely on this test before they use the index as a robot number or as a bit in their
    // masks.
    return index < uint32_t(robotCount()) &&
           (interf == kPosition2dInterface || (interf == kCameraInterface && cameraOffered()) ||
            ((interf == kRangerInterface || interf == kLaserInterface) && rangerOffered()));
}

std::shared_ptr<const std::vector<uint8_t>> Simulation::rangerBody(int robot)
{
    return mRangers->rangerBody(mWorld, robot);
}

std::shared_ptr<const std::vector<uint8_t>> Simulation::laserBody(int robot)
{
    return mRangers->laserBody(mWorld, robot);
}

double Simulation::dataStamp(uint32_t interf, int robot)
{
    // A picture of a changed world is a new one, paused or not.
    bool changed = false;
    if (interf == kCameraInterface) {
        Camera& c = mCameras.at(size_t(robot));
        changed = c.stamped && c.stampedWorld != mWorld.step();
        // Sessions asking for the same picture within one publication step get the same stamp. A
        // new step or a changed world goes on to a new one.
        if (c.stamped && !changed && c.stampedPublication == stepNumber())
            return c.lastStamp;
        c.stamped = true;
        c.stampedPublication = stepNumber();
        c.stampedWorld = mWorld.step();
    }
    // Refers to the stored stamp, so the assignment below also remembers it. With the last stamp
    // and the time both at 5.0, a running simulation gives 5.000001, a paused and unchanged one
    // 5.0 again.
    double& last = interf == kCameraInterface   ? mCameras.at(size_t(robot)).lastStamp
                   : interf == kRangerInterface ? mRangers->rangerStamp(robot)
                   : interf == kLaserInterface  ? mRangers->laserStamp(robot)
                                                : mLastPositionStamp.at(size_t(robot));
    // Clients judge freshness by the stamp, so two publications of a device never share one;
    // while paused, time stands still and so does the stamp.
    last = paused() && !changed ? std::max(simTime(), last) : std::max(simTime(), last + 1e-6);
    return last;
}

namespace {

robotside::Device position(uint32_t index)
{
    return {kPosition2dInterface, index};
}

// The pose p (in frame f's coordinates) in the coordinates f is given in.
Frame compose(const Frame& f, const Frame& p)
{
    // Rotate, then shift: in a frame at (1, 0) turned by 90 degrees, the point (2, 0) comes out at
    // (1, 2).
    const double c = std::cos(f.yaw), s = std::sin(f.yaw);
    return {f.x + c * p.x - s * p.y, f.y + s * p.x + c * p.y, normalizeAngle(f.yaw + p.yaw)};
}

// The pose p in frame f's coordinates.
Frame relative(const Frame& f, const Frame& p)
{
    // The inverse of compose(): shift first, then turn back, so (1, 2) becomes (2, 0) again in
    // that frame.
    const double c = std::cos(f.yaw), s = std::sin(f.yaw);
    const double dx = p.x - f.x, dy = p.y - f.y;
    return {c * dx + s * dy, -s * dx + c * dy, normalizeAngle(p.yaw - f.yaw)};
}

} // namespace

void Simulation::command(uint32_t index, int client, const Motion& motion)
{
    if (index >= uint32_t(robotCount()))
        return;
    if (motion.kind == Motion::Goal) {
        // The client gives its goal in its own odometry, which setOdometry() may have moved; the
        // world needs it in world coordinates.
        const Frame at = compose(mOdometry[index], {motion.x, motion.y, motion.yaw});
        Goal g;
        g.x = at.x;
        g.y = at.y;
        g.yaw = at.yaw;
        if (motion.maxSpeed > 0)
            g.maxSpeed = motion.maxSpeed;
        if (motion.maxTurnRate > 0)
            g.maxTurnRate = motion.maxTurnRate;
        mWorld.setGoal(int(index), g);
        // A velocity still held would be judged at the next step and overwrite the goal.
        mHeld[index] = {};
    } else if (mOptions.collisionStop && motion.moves()) {
        // The order matters: the old command is driven to its end, the new one is held, and then
        // it is judged, since a ruling to stop clears the held entry again.
        advance();
        mHeld[index] = {true, client, motion.vx, motion.va};
        const robotside::Twist allowed = judgeVelocity(index, client, motion.vx, motion.va);
        mCommanders.commanded(position(index), client, !allowed.zero());
        return;
    } else {
        mWorld.setCommand(int(index), motion.vx, motion.va);
        mHeld[index] = {};
    }
    // With the rules on, a session has already asked take() in motionCommand(), so the result is
    // not looked at again.
    if (mOptions.limits.robotRules)
        mCommanders.take(position(index), client, motion.moves());
    else
        mCommanders.commanded(position(index), client, motion.moves());
}

void Simulation::command(uint32_t index, int client, double vx, double va)
{
    Motion m;
    m.vx = vx;
    m.va = va;
    command(index, client, m);
}

void Simulation::setOdometry(int robot, double x, double y, double yaw)
{
    const RobotState& r = mWorld.robot(robot);
    const Frame truePose{r.x, r.y, r.yaw};
    // The origin from which the true pose reads as (x, y, yaw).
    const double a = normalizeAngle(r.yaw - yaw);
    // Solves compose(origin, given pose) = true pose for the origin; the robot itself does not
    // move. A robot at (3, 2) facing 90 degrees, told it is at (1, 0, 0), gets the origin (3, 1)
    // turned by 90 degrees.
    const double c = std::cos(a), s = std::sin(a);
    mOdometry.at(size_t(robot)) = {truePose.x - (c * x - s * y), truePose.y - (s * x + c * y), a};
}

Frame Simulation::odometry(int robot) const
{
    const RobotState& r = mWorld.robot(robot);
    return relative(mOdometry.at(size_t(robot)), {r.x, r.y, r.yaw});
}

uint64_t Simulation::stepNumber() const
{
    // Built on now() and not simTime(), so publication goes on during a pause. At a rate of 10,
    // 2.57 s is step 25 and nextStepAt() gives 2.6.
    return uint64_t(std::floor(now() * mOptions.rate));
}

double Simulation::nextStepAt() const
{
    return double(stepNumber() + 1) / mOptions.rate;
}

int Simulation::commander(uint32_t index) const
{
    return mCommanders.commander(position(index));
}

bool Simulation::moving(uint32_t index) const
{
    if (index >= uint32_t(robotCount()))
        return false;
    return mWorld.robots().at(index).commanded();
}

bool Simulation::halt(uint32_t index)
{
    if (index >= uint32_t(robotCount()))
        return false;
    // The motion up to this moment is kept: nothing may have advanced the world since
    // the command came.
    advance();
    // Read after advance(), which may itself have ended the motion, and before the command is
    // cleared; either other order would give callers a wrong answer about having stopped
    // something.
    const bool wasMoving = moving(index);
    mWorld.setCommand(int(index), 0, 0);
    mHeld[index] = {};
    return wasMoving;
}

bool Simulation::stop(uint32_t index)
{
    mCommanders.forget(position(index));
    return halt(index);
}

size_t Simulation::outputBound() const
{
    const size_t frame = size_t(mOptions.cameraWidth) * size_t(mOptions.cameraHeight) * 3;
    // What one session may leave unsent. At 640 by 480 a raw frame is 921600 bytes, so this is
    // 12075008 bytes plus four times the scan bodies. Frames count at raw size even with JPEG on.
    return 8 * 1024 * 1024 + 4 * frame + 4 * mRangers->bodiesSize();
}

size_t Simulation::outputBudget() const
{
    if (mOptions.limits.outputBudget > 0)
        return mOptions.limits.outputBudget;
    // The default is larger than outputBound() in each of its terms, so one session at its own
    // bound cannot use it up.
    const size_t frame = size_t(mOptions.cameraWidth) * size_t(mOptions.cameraHeight) * 3;
    return 64 * 1024 * 1024 + 8 * frame + 8 * mRangers->bodiesSize();
}

Position2dState Simulation::positionState(int robot) const
{
    const RobotState& pose = mWorld.robots().at(size_t(robot));
    // While paused the motion is the one of the moment of the pause; the pose moves only
    // by the operator's hand.
    const RobotState& r = paused() ? mFrozen.at(size_t(robot)) : pose;
    Position2dState s;
    const Frame odometry = this->odometry(robot);
    s.px = odometry.x;
    s.py = odometry.y;
    s.pa = odometry.yaw;
    // The speed reported is the commanded one, so it is left at its default while the motors are
    // off or the robot is stalled.
    if (r.motorsOn && !r.stalled) {
        s.vx = r.cmdVx;
        s.va = r.cmdVa;
    }
    s.stall = r.stalled;
    return s;
}

void Simulation::positionOpened(int robot)
{
    ++mPositionSubscribers.at(size_t(robot));
}

bool Simulation::positionClosed(int robot)
{
    // True for the last subscriber alone. Each call must match one positionOpened(); the sessions'
    // mask bits see to that.
    return --mPositionSubscribers.at(size_t(robot)) == 0;
}

bool Simulation::sameView(const std::vector<RobotState>& seen, int robot) const
{
    const std::vector<RobotState>& now = mWorld.robots();
    if (seen.size() != now.size())
        return false;
    // Compared exactly, without a tolerance: a robot at rest keeps its very numbers, and the
    // smallest move needs a new picture.
    const auto samePose = [](const RobotState& a, const RobotState& b) {
        return a.x == b.x && a.y == b.y && a.yaw == b.yaw;
    };
    const RobotState& viewer = now[size_t(robot)];
    if (!samePose(seen[size_t(robot)], viewer))
        return false;
    // Another robot may move as long as it shows neither where it was nor where it is.
    for (size_t i = 0; i < now.size(); ++i) {
        if (int(i) != robot && !samePose(seen[i], now[i]) &&
            (Renderer::mayShow(viewer, seen[i], mOptions.cameraWidth) ||
             Renderer::mayShow(viewer, now[i], mOptions.cameraWidth)))
            return false;
    }
    return true;
}

namespace {

CameraFrameView rawFrame(const Options& o)
{
    CameraFrameView f;
    f.width = uint32_t(o.cameraWidth);
    f.height = uint32_t(o.cameraHeight);
    f.bpp = 24;
    f.format = kCameraFormatRgb888;
    f.fdiv = 0;
    f.compression = kCameraCompressionRaw;
    // At 320 by 240 this is 230400 bytes. The image pointer is not set here; cameraBody() sets it
    // itself.
    f.imageCount = f.width * f.height * 3;
    return f;
}

} // namespace

void Simulation::renderIfStale(int robot)
{
    Camera& c = mCameras.at(size_t(robot));
    if (c.renderedStep == mWorld.step() && c.rendered)
        return;
    // Noted before the view is compared, so a picture that is kept is not compared again until the
    // world steps on.
    c.renderedStep = mWorld.step();
    // A parked camera with nothing moving in its view keeps its picture; an obstacle the
    // operator moved changes the view wherever it stands.
    if (c.rendered && c.seenLayout == mWorld.layout() && sameView(c.seen, robot))
        return;
    const int width = mOptions.cameraWidth, height = mOptions.cameraHeight;
    if (mOptions.jpeg) {
        // Only the pixels are drawn here. Clearing bodyCurrent makes cameraBody() compress them
        // when a session first asks.
        c.pixels.resize(size_t(width) * size_t(height) * 3);
        mRenderer->render(mWorld.room(), mWorld.robots(), robot, width, height, c.pixels.data());
        c.bodyCurrent = false;
    } else {
        // Raw pictures are drawn where they are sent from: in the DATA body the sessions
        // share. Sessions still sending the last one keep it; otherwise its storage is
        // reused, saving an allocation and the page faults of a fresh one per frame.
        if (!c.body || c.body.use_count() > 1)
            c.body = std::make_shared<std::vector<uint8_t>>();
        // Gives the offset at which the pixels start in the body.
        const size_t at = encodeInPlace(*c.body, rawFrame(mOptions));
        mRenderer->render(mWorld.room(), mWorld.robots(), robot, width, height,
                          c.body->data() + at);
        c.bodyCurrent = true;
    }
    c.rendered = true;
    // Remembers what the picture was drawn from, for the next comparison in sameView().
    c.seen = mWorld.robots();
    c.seenLayout = mWorld.layout();
}

std::vector<uint8_t> Simulation::cameraPixels(int robot)
{
    renderIfStale(robot);
    const Camera& c = mCameras[size_t(robot)];
    if (mOptions.jpeg)
        return c.pixels;
    // Without JPEG the pixels exist only inside the body, so they are found by decoding it and
    // copied out.
    const CameraFrameView f = decodeCameraFrame(c.body->data(), c.body->size());
    return std::vector<uint8_t>(f.image, f.image + f.imageCount);
}

std::shared_ptr<const std::vector<uint8_t>> Simulation::cameraBody(int robot)
{
    renderIfStale(robot);
    Camera& c = mCameras[size_t(robot)];
    // Raw pictures always end here, as drawing them leaves the body current. With JPEG this keeps
    // compression to once per picture, however many sessions ask.
    if (c.body && c.bodyCurrent)
        return c.body;
    // With --jpeg: the picture compressed, or raw should that fail.
    CameraFrameView f = rawFrame(mOptions);
    f.image = c.pixels.data();
    // f.image may point into this buffer, so it must live until encode() has written the body.
    std::vector<uint8_t> jpeg;
    if (robotside::compressJpeg(c.pixels.data(), mOptions.cameraWidth, mOptions.cameraHeight,
                                robotside::kDefaultJpegQuality, jpeg)) {
        f.compression = kCameraCompressionJpeg;
        f.image = jpeg.data();
        f.imageCount = uint32_t(jpeg.size());
    }
    if (!c.body || c.body.use_count() > 1)
        c.body = std::make_shared<std::vector<uint8_t>>();
    c.body->clear();
    c.body->reserve(32 + padded(f.imageCount));
    encode(*c.body, f);
    c.bodyCurrent = true;
    return c.body;
}

void Simulation::advance()
{
    const double t = simTime();
    if (mOptions.collisionStop && !paused()) {
        // Judged again at every step the world takes on the way to now (as a guard does
        // on every scan), at most a second of steps at once.
        const uint64_t step = uint64_t(std::floor(t * mOptions.rate));
        const bool held =
            std::any_of(mHeld.begin(), mHeld.end(), [](const Held& h) { return h.on; });
        // With nothing held the counter just keeps up, so a later velocity is not judged for steps
        // long past.
        if (!held)
            mJudgedStep = step;
        else if (step > mJudgedStep + uint64_t(mOptions.rate))
            mJudgedStep = step - uint64_t(mOptions.rate);
        // At a rate of 10, with step 100 judged last and step 130 due, the counter is first moved
        // to 120 and steps 121 to 130 are judged.
        while (mJudgedStep < step) {
            ++mJudgedStep;
            // The world moves to the step first, so the judgement uses the scan from where the
            // robot then stands.
            mWorld.advance(double(mJudgedStep) / mOptions.rate);
            for (size_t i = 0; i < mHeld.size(); ++i)
                if (mHeld[i].on)
                    judgeVelocity(uint32_t(i), mHeld[i].client, mHeld[i].vx, mHeld[i].va);
        }
    }
    // Covers the rest between the last whole step and t. During a pause t stands still.
    mWorld.advance(t);
}

robotside::Twist Simulation::judgeVelocity(uint32_t robot, int client, double vx, double va)
{
    // The footprint that collides here: the square around the robot's collision circle.
    static const robotside::Footprint footprint =
        robotside::centredFootprint(2 * kRobotRadius, 2 * kRobotRadius);
    const Ranger& ranger = mRangers->ranger();
    const RangerSettings& settings = ranger.settings();
    const std::vector<double>& ranges = mRangers->ranges(mWorld, int(robot));
    std::vector<robotside::Point2> points;
    points.reserve(ranges.size());
    // Each beam is passed as a scan of one with its own bearing, and the sensor's mounting pose
    // puts the points into the robot's frame.
    for (size_t i = 0; i < ranges.size(); ++i)
        robotside::appendScanPoints(&ranges[i], 1, ranger.bearing(int(i)), 0,
                                    {settings.x, settings.y, settings.yaw}, settings.minRange,
                                    settings.maxRange, points);
    const robotside::Judgement j = robotside::judge({}, footprint, points, {vx, 0, va});
    // The world gets the allowed velocity while mHeld keeps the requested one. Each step thus
    // judges the request anew, and a slowed robot can speed up again when the way clears.
    mWorld.setCommand(int(robot), j.allowed.vx, j.allowed.va);
    if (j.ruling == robotside::Ruling::Stop) {
        // After a stop the request is dropped, so the robot does not set off by itself once the
        // obstacle is gone; it takes a new command. The callback comes last, when the state is
        // settled.
        mHeld[robot] = {};
        mCommanders.commanded(position(robot), client, false);
        if (onCollisionStop)
            onCollisionStop(robot, client, j.nearest);
    }
    return j.allowed;
}

} // namespace sim
