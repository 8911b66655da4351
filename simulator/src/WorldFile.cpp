/*
 * Turns the text of a world file into a Scene. Each line is split into words and handled by its
 * first word, which fills a Parsed record; places are checked only when the last line has been
 * read. The first problem is thrown as a Failure, which parseWorld catches and turns into one
 * message, so the caller's scene is written only after every check has passed. loadWorldFile
 * fetches the text from disk and hands it to parseWorld. startPosesFor works on the finished scene
 * and picks the robots' start poses.
 */
#include "simulator/WorldFile.h"

#include "Words.h"
#include "os/ErrorText.h"
#include "os/Fd.h"
#include "simulator/Ranger.h"

#include <cerrno>
#include <cmath>
#include <map>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// The bounds of the sizes, in metres.
constexpr double kMinRoomSide = 1, kMaxRoomSide = 100;
constexpr double kMinWallHeight = 0.1, kMaxHeight = 10;
constexpr double kMinSize = 0.01;
constexpr double kMinWallLength = 0.01;

// Not derived from std::exception and caught only in parseWorld, so the functions that throw it
// have to be called inside that try block.
struct Failure
{
    int line; // 0: the file as a whole
    std::string message;
};

// Reads the words of one line into numbers, colours and ranges; throws Failure.
class LineReader
{
public:
    // The count is checked before anything is read, because the readers below index mWords without
    // a bounds check; a caller must not take more words than the count it passed. The keyword
    // itself is not counted: "room 8 6" has two values. Only a reference to the words is kept, so
    // they must outlive the reader.
    LineReader(int line, const std::vector<std::string>& words, const char* form, size_t count)
        : mLine(line), mWords(words)
    {
        const size_t given = words.size() - 1;
        if (given != count)
            fail(words[0] + " takes " + form + ", not " + std::to_string(given) +
                 (given == 1 ? " value" : " values"));
    }
    [[noreturn]] void fail(const std::string& message) const { throw Failure{mLine, message}; }
    double number()
    {
        const std::string& w = mWords[mNext++];
        double v = 0;
        if (!parseNumber(w, &v))
            fail(quoted(w) + " is not a number");
        return v;
    }
    // A number from lo to hi metres; what names it in the message.
    double size(double lo, double hi, const std::string& what)
    {
        const double v = number();
        // Written as a negated range so that a NaN would be refused as well; both bounds are
        // allowed.
        if (!(v >= lo && v <= hi))
            fail(what + " " + numberText(v) + " is outside " + numberText(lo) + " to " +
                 numberText(hi) + " m");
        return v;
    }
    // Takes the next three words as red, green and blue, so the values before the colour must have
    // been read already.
    Rgb colour()
    {
        uint8_t c[3];
        for (uint8_t& part : c) {
            const std::string& w = mWords[mNext++];
            long v = 0;
            if (!parseInteger(w, 0, 255, &v))
                fail(quoted(w) + " is not a colour value from 0 to 255");
            part = uint8_t(v);
        }
        return Rgb{c[0], c[1], c[2]};
    }
    const std::string& word() { return mWords[mNext++]; }

private:
    int mLine;
    const std::vector<std::string>& mWords;
    // Index 0 is the keyword, so the values start at 1.
    size_t mNext = 1;
};

// The default room's size and colours, nothing in it.
Room emptyRoom()
{
    // A copy, so the shared default room keeps its obstacles. The side colours and wall height
    // left in it are what a file gets when it does not set them.
    Room r = sim::room();
    r.obstacles.clear();
    r.walls.clear();
    return r;
}

// What has been read so far. obstacleLines[i] is the line that gave room.obstacles[i], and
// likewise for walls and robots, so each pair of lists must grow together: checkPlaces uses a
// body's index to find its line.
struct Parsed
{
    // Empty until a room line has been read, which reveals both a second room line and a file
    // without one.
    std::optional<int> roomLine;
    Room room = emptyRoom();
    std::vector<int> obstacleLines, wallLines, robotLines;
    std::vector<StartPose> robots;
    RangerSettings ranger;
    std::map<std::string, int> rangerLines; // by key: the line that set it
};

