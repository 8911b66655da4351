// A private X server with GLX (Xvfb), for Stage's camera: it picks a free display number
// and says it on a pipe; ended and reaped when the object goes.
#ifndef TOVRIN_TESTS_SUPPORT_PRIVATEX_H
#define TOVRIN_TESTS_SUPPORT_PRIVATEX_H

#include "ChildProcess.h"
#include "Loopback.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>

class PrivateX
{
public:
    // Whether Xvfb is on PATH.
    static bool available()
    {
        const char* path = std::getenv("PATH");
        std::istringstream dirs(path ? path : "");
        std::string dir;
        while (std::getline(dirs, dir, ':'))
            if (!dir.empty() && ::access((dir + "/Xvfb").c_str(), X_OK) == 0)
                return true;
        return false;
    }

    // Xvfb's own output goes to dir/xvfb.log. display() is empty when it did not start.
    explicit PrivateX(const std::string& dir)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        // -displayfd 3: the display's number, then a newline.
        mServer = std::make_unique<ChildProcess>(
            "",
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24",
                                     "+extension", "GLX", "-nolisten", "tcp"},
            dir + "/xvfb.log", fds[1]);
        ::close(fds[1]);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char c;
        while (loopback::waitReady(fds[0], POLLIN, deadline) && ::read(fds[0], &c, 1) == 1 &&
               c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
            mDisplay = ":" + number;
    }

    const std::string& display() const { return mDisplay; }

private:
    std::unique_ptr<ChildProcess> mServer;
    std::string mDisplay;
};

#endif
