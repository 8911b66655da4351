// The --control file as the server's loop reads it: opened at start-up, polled beside
// the clients, each line carried out as one of the operator's actions.
#ifndef TOVRIN_SIMULATOR_CONTROLFILE_H
#define TOVRIN_SIMULATOR_CONTROLFILE_H

#include "Control.h"
#include "os/Fd.h"
#include "simulator/Record.h"
#include "simulator/World.h"

#include <functional>
#include <string>
#include <vector>

#include <poll.h>

namespace sim {

class ControlFile
{
public:
    // The server's actions a line takes, called under its lock; each records itself.
    struct Actions
    {
        std::function<void(int robot, double x, double y, double yaw)> placeRobot;
        std::function<void(int obstacle, double x, double y)> placeObstacle;
        std::function<void()> reset;
        std::function<bool(bool paused)> setPaused;  // false: it already was
        std::function<void(const Received&)> record; // a line not understood
    };

    // Opens path, a file or a FIFO; throws std::runtime_error naming it when it cannot.
    ControlFile(const std::string& path, const World& world, Actions actions);

    // Appends the file to the poll set while it is open; remembers its place.
    void addTo(std::vector<pollfd>& fds);
    // Reads what poll reported for it, a bounded amount per wake-up, and carries out
    // the complete lines.
    void read(const std::vector<pollfd>& fds);

private:
    void line(int number, const std::string& text);
    void error(int number, const std::string& why);

    const World& mWorld;
    Actions mActions;
    // The read end, and for a FIFO a write end of our own, so that a writer closing its
    // end is no end of the stream (which poll would report forever).
    os::Fd mFd, mWriteEnd;
    ControlLines mLines;
    size_t mSlot = 0; // its place in the poll set; 0: not polled
};

} // namespace sim

#endif