// ranger fov DEGREES | samples N | range MIN MAX | pose X Y HEADING [HEIGHT]: each key once.
void readRanger(int line, const std::vector<std::string>& words, Parsed& p)
{
    if (words.size() < 2)
        throw Failure{line, "ranger takes fov, samples, range or pose and its values"};
    const std::string& key = words[1];
    // Dropping the first word lets LineReader treat the key as the keyword: "ranger range 0.1 8"
    // becomes "ranger range", "0.1", "8", which is two values starting at index 1.
    std::vector<std::string> rest(words.begin() + 1, words.end());
    rest[0] = "ranger " + key; // as the messages name it
    RangerSettings& s = p.ranger;
    if (key == "fov") {
        LineReader r(line, rest, "DEGREES", 1);
        const double degrees = r.number();
        if (!(degrees > 0 && degrees <= 360))
            r.fail("ranger field of view " + numberText(degrees) +
                   " is outside 0 (excluded) to 360 degrees");
        // Degrees in the file, radians in the settings: 180 becomes pi.
        s.fov = degrees * kPi / 180;
    } else if (key == "samples") {
        LineReader r(line, rest, "N", 1);
        long n = 0;
        const std::string& w = r.word();
        if (!parseInteger(w, 1, kMaxRangerSamples, &n))
            r.fail(quoted(w) + " is not a number of samples from 1 to " +
                   std::to_string(kMaxRangerSamples));
        s.samples = int(n);
    } else if (key == "range") {
        LineReader r(line, rest, "MIN MAX", 2);
        s.minRange = r.number();
        s.maxRange = r.number();
    } else if (key == "pose") {
        // Five entries are the key and four values. Any other number is held against the
        // three-value form, so a wrong count is still reported by LineReader.
        const bool withHeight = rest.size() == 5;
        LineReader r(line, rest, "X Y HEADING [HEIGHT]", withHeight ? 4 : 3);
        s.x = r.number();
        s.y = r.number();
        s.yaw = normalizeAngle(r.number() * kPi / 180);
        if (withHeight)
            s.z = r.number();
    } else {
        throw Failure{line, quoted(key) + " is not a ranger key (fov, samples, range or pose)"};
    }
    // emplace leaves an existing entry alone, so for a repeated key at->second is still the line
    // that set it first.
    const auto [at, fresh] = p.rangerLines.emplace(key, line);
    if (!fresh)
        throw Failure{line, "a second ranger " + key + " line (the first is line " +
                                std::to_string(at->second) + ")"};
    // The settings are checked as a whole after each ranger line, with keys not yet given at their
    // initial values, so a refusal can name the line that caused it.
    std::string why;
    if (!validRangerSettings(s, &why))
        throw Failure{line, why};
}

