#include "Renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

namespace {

constexpr double kFieldOfView = 60.0 * kPi / 180.0;
constexpr double kCameraHeight = 0.45; // m above the floor
constexpr double kCameraForward = 0.2; // m ahead of the robot's centre
constexpr double kMinDistance = 1e-3;

using Hit = Renderer::Hit;

// Nearest t > 0 where the ray (px, py) + t (dx, dy) meets the circle, or < 0.
double hitCylinder(double px, double py, double dx, double dy, const Obstacle& o)
{
    const double ox = px - o.x;
    const double oy = py - o.y;
    const double b = ox * dx + oy * dy;
    const double c = ox * ox + oy * oy - o.radius * o.radius;
    const double disc = b * b - c;
    if (disc < 0)
        return -1;
    const double t = -b - std::sqrt(disc);
    return t > 0 ? t : -1;
}

// Slab test against the box [lo, hi]; *xFace tells whether the face hit is perpendicular
// to x, *tExit (when given) where the ray leaves the box.
double hitBox(double px, double py, double dx, double dy, const double lo[2], const double hi[2],
              bool* xFace, double* tExit = nullptr)
{
    double tNear = -1e300, tFar = 1e300;
    bool nearIsX = false;
    const double p[2] = {px, py};
    const double d[2] = {dx, dy};
    for (int axis = 0; axis < 2; ++axis) {
        if (std::fabs(d[axis]) < 1e-12) {
            if (p[axis] < lo[axis] || p[axis] > hi[axis])
                return -1;
            continue;
        }
        double t1 = (lo[axis] - p[axis]) / d[axis];
        double t2 = (hi[axis] - p[axis]) / d[axis];
        if (t1 > t2)
            std::swap(t1, t2);
        if (t1 > tNear) {
            tNear = t1;
            nearIsX = axis == 0;
        }
        tFar = std::min(tFar, t2);
        if (tNear > tFar)
            return -1;
    }
    *xFace = nearIsX;
    if (tExit)
        *tExit = tFar;
    return tNear > 0 ? tNear : -1;
}

double hitBox(double px, double py, double dx, double dy, const Obstacle& o, bool* xFace)
{
    const double lo[2] = {o.x - o.halfX, o.y - o.halfY};
    const double hi[2] = {o.x + o.halfX, o.y + o.halfY};
    return hitBox(px, py, dx, dy, lo, hi, xFace);
}

// Where the ray meets obstacle o, in its colour and shade; t <= 0 when it does not.
Hit hitObstacle(double px, double py, double dx, double dy, const Obstacle& o)
{
    Hit h;
    h.colour = o.colour;
    h.height = o.height;
    if (o.shape == Obstacle::Cylinder) {
        h.t = hitCylinder(px, py, dx, dy, o);
        if (h.t > 0) {
            // Light from the side: shade by the surface normal.
            const double nx = (px + dx * h.t - o.x) / o.radius;
            h.shade = 0.65 + 0.35 * std::fabs(nx);
        }
    } else {
        bool xFace = false;
        h.t = hitBox(px, py, dx, dy, o, &xFace);
        h.shade = xFace ? 1.0 : 0.8;
    }
    return h;
}

// Where the ray meets the wall segment w, as thin as a line; t <= 0 when it does not.
Hit hitSegment(double px, double py, double dx, double dy, const Wall& w, double length,
               double height)
{
    Hit h;
    h.t = -1;
    h.colour = w.colour;
    h.height = height;
    const double ex = w.x1 - w.x0, ey = w.y1 - w.y0;
    const double denom = dx * ey - dy * ex;
    if (std::fabs(denom) < 1e-12)
        return h; // seen edge-on
    const double ax = w.x0 - px, ay = w.y0 - py;
    const double t = (ax * ey - ay * ex) / denom;
    const double s = (ax * dy - ay * dx) / denom;
    if (t > 0 && s >= 0 && s <= 1) {
        h.t = t;
        // Shaded like the room's sides: facing east or west brightest, north or south 0.85.
        h.shade = 0.85 + 0.15 * std::fabs(ey) / length;
    }
    return h;
}

// The circle around the obstacle's footprint.
double boundingRadius(const Obstacle& o)
{
    return o.shape == Obstacle::Cylinder ? o.radius : std::hypot(o.halfX, o.halfY);
}

const double kBodyRadius = std::hypot(kRobotLength / 2, kRobotWidth / 2);

Hit hitWall(double px, double py, double dx, double dy, const Room& r)
{
    Hit h;
    h.t = 1e300;
    h.height = r.wallHeight;
    if (dx > 1e-12) {
        h.t = (r.halfWidth - px) / dx;
        h.colour = r.east;
    } else if (dx < -1e-12) {
        h.t = (-r.halfWidth - px) / dx;
        h.colour = r.west;
    }
    double ty = 1e300;
    Rgb cy;
    if (dy > 1e-12) {
        ty = (r.halfDepth - py) / dy;
        cy = r.north;
    } else if (dy < -1e-12) {
        ty = (-r.halfDepth - py) / dy;
        cy = r.south;
    }
    if (ty < h.t) {
        h.t = ty;
        h.colour = cy;
        h.shade = 0.85;
    }
    return h;
}

inline uint8_t scaled(uint8_t c, double f)
{
    return uint8_t(std::clamp(double(c) * f, 0.0, 255.0));
}

// A pixel's three bytes and a fourth, in memory order, to go out in one 4-byte store: one
// store a pixel instead of three keeps the pixel loops off the store queue's limit.
inline uint32_t wide(uint8_t r, uint8_t g, uint8_t b, uint8_t fourth = 0)
{
    const uint8_t bytes[4] = {r, g, b, fourth};
    uint32_t w;
    std::memcpy(&w, bytes, 4);
    return w;
}

// The pixel at p, its fourth byte spilling onto the next pixel's first: only where that
// byte is written again afterwards.
inline void putWide(uint8_t* p, uint32_t w)
{
    std::memcpy(p, &w, 4);
}

// The pixel at p, the byte after it kept as it is.
inline void putKeepingNext(uint8_t* p, uint32_t w, uint32_t low3)
{
    uint32_t old;
    std::memcpy(&old, p, 4);
    old = (old & ~low3) | (w & low3);
    std::memcpy(p, &old, 4);
}

inline void putBytes(uint8_t* p, uint32_t w)
{
    std::memcpy(p, &w, 3);
}

// Rows [top, bottom) of the column whose top pixel is at px. The next column's pixels,
// still to be drawn, are kept: their background is already in place. The last column has
// nothing after it to spill onto.
inline void paintRun(uint8_t* px, size_t stride, int top, int bottom, uint32_t w, bool lastColumn)
{
    uint8_t* p = px + size_t(top) * stride;
    if (lastColumn) {
        for (int row = top; row < bottom; ++row, p += stride)
            putBytes(p, w);
        return;
    }
    const uint32_t low3 = wide(0xff, 0xff, 0xff);
    for (int row = top; row < bottom; ++row, p += stride)
        putKeepingNext(p, w, low3);
}

// cos and sin of the angle, in one call where the C library has one: glibc's sincos
// gives the values of its cos and sin, at about the cost of one of them.
inline void directionOf(double angle, double* c, double* s)
{
#ifdef __GLIBC__
    ::sincos(angle, s, c);
#else
    *c = std::cos(angle);
    *s = std::sin(angle);
#endif
}

// Row range [top, bottom) clamped to the picture.
inline int clampRow(double v, int height)
{
    return int(std::clamp(v, 0.0, double(height)));
}

// Depth along the camera's axis of a hit at ray length t, and its rows.
struct Span
{
    double depth;
    int top, bottom;
};

inline Span span(double t, double perp, double height, double focal, double horizon, int rows)
{
    Span s;
    s.depth = std::max(t * perp, kMinDistance);
    s.top = clampRow(horizon - focal * (height - kCameraHeight) / s.depth, rows);
    s.bottom = clampRow(horizon + focal * kCameraHeight / s.depth, rows);
    return s;
}

// A floor row being drawn: where its pixels go, its tile colours (light, dark), the
// floor point of its first pixel with the step to the next, and how many pixels it needs.
struct FloorRow
{
    uint8_t* px;
    const uint32_t* tiles;
    double gx, gy, stepX, stepY;
    int count;
};

// Draws K rows, each its own running sum, side by side; all of them as far as the one
// needing most.
template <int K> void drawFloorRows(const FloorRow* rows)
{
    // Locals, so that the stores to the pixels cannot alias them.
    uint8_t* px[K];
    const uint32_t* tiles[K];
    double gx[K], gy[K], stepX[K], stepY[K];
    for (int k = 0; k < K; ++k) {
        px[k] = rows[k].px;
        tiles[k] = rows[k].tiles;
        gx[k] = rows[k].gx;
        gy[k] = rows[k].gy;
        stepX[k] = rows[k].stepX;
        stepY[k] = rows[k].stepY;
    }
    int count = 0;
    for (int k = 0; k < K; ++k)
        count = std::max(count, rows[k].count);
    // Each row's last pixel keeps to its three bytes; the others spill onto the next.
    for (int col = 0; col + 1 < count; ++col) {
        for (int k = 0; k < K; ++k) {
            // Tiles of 1 m; the 4096 m offset keeps truncation a floor out to the horizon.
            const uint32_t c = tiles[k][(long(gx[k]) + long(gy[k])) & 1];
            putWide(px[k] + 3 * size_t(col), c);
            gx[k] += stepX[k];
            gy[k] += stepY[k];
        }
    }
    if (count > 0) {
        for (int k = 0; k < K; ++k)
            putBytes(px[k] + 3 * size_t(count - 1), tiles[k][(long(gx[k]) + long(gy[k])) & 1]);
    }
}

} // namespace

