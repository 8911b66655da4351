/*
 * Reads operator commands from a file or FIFO without blocking the loop that polls it. In each
 * round addTo must run before poll, and read after it on the same vector, because the remembered
 * slot links the two. The bytes go to mLines, which splits them and calls back into line, or into
 * the error path for an overlong one. A parsed line has its index checked against the world before
 * the matching action runs. Once the input ends the descriptor is dropped, and later rounds pass
 * it by.
 */
#include "ControlFile.h"

#include "os/ErrorText.h"

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// What the control file may give in one wake-up of the loop.
constexpr size_t kMaxControlPerWakeup = 64 * 1024;

} // namespace

ControlFile::ControlFile(const std::string& path, const World& world, Actions actions)
    : mWorld(world), mActions(std::move(actions)),
      mLines([this](int number, const std::string& text) { line(number, text); },
             [this](int number) {
                 error(number,
                       "line longer than " + std::to_string(kMaxControlLine) + " characters");
             })
{
    // O_NONBLOCK lets a FIFO open at once with no writer there, and makes an empty one answer
    // EAGAIN later instead of stalling the loop.
    os::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        throw std::runtime_error("cannot open the control file " + path + ": " +
                                 os::errorText(errno));
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0)
        throw std::runtime_error("cannot open the control file " + path + ": " +
                                 os::errorText(errno));
    // A directory opens read-only without complaint and would fail only when read, so it is
    // refused here.
    if (S_ISDIR(st.st_mode))
        throw std::runtime_error("cannot open the control file " + path + ": " +
                                 os::errorText(EISDIR));
    if (S_ISFIFO(st.st_mode)) {
        // The read end must already be open: a non-blocking, write-only open of a FIFO that has no
        // reader fails with ENXIO.
        mWriteEnd = os::Fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!mWriteEnd)
            throw std::runtime_error("cannot open the control FIFO " + path + ": " +
                                     os::errorText(errno));
    }
    mFd = std::move(fd);
}

void ControlFile::addTo(std::vector<pollfd>& fds)
{
    mSlot = 0;
    if (!mFd)
        return;
    // The vector must already hold another entry, since place 0 stands for not polled.
    mSlot = fds.size();
    fds.push_back({mFd.get(), POLLIN, 0});
}

void ControlFile::read(const std::vector<pollfd>& fds)
{
    // POLLHUP and POLLERR arrive without being asked for, and the read below is what finds out the
    // end or the error behind them.
    if (!mSlot || mSlot >= fds.size() || !(fds[mSlot].revents & (POLLIN | POLLHUP | POLLERR)))
        return;
    char buf[4096];
    size_t total = 0;
    // The limit is tested before each read, so 16 full buffers of 4096 bytes reach it. What
    // remains waits for the next wake-up, as poll reports it again.
    while (mFd && total < kMaxControlPerWakeup) {
        const ssize_t n = ::read(mFd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // An error other than those above ends the input just as a read of 0 bytes does.
        if (n <= 0) {
            // A file read to its end (or a stream that ended): its last line counts.
            mLines.finish();
            // A regular file at its end still polls as readable, so keeping it open would wake the
            // loop without pause.
            mFd.reset();
            return;
        }
        total += size_t(n);
        mLines.feed(buf, size_t(n));
    }
}

// A bad line becomes an entry in the record and nothing more: reading goes on with the next line.
void ControlFile::error(int number, const std::string& why)
{
    Received r;
    r.event = Event::ControlError;
    r.by = "control";
    r.line = number;
    r.detail = why;
    mActions.record(r);
}

void ControlFile::line(int number, const std::string& text)
{
    ControlAction a;
    std::string why;
    if (!parseControlLine(text, &a, &why))
        return error(number, why);
    switch (a.kind) {
    case ControlAction::None:
        return;
    case ControlAction::PlaceRobot:
        if (a.index >= mWorld.robotCount())
            return error(number, "no robot " + std::to_string(a.index));
        // The line gives degrees and the world keeps radians, so 90 becomes about 1.571. Without a
        // yaw the robot keeps its present heading.
        mActions.placeRobot(a.index, a.x, a.y,
                            a.hasYaw ? a.yawDegrees * kPi / 180 : mWorld.robot(a.index).yaw);
        return;
    case ControlAction::PlaceObstacle:
        if (a.index >= int(mWorld.room().obstacles.size()))
            return error(number, "no obstacle " + std::to_string(a.index));
        mActions.placeObstacle(a.index, a.x, a.y);
        return;
    case ControlAction::Reset:
        mActions.reset();
        return;
    case ControlAction::Pause:
    case ControlAction::Resume: {
        const bool pause = a.kind == ControlAction::Pause;
        if (!mActions.setPaused(pause))
            error(number, pause ? "already paused" : "not paused");
        return;
    }
    }
}

} // namespace sim