void readLine(int line, const std::vector<std::string>& words, Parsed& p)
{
    const std::string& what = words[0];
    if (what == "room") {
        if (p.roomLine)
            throw Failure{line, "a second room line (the first is line " +
                                    std::to_string(*p.roomLine) + ")"};
        const bool withHeight = words.size() == 4;
        LineReader r(line, words, "WIDTH DEPTH [WALL-HEIGHT]", withHeight ? 3 : 2);
        // The file gives full sides and the room stores halves, measured from its centre at the
        // origin: "room 8 6" reaches from -4 to 4 in x and from -3 to 3 in y.
        p.room.halfWidth = r.size(kMinRoomSide, kMaxRoomSide, "room width") / 2;
        p.room.halfDepth = r.size(kMinRoomSide, kMaxRoomSide, "room depth") / 2;
        p.room.wallHeight =
            withHeight ? r.size(kMinWallHeight, kMaxHeight, "wall height") : sim::room().wallHeight;
        p.roomLine = line;
    } else if (what == "side") {
        LineReader r(line, words, "north|south|east|west R G B", 4);
        const std::string& side = r.word();
        // The side's name picks the colour to overwrite. A side may be given more than once, and
        // the last line holds.
        Rgb* target = side == "north"   ? &p.room.north
                      : side == "south" ? &p.room.south
                      : side == "east"  ? &p.room.east
                      : side == "west"  ? &p.room.west
                                        : nullptr;
        if (!target)
            r.fail(quoted(side) + " is not a side (north, south, east or west)");
        *target = r.colour();
    } else if (what == "wall") {
        // Tested before the new wall is added, so exactly kMaxWalls are accepted. Obstacles and
        // robots are bounded the same way.
        if (p.room.walls.size() >= size_t(kMaxWalls))
            throw Failure{line, "more than " + std::to_string(kMaxWalls) + " walls"};
        LineReader r(line, words, "X1 Y1 X2 Y2 R G B", 7);
        Wall w;
        w.x0 = r.number();
        w.y0 = r.number();
        w.x1 = r.number();
        w.y1 = r.number();
        // Refuses a wall whose ends coincide or nearly do. Whether the ends lie in the room waits
        // for checkPlaces, as the room line may come later.
        if (std::hypot(w.x1 - w.x0, w.y1 - w.y0) < kMinWallLength)
            r.fail("wall is shorter than " + numberText(kMinWallLength) + " m");
        w.colour = r.colour();
        p.room.walls.push_back(w);
        p.wallLines.push_back(line);
    } else if (what == "box" || what == "cylinder") {
        if (p.room.obstacles.size() >= size_t(kMaxObstacles))
            throw Failure{line, "more than " + std::to_string(kMaxObstacles) + " obstacles"};
        Obstacle o;
        if (what == "box") {
            LineReader r(line, words, "X Y WIDTH DEPTH HEIGHT R G B", 8);
            o.shape = Obstacle::Box;
            o.x = r.number();
            o.y = r.number();
            // Width and depth are halved because an Obstacle keeps half extents around its centre;
            // the height is stored as given.
            o.halfX = r.size(kMinSize, kMaxRoomSide, "box width") / 2;
            o.halfY = r.size(kMinSize, kMaxRoomSide, "box depth") / 2;
            o.height = r.size(kMinSize, kMaxHeight, "box height");
            o.colour = r.colour();
        } else {
            LineReader r(line, words, "X Y RADIUS HEIGHT R G B", 7);
            o.shape = Obstacle::Cylinder;
            o.x = r.number();
            o.y = r.number();
            // The bound is halved because this is a radius: a cylinder may be as wide as the
            // widest box.
            o.radius = r.size(kMinSize, kMaxRoomSide / 2, "cylinder radius");
            o.height = r.size(kMinSize, kMaxHeight, "cylinder height");
            o.colour = r.colour();
        }
        p.room.obstacles.push_back(o);
        p.obstacleLines.push_back(line);
    } else if (what == "ranger") {
        readRanger(line, words, p);
    } else if (what == "robot") {
        if (p.robots.size() >= size_t(kMaxRobots))
            throw Failure{line, "more than " + std::to_string(kMaxRobots) + " robots"};
        LineReader r(line, words, "X Y YAW-DEGREES", 3);
        StartPose s;
        s.x = r.number();
        s.y = r.number();
        // Brought into the range above -pi up to pi, so 270 degrees is stored as -pi/2.
        s.yaw = normalizeAngle(r.number() * kPi / 180);
        p.robots.push_back(s);
        p.robotLines.push_back(line);
    } else {
        throw Failure{line, "unknown word " + quoted(what)};
    }
}

// What needs the whole room: every body inside it, every robot clear of everything.
void checkPlaces(const Parsed& p)
{
    // Lines may come in any order, a robot before the room or the obstacle it stands in, so none
    // of this can be checked while reading.
    const Room& room = p.room;
    for (size_t i = 0; i < room.obstacles.size(); ++i) {
        const Obstacle& o = room.obstacles[i];
        const double hx = o.shape == Obstacle::Cylinder ? o.radius : o.halfX;
        const double hy = o.shape == Obstacle::Cylinder ? o.radius : o.halfY;
        // Touching the room's edge is allowed: with a half width of 4, a box at x = 3.5 with halfX
        // 0.5 just fits, and one with halfX 0.6 does not.
        if (!(std::fabs(o.x) + hx <= room.halfWidth && std::fabs(o.y) + hy <= room.halfDepth))
            throw Failure{p.obstacleLines[i],
                          std::string(o.shape == Obstacle::Cylinder ? "cylinder" : "box") +
                              " reaches outside the room"};
    }
    for (size_t i = 0; i < room.walls.size(); ++i) {
        const Wall& w = room.walls[i];
        // Testing the two ends is enough: the room is a rectangle, so a straight wall between two
        // points inside it stays inside.
        for (const auto& [x, y] : {std::pair{w.x0, w.y0}, std::pair{w.x1, w.y1}})
            if (!(std::fabs(x) <= room.halfWidth && std::fabs(y) <= room.halfDepth))
                throw Failure{p.wallLines[i], "wall end (" + numberText(x) + ", " + numberText(y) +
                                                  ") is outside the room"};
    }
    for (size_t i = 0; i < p.robots.size(); ++i) {
        // Against the robots before it, so the later of two is the one blamed.
        const World w(room,
                      std::vector<StartPose>(p.robots.begin(), p.robots.begin() + long(i) + 1));
        // blockerFor skips the robot's own index, so it is not blocked by itself.
        const Blocker b = w.blockerFor(int(i), p.robots[i].x, p.robots[i].y);
        if (!b)
            continue;
        const std::string robot = "robot " + std::to_string(i);
        // Must come before the lookup below, since Outside carries the index -1, which belongs to
        // no list.
        if (b.kind == Blocker::Outside)
            throw Failure{p.robotLines[i], robot + " reaches outside the room"};
        const int at = b.kind == Blocker::Obstacle ? p.obstacleLines[size_t(b.index)]
                       : b.kind == Blocker::Wall   ? p.wallLines[size_t(b.index)]
                                                   : p.robotLines[size_t(b.index)];
        throw Failure{p.robotLines[i],
                      robot + " overlaps " + describe(b) + " (line " + std::to_string(at) + ")"};
    }
}

} // namespace