bool Renderer::columnsReaching(double cx, double cy, double yaw, double focal, int width, double x,
                               double y, double radius, int* first, int* last)
{
    if (width <= 0)
        return false;
    // Far wider than the rounding of the ray tests, far narrower than a column.
    constexpr double kMargin = 1e-6;
    const double rx = x - cx, ry = y - cy;
    const double d = std::hypot(rx, ry);
    if (d <= radius + kMargin) {
        *first = 0;
        *last = width - 1;
        return true;
    }
    // Angles off the camera's axis, counter-clockwise; a cone centred behind the camera
    // lies beyond a right angle, far outside the field of view, on either side.
    const double a = normalizeAngle(std::atan2(ry, rx) - yaw);
    const double half = std::asin(radius / d) + kMargin;
    const double edge = kFieldOfView / 2 + kMargin;
    if (a - half > edge || a + half < -edge)
        return false;
    const double lo = std::max(a - half, -edge), hi = std::min(a + half, edge);
    // Column col looks along atan((width / 2 - (col + 0.5)) / focal); one column more
    // on each side.
    *first = std::max(0, int(std::floor(width / 2.0 - 0.5 - focal * std::tan(hi))) - 1);
    *last = std::min(width - 1, int(std::ceil(width / 2.0 - 0.5 - focal * std::tan(lo))) + 1);
    return *first <= *last;
}

