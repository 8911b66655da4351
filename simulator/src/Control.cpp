/*
 * Turns the operator's text into actions in two stages. ControlLines::feed() takes bytes in pieces
 * cut anywhere, keeps the unfinished line between calls and passes on each complete line with its
 * number; finish() is called once at the end for a last line without a line end.
 * parseControlLine() reads one such line and writes *action only on success.
 */
#include "Control.h"

#include "Words.h"

#include <vector>

namespace sim {

bool parseControlLine(const std::string& line, ControlAction* action, std::string* error)
{
    const std::vector<std::string> w = splitWords(line);
    ControlAction a;
    if (w.empty()) {
        *action = a;
        return true;
    }
    auto fail = [&](const std::string& message) {
        *error = message;
        return false;
    };
    const std::string& verb = w[0];
    if (verb == "reset" || verb == "pause" || verb == "resume") {
        if (w.size() != 1)
            return fail(verb + " takes no values");
        a.kind = verb == "reset"   ? ControlAction::Reset
                 : verb == "pause" ? ControlAction::Pause
                                   : ControlAction::Resume;
    } else if (verb == "place") {
        const bool robot = w.size() >= 2 && w[1] == "robot";
        const bool obstacle = w.size() >= 2 && w[1] == "obstacle";
        if (!robot && !obstacle)
            return fail("place takes robot I X Y [YAW] or obstacle N X Y");
        // Counts the words after "place robot" or "place obstacle": "place robot 0 1 2 90" gives
        // 4, the last being the heading.
        const size_t given = w.size() - 2;
        if (robot ? (given != 3 && given != 4) : given != 3)
            return fail(robot ? "place robot takes I X Y [YAW-DEGREES]"
                              : "place obstacle takes N X Y");
        long index = 0;
        if (!parseInteger(w[2], 0, 1 << 20, &index))
            return fail(quoted(w[2]) + " is not a " + (robot ? "robot" : "obstacle") + " number");
        a.kind = robot ? ControlAction::PlaceRobot : ControlAction::PlaceObstacle;
        a.index = int(index);
        for (size_t i = 3; i < w.size(); ++i) {
            double v = 0;
            if (!parseNumber(w[i], &v))
                return fail(quoted(w[i]) + " is not a number");
            (i == 3 ? a.x : i == 4 ? a.y : a.yawDegrees) = v;
        }
        // Six words can only be a robot with a heading, as the count check above refused a fourth
        // value for an obstacle.
        a.hasYaw = w.size() == 6;
    } else {
        return fail("unknown word " + quoted(verb));
    }
    *action = a;
    return true;
}

void ControlLines::feed(const char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n') {
            ++mNumber;
            if (!mSkipping)
                mLine(mNumber, mPending);
            mPending.clear();
            mSkipping = false;
            continue;
        }
        if (mSkipping)
            continue;
        // Tested before appending, so a line of exactly kMaxControlLine characters passes and the
        // next character triggers the report. The number is mNumber + 1 because a line is counted
        // when its end arrives.
        if (mPending.size() >= kMaxControlLine) {
            mTooLong(mNumber + 1);
            mPending.clear();
            mSkipping = true;
            continue;
        }
        mPending += c;
    }
}

void ControlLines::finish()
{
    // An overlong last line was already reported by feed(), so it is counted but not passed on.
    if (!mPending.empty() && !mSkipping)
        mLine(++mNumber, mPending);
    else if (mSkipping)
        ++mNumber;
    mPending.clear();
    mSkipping = false;
}

} // namespace sim