bool parseWorld(const std::string& text, const std::string& name, Scene* scene, std::string* error)
{
    Parsed p;
    try {
        if (text.size() > kMaxWorldFileBytes)
            throw Failure{0, "larger than " + std::to_string(kMaxWorldFileBytes) + " bytes"};
        int line = 0;
        // A UTF-8 byte-order mark, which some editors write first, is no word.
        size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        while (at < text.size()) {
            // The last line may lack a newline; it then ends with the text, and the step past end
            // finishes the loop.
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            ++line;
            if (end - at > kMaxWorldLine)
                throw Failure{line,
                              "line longer than " + std::to_string(kMaxWorldLine) + " characters"};
            // splitWords also drops '\r', so files with CRLF line ends read the same.
            const std::vector<std::string> words = splitWords(text.substr(at, end - at));
            // Blank and comment-only lines have no words, which readLine relies on not to get.
            // They are still counted, so line numbers match an editor's.
            if (!words.empty())
                readLine(line, words, p);
            at = end + 1;
        }
        if (!p.roomLine)
            throw Failure{0, "no room line (room WIDTH DEPTH)"};
        checkPlaces(p);
    } catch (const Failure& f) {
        *error =
            name + (f.line > 0 ? ":" + std::to_string(f.line) : std::string()) + ": " + f.message;
        return false;
    }
    // Nothing can be refused from here on, so the scene is never left half filled by a bad file.
    scene->room = std::move(p.room);
    scene->robots = std::move(p.robots);
    scene->ranger = p.ranger;
    return true;
}

bool loadWorldFile(const std::string& path, Scene* scene, std::string* error)
{
    // Opened without waiting, so that a FIFO (which would wait for a writer) or a device
    // is refused rather than waited for or read without end.
    const os::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // When open fails, fstat is not called, so errno still tells why open failed.
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        *error = path + ": " + os::errorText(errno);
        return false;
    }
    // A directory can be opened for reading, so it is turned down here, with the system's own text
    // for it.
    if (S_ISDIR(st.st_mode)) {
        *error = path + ": " + os::errorText(EISDIR);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        return false;
    }
    // One byte past the bound tells a file that is too big.
    std::string text(kMaxWorldFileBytes + 1, '\0');
    size_t n = 0;
    // read may return less than asked for, so it is repeated until the end of the file or a full
    // buffer. A full buffer is one byte over the bound, which parseWorld refuses.
    while (n < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + n, text.size() - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = path + ": " + os::errorText(errno);
            return false;
        }
        if (got == 0)
            break;
        n += size_t(got);
    }
    // Cuts off the zero bytes that were not read into, which would otherwise be parsed as text.
    text.resize(n);
    return parseWorld(text, path, scene, error);
}

Scene defaultScene()
{
    // The empty robot list makes startPosesFor fall back to the default start poses.
    return Scene{sim::room(), {}};
}

bool startPosesFor(const Scene& scene, int robots, std::vector<StartPose>* poses,
                   std::string* error)
{
    // Robot lines in the file win, and the number asked for is then ignored. They need no check
    // here, as parseWorld has already placed them.
    if (!scene.robots.empty()) {
        *poses = scene.robots;
        return true;
    }
    // The number is clamped to 1 to kMaxRobots, so asking for 0 still gives one pose.
    const std::vector<StartPose> starts = defaultStartPoses(robots);
    const World w(scene.room, starts);
    for (size_t i = 0; i < starts.size(); ++i) {
        // The defaults are laid out for the default room and may not fit this one: in a room 8 m
        // wide, robot 9 at x = 4.3 is outside, since the half width is 4.
        const Blocker b = w.blockerFor(int(i), starts[i].x, starts[i].y);
        if (b) {
            *error = "the default start pose of robot " + std::to_string(i) + " (" +
                     numberText(starts[i].x) + ", " + numberText(starts[i].y) + ") is " +
                     (b.kind == Blocker::Outside ? describe(b) : "blocked by " + describe(b)) +
                     "; place the robots with robot lines";
            return false;
        }
    }
    *poses = starts;
    return true;
}

} // namespace sim