bool Renderer::mayShow(const RobotState& viewer, const RobotState& other, int width)
{
    const double cx = viewer.x + kCameraForward * std::cos(viewer.yaw);
    const double cy = viewer.y + kCameraForward * std::sin(viewer.yaw);
    const double focal = (width / 2.0) / std::tan(kFieldOfView / 2);
    int first = 0, last = 0;
    return columnsReaching(cx, cy, viewer.yaw, focal, width, other.x, other.y, kBodyRadius, &first,
                           &last);
}

void Renderer::prepare(int width, int height)
{
    if (width == mWidth && height == mHeight)
        return;
    mWidth = width;
    mHeight = height;
    mFocal = (width / 2.0) / std::tan(kFieldOfView / 2);
    const double horizon = height / 2.0;
    const size_t stride = size_t(width) * 3;
    mOffset.resize(size_t(width));
    mPerp.resize(size_t(width));
    for (int col = 0; col < width; ++col) {
        // Column 0 is the left edge: the most counter-clockwise ray.
        mOffset[size_t(col)] = std::atan(((width / 2.0) - (col + 0.5)) / mFocal);
        mPerp[size_t(col)] = std::cos(mOffset[size_t(col)]);
    }
    // The middle row of an odd height lies on the horizon, at infinite depth: sky.
    mSkyRows = 0;
    while (mSkyRows < height && mSkyRows + 0.5 - horizon <= 0)
        ++mSkyRows;
    mSky.resize(size_t(mSkyRows) * stride);
    for (int row = 0; row < mSkyRows; ++row) {
        const double k = -(row + 0.5 - horizon) / horizon; // 0 at the horizon, 1 at the top
        const uint8_t rgb[3] = {uint8_t(190 - 70 * k), uint8_t(215 - 45 * k),
                                uint8_t(245 - 10 * k)};
        uint8_t* px = mSky.data() + size_t(row) * stride;
        for (int col = 0; col < width; ++col, px += 3)
            std::copy(rgb, rgb + 3, px);
    }
    // Each floor row lies at one depth.
    mFloorDepth.resize(size_t(height - mSkyRows));
    mFloorColours.resize(mFloorDepth.size() * 2);
    for (int row = mSkyRows; row < height; ++row) {
        const size_t i = size_t(row - mSkyRows);
        const double depth = kCameraHeight * mFocal / (row + 0.5 - horizon);
        const double fade = 1.0 / (1.0 + 0.08 * depth);
        mFloorDepth[i] = depth;
        mFloorColours[i * 2] = wide(scaled(150, fade), scaled(140, fade), scaled(120, fade));
        mFloorColours[i * 2 + 1] = wide(scaled(96, fade), scaled(86, fade), scaled(66, fade));
    }
}

