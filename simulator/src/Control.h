// The --control file: the operator's actions as lines of text.
#ifndef TOVRIN_SIMULATOR_CONTROL_H
#define TOVRIN_SIMULATOR_CONTROL_H

#include <cstddef>
#include <functional>
#include <string>

namespace sim {

constexpr size_t kMaxControlLine = 256; // characters, without the line end

struct ControlAction
{
    enum Kind
    {
        None, // a blank line or a comment
        PlaceRobot,
        PlaceObstacle,
        Reset,
        Pause,
        Resume
    } kind = None;
    int index = 0;
    double x = 0, y = 0;
    double yawDegrees = 0;
    bool hasYaw = false; // place robot without a heading keeps the robot's
};

// "place robot I X Y [YAW]", "place obstacle N X Y", "reset", "pause", "resume"; false with
// *error saying what is wrong.
bool parseControlLine(const std::string& line, ControlAction* action, std::string* error);

// Cuts a stream of bytes into numbered lines; a line longer than kMaxControlLine is
// reported once as too long and skipped to its end.
class ControlLines
{
public:
    using Line = std::function<void(int number, const std::string& text)>;
    using TooLong = std::function<void(int number)>;
    ControlLines(Line line, TooLong tooLong) : mLine(std::move(line)), mTooLong(std::move(tooLong))
    {
    }
    void feed(const char* data, size_t size);
    // The end of the stream: a last line without its line end still counts.
    void finish();

private:
    Line mLine;
    TooLong mTooLong;
    std::string mPending;
    bool mSkipping = false;
    int mNumber = 0;
};

} // namespace sim

#endif
