#include "Renderer.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFieldOfView = 60.0 * kPi / 180.0;
constexpr double kCameraHeight = 0.45; // m above the floor
constexpr double kCameraForward = 0.2; // m ahead of the robot's centre
constexpr double kMinDistance = 1e-3;

struct Hit
{
    double t = 0;
    double tExit = 0; // where the ray leaves a body lower than the camera: its top shows
    Rgb colour;
    double height = 0;
    double shade = 1; // faces seen edge-on are a little darker
};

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

// Another robot's body, a box along its heading, seen from the camera.
struct Body
{
    double ox, oy; // the camera in the robot's frame (x ahead, y left)
    double c, s;   // cos and sin of its yaw
    Rgb colour;
};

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

// Row range [top, bottom) clamped to the picture.
inline int clampRow(double v, int height)
{
    return int(std::clamp(v, 0.0, double(height)));
}

} // namespace

void renderView(const RobotState& robot, int width, int height, std::vector<uint8_t>& rgb)
{
    renderView(std::vector<RobotState>{robot}, 0, width, height, rgb);
}

void renderView(const std::vector<RobotState>& robots, int viewer, int width, int height,
                std::vector<uint8_t>& rgb)
{
    rgb.resize(size_t(width) * size_t(height) * 3);
    if (width <= 0 || height <= 0 || viewer < 0 || size_t(viewer) >= robots.size())
        return;
    const RobotState& robot = robots[size_t(viewer)];
    const Room& room = sim::room();
    const double cx = robot.x + kCameraForward * std::cos(robot.yaw);
    const double cy = robot.y + kCameraForward * std::sin(robot.yaw);
    const double focal = (width / 2.0) / std::tan(kFieldOfView / 2);
    const double horizon = height / 2.0;
    const size_t stride = size_t(width) * 3;

    // Per column: the ray's direction, and the factor that turns ray length into depth.
    const size_t columns = static_cast<size_t>(width);
    std::vector<double> dirX(columns), dirY(columns), perp(columns);
    for (int col = 0; col < width; ++col) {
        // Column 0 is the left edge: the most counter-clockwise ray.
        const double offset = std::atan(((width / 2.0) - (col + 0.5)) / focal);
        dirX[size_t(col)] = std::cos(robot.yaw + offset);
        dirY[size_t(col)] = std::sin(robot.yaw + offset);
        perp[size_t(col)] = std::cos(offset);
    }

    // Sky and tiled floor, row by row: each floor row lies at one depth.
    for (int row = 0; row < height; ++row) {
        uint8_t* px = rgb.data() + size_t(row) * stride;
        const double v = row + 0.5 - horizon;
        // The middle row of an odd height lies on the horizon, at infinite depth: sky.
        if (v <= 0) {
            const double k = -v / horizon; // 0 at the horizon, 1 at the top
            const uint8_t r = uint8_t(190 - 70 * k), g = uint8_t(215 - 45 * k),
                          b = uint8_t(245 - 10 * k);
            for (int col = 0; col < width; ++col, px += 3) {
                px[0] = r;
                px[1] = g;
                px[2] = b;
            }
            continue;
        }
        const double depth = kCameraHeight * focal / v;
        const double fade = 1.0 / (1.0 + 0.08 * depth);
        const uint8_t light[3] = {scaled(150, fade), scaled(140, fade), scaled(120, fade)};
        const uint8_t dark[3] = {scaled(96, fade), scaled(86, fade), scaled(66, fade)};
        // Along a row the floor point moves linearly: camera + depth (forward + tan * left).
        const double tan0 = (width / 2.0 - 0.5) / focal;
        double gx = cx + depth * (std::cos(robot.yaw) - tan0 * std::sin(robot.yaw)) + 4096.0;
        double gy = cy + depth * (std::sin(robot.yaw) + tan0 * std::cos(robot.yaw)) + 4096.0;
        const double stepX = depth * std::sin(robot.yaw) / focal;
        const double stepY = -depth * std::cos(robot.yaw) / focal;
        for (int col = 0; col < width; ++col, px += 3, gx += stepX, gy += stepY) {
            // Tiles of 1 m; the 4096 m offset keeps truncation a floor out to the horizon.
            const uint8_t* c = ((long(gx) + long(gy)) & 1) ? dark : light;
            px[0] = c[0];
            px[1] = c[1];
            px[2] = c[2];
        }
    }

    std::vector<Body> bodies;
    bodies.reserve(robots.size());
    for (size_t i = 0; i < robots.size(); ++i) {
        if (int(i) == viewer)
            continue;
        const RobotState& o = robots[i];
        Body b;
        b.c = std::cos(o.yaw);
        b.s = std::sin(o.yaw);
        b.ox = (cx - o.x) * b.c + (cy - o.y) * b.s;
        b.oy = -(cx - o.x) * b.s + (cy - o.y) * b.c;
        b.colour = robotColour(int(i));
        bodies.push_back(b);
    }
    const double bodyLo[2] = {-kRobotLength / 2, -kRobotWidth / 2};
    const double bodyHi[2] = {kRobotLength / 2, kRobotWidth / 2};

    std::vector<Hit> hits;
    hits.reserve(room.obstacles.size() + bodies.size() + 1);
    for (int col = 0; col < width; ++col) {
        const double dx = dirX[size_t(col)];
        const double dy = dirY[size_t(col)];
        hits.clear();
        hits.push_back(hitWall(cx, cy, dx, dy, room));
        for (const Obstacle& o : room.obstacles) {
            Hit h;
            h.colour = o.colour;
            h.height = o.height;
            if (o.shape == Obstacle::Cylinder) {
                h.t = hitCylinder(cx, cy, dx, dy, o);
                if (h.t > 0) {
                    // Light from the side: shade by the surface normal.
                    const double nx = (cx + dx * h.t - o.x) / o.radius;
                    h.shade = 0.65 + 0.35 * std::fabs(nx);
                }
            } else {
                bool xFace = false;
                h.t = hitBox(cx, cy, dx, dy, o, &xFace);
                h.shade = xFace ? 1.0 : 0.8;
            }
            if (h.t > 0)
                hits.push_back(h);
        }
        for (const Body& b : bodies) {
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
                hits.push_back(h);
            }
        }
        // Far to near, so a low obstacle in front leaves the wall above it visible.
        std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.t > b.t; });
        for (const Hit& h : hits) {
            const double depth = std::max(h.t * perp[size_t(col)], kMinDistance);
            const int top = clampRow(horizon - focal * (h.height - kCameraHeight) / depth, height);
            const int bottom = clampRow(horizon + focal * kCameraHeight / depth, height);
            const double f = h.shade / (1.0 + 0.06 * depth);
            const uint8_t r = scaled(h.colour.r, f), g = scaled(h.colour.g, f),
                          b = scaled(h.colour.b, f);
            uint8_t* p = rgb.data() + size_t(top) * stride + size_t(col) * 3;
            for (int row = top; row < bottom; ++row, p += stride) {
                p[0] = r;
                p[1] = g;
                p[2] = b;
            }
            if (h.tExit > h.t && h.height < kCameraHeight) {
                // The camera looks down on it: its top runs from the far edge to the near one.
                const double far = std::max(h.tExit * perp[size_t(col)], kMinDistance);
                const int from =
                    clampRow(horizon + focal * (kCameraHeight - h.height) / far, height);
                const double ft = 1.0 / (1.0 + 0.06 * depth);
                const uint8_t tr = scaled(h.colour.r, ft), tg = scaled(h.colour.g, ft),
                              tb = scaled(h.colour.b, ft);
                uint8_t* q = rgb.data() + size_t(from) * stride + size_t(col) * 3;
                for (int row = from; row < top; ++row, q += stride) {
                    q[0] = tr;
                    q[1] = tg;
                    q[2] = tb;
                }
            }
        }
    }
}

} // namespace sim