void Renderer::render(const std::vector<RobotState>& robots, int viewer, int width, int height,
                      std::vector<uint8_t>& rgb)
{
    render(sim::room(), robots, viewer, width, height, rgb);
}

void Renderer::render(const Room& room, const std::vector<RobotState>& robots, int viewer,
                      int width, int height, std::vector<uint8_t>& rgb)
{
    rgb.resize(size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * 3);
    render(room, robots, viewer, width, height, rgb.data());
}

// A picture is drawn in phases: the tables of its size (kept from the last picture of
// that size); each column's ray and the room's wall it ends on; the sky and the floor
// around the walls; what the rays can meet besides the room's walls, found once per
// picture; then each column's hits, far to near.
void Renderer::render(const Room& room, const std::vector<RobotState>& robots, int viewer,
                      int width, int height, uint8_t* rgb)
{
    if (width <= 0 || height <= 0 || viewer < 0 || size_t(viewer) >= robots.size())
        return;
    prepare(width, height);
    const RobotState& robot = robots[size_t(viewer)];
    View v;
    v.yaw = robot.yaw;
    v.cx = robot.x + kCameraForward * std::cos(robot.yaw);
    v.cy = robot.y + kCameraForward * std::sin(robot.yaw);
    castRays(room, v);
    drawSky(rgb);
    drawFloor(v, rgb);
    findReach(room, robots, viewer, v);
    drawColumns(room, v, rgb);
}

// Per column the ray and the wall it ends on. The wall covers rows [top, bottom) of its
// column: no sky or floor shows there.
void Renderer::castRays(const Room& room, const View& v)
{
    const double horizon = mHeight / 2.0;
    mColumns.resize(size_t(mWidth));
    mMaxTop = 0;
    mMinBottom = mHeight;
    // Per floor row, how many columns from the left show floor somewhere at or past it.
    mFloorUntil.assign(size_t(mHeight - mSkyRows), 0);
    for (size_t col = 0; col < size_t(mWidth); ++col) {
        Column& c = mColumns[col];
        directionOf(v.yaw + mOffset[col], &c.dx, &c.dy);
        c.wall = hitWall(v.cx, v.cy, c.dx, c.dy, room);
        const Span s = span(c.wall.t, mPerp[col], c.wall.height, mFocal, horizon, mHeight);
        mMaxTop = std::max(mMaxTop, s.top);
        mMinBottom = std::min(mMinBottom, s.bottom);
        if (s.bottom < mHeight && mSkyRows < mHeight) {
            int& until = mFloorUntil[size_t(std::max(s.bottom - mSkyRows, 0))];
            until = std::max(until, int(col) + 1);
        }
    }
    for (size_t i = 1; i < mFloorUntil.size(); ++i)
        mFloorUntil[i] = std::max(mFloorUntil[i], mFloorUntil[i - 1]);
}

// The sky above the walls, and on the horizon row of an odd height below a far wall.
void Renderer::drawSky(uint8_t* rgb) const
{
    const size_t stride = size_t(mWidth) * 3;
    for (int row = 0; row < mSkyRows; ++row) {
        if (row < mMaxTop || row >= mMinBottom)
            std::copy_n(mSky.data() + size_t(row) * stride, stride, rgb + size_t(row) * stride);
    }
}

// The tiled floor below them, four rows at a time so that their sums run side by side.
void Renderer::drawFloor(const View& v, uint8_t* rgb) const
{
    const size_t stride = size_t(mWidth) * 3;
    const double focal = mFocal;
    const double cosYaw = std::cos(v.yaw), sinYaw = std::sin(v.yaw);
    const double tan0 = (mWidth / 2.0 - 0.5) / focal;
    FloorRow rows[4];
    int pending = 0;
    for (int row = mSkyRows; row < mHeight; ++row) {
        const size_t i = size_t(row - mSkyRows);
        if (row >= mMaxTop && mFloorUntil[i] == 0)
            continue;
        const double depth = mFloorDepth[i];
        FloorRow& f = rows[pending++];
        f.px = rgb + size_t(row) * stride;
        f.tiles = &mFloorColours[i * 2];
        // Along a row the floor point moves linearly: camera + depth (forward + tan * left).
        f.gx = v.cx + depth * (cosYaw - tan0 * sinYaw) + 4096.0;
        f.gy = v.cy + depth * (sinYaw + tan0 * cosYaw) + 4096.0;
        f.stepX = depth * sinYaw / focal;
        f.stepY = -depth * cosYaw / focal;
        // Walls lower than the camera would leave floor above their tops.
        f.count = row < mMaxTop ? mWidth : mFloorUntil[i];
        if (pending == 4) {
            drawFloorRows<4>(rows);
            pending = 0;
        }
    }
    for (int k = 0; k < pending; ++k)
        drawFloorRows<1>(rows + k);
}

void Renderer::findReach(const Room& room, const std::vector<RobotState>& robots, int viewer,
                         const View& v)
{
    const double focal = mFocal;
    mObstacles.clear();
    for (size_t i = 0; i < room.obstacles.size(); ++i) {
        const Obstacle& o = room.obstacles[i];
        Reach r{i, 0, 0, 0};
        if (columnsReaching(v.cx, v.cy, v.yaw, focal, mWidth, o.x, o.y, boundingRadius(o), &r.first,
                            &r.last))
            mObstacles.push_back(r);
    }
    mSegments.clear();
    for (size_t i = 0; i < room.walls.size(); ++i) {
        const Wall& w = room.walls[i];
        Reach r{i, 0, 0, std::hypot(w.x1 - w.x0, w.y1 - w.y0)};
        if (columnsReaching(v.cx, v.cy, v.yaw, focal, mWidth, (w.x0 + w.x1) / 2, (w.y0 + w.y1) / 2,
                            r.length / 2, &r.first, &r.last))
            mSegments.push_back(r);
    }
    mBodies.clear();
    for (size_t i = 0; i < robots.size(); ++i) {
        if (int(i) == viewer)
            continue;
        const RobotState& o = robots[i];
        Body b;
        if (!columnsReaching(v.cx, v.cy, v.yaw, focal, mWidth, o.x, o.y, kBodyRadius, &b.first,
                             &b.last))
            continue;
        b.c = std::cos(o.yaw);
        b.s = std::sin(o.yaw);
        b.ox = (v.cx - o.x) * b.c + (v.cy - o.y) * b.s;
        b.oy = -(v.cx - o.x) * b.s + (v.cy - o.y) * b.c;
        b.colour = robotColour(int(i));
        mBodies.push_back(b);
    }
}

void Renderer::drawColumns(const Room& room, const View& v, uint8_t* rgb)
{
    const double focal = mFocal;
    const double horizon = mHeight / 2.0;
    const int height = mHeight;
    const size_t stride = size_t(mWidth) * 3;
    const double cx = v.cx, cy = v.cy;
    const double bodyLo[2] = {-kRobotLength / 2, -kRobotWidth / 2};
    const double bodyHi[2] = {kRobotLength / 2, kRobotWidth / 2};
    for (int col = 0; col < mWidth; ++col) {
        const bool lastColumn = col + 1 == mWidth;
        const double dx = mColumns[size_t(col)].dx;
        const double dy = mColumns[size_t(col)].dy;
        const double perp = mPerp[size_t(col)];
        mHits.clear();
        mHits.push_back(mColumns[size_t(col)].wall);
        for (const Reach& r : mObstacles) {
            if (col < r.first || col > r.last)
                continue;
            const Hit h = hitObstacle(cx, cy, dx, dy, room.obstacles[r.index]);
            if (h.t > 0)
                mHits.push_back(h);
        }
        for (const Reach& r : mSegments) {
            if (col < r.first || col > r.last)
                continue;
            const Hit h =
                hitSegment(cx, cy, dx, dy, room.walls[r.index], r.length, room.wallHeight);
            if (h.t > 0)
                mHits.push_back(h);
        }
        for (const Body& b : mBodies) {
            if (col < b.first || col > b.last)
                continue;
            // The ray in the body's frame: the same t, so depths compare as they are.
            const double bx = dx * b.c + dy * b.s;
            const double by = -dx * b.s + dy * b.c;
            bool frontOrBack = false;
            Hit h;
            h.t = hitBox(b.ox, b.oy, bx, by, bodyLo, bodyHi, &frontOrBack, &h.tExit);
            if (h.t > 0) {
                h.colour = b.colour;
                h.height = kRobotHeight;
                // Lit from above: the top brightest, the front and back a little less.
                h.shade = frontOrBack ? 0.85 : 0.7;
                mHits.push_back(h);
            }
        }
        // Far to near, so a low obstacle in front leaves the wall above it visible.
        std::sort(mHits.begin(), mHits.end(), [](const Hit& a, const Hit& b) { return a.t > b.t; });
        for (const Hit& h : mHits) {
            const Span s = span(h.t, perp, h.height, focal, horizon, height);
            const double f = h.shade / (1.0 + 0.06 * s.depth);
            const uint32_t w =
                wide(scaled(h.colour.r, f), scaled(h.colour.g, f), scaled(h.colour.b, f));
            paintRun(rgb + size_t(col) * 3, stride, s.top, s.bottom, w, lastColumn);
            if (h.tExit > h.t && h.height < kCameraHeight) {
                // The camera looks down on it: its top runs from the far edge to the near one.
                const double far = std::max(h.tExit * perp, kMinDistance);
                const int from =
                    clampRow(horizon + focal * (kCameraHeight - h.height) / far, height);
                const double ft = 1.0 / (1.0 + 0.06 * s.depth);
                const uint32_t tw =
                    wide(scaled(h.colour.r, ft), scaled(h.colour.g, ft), scaled(h.colour.b, ft));
                paintRun(rgb + size_t(col) * 3, stride, from, s.top, tw, lastColumn);
            }
        }
    }
}

void renderView(const Room& room, const std::vector<RobotState>& robots, int viewer, int width,
                int height, std::vector<uint8_t>& rgb)
{
    Renderer().render(room, robots, viewer, width, height, rgb);
}

void renderView(const std::vector<RobotState>& robots, int viewer, int width, int height,
                std::vector<uint8_t>& rgb)
{
    renderView(sim::room(), robots, viewer, width, height, rgb);
}

void renderView(const RobotState& robot, int width, int height, std::vector<uint8_t>& rgb)
{
    renderView(std::vector<RobotState>{robot}, 0, width, height, rgb);
}

} // namespace sim
