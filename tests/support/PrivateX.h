// A private X server with GLX (Xvfb), for Stage's camera: it picks a free display number
// and says it on a pipe; ended and reaped when the object goes.
#ifndef TOVRIN_TESTS_SUPPORT_PRIVATEX_H
#define TOVRIN_TESTS_SUPPORT_PRIVATEX_H

#include "Loopback.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

class PrivateX
{
public:
    // Xvfb's own output goes to dir/xvfb.log. display() is empty when it did not start.
    explicit PrivateX(const std::string& dir)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        const std::string log = dir + "/xvfb.log";
        const pid_t parent = ::getpid();
        mPid = ::fork();
        if (mPid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
            ::dup2(fds[1], 3); // -displayfd 3: the display's number, then a newline
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "+extension",
                     "GLX", "-nolisten", "tcp", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char c;
        while (mPid > 0 && loopback::waitReady(fds[0], POLLIN, deadline) &&
               ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
            mDisplay = ":" + number;
    }
    ~PrivateX()
    {
        if (mPid <= 0)
            return;
        ::kill(mPid, SIGTERM);
        ::waitpid(mPid, nullptr, 0);
    }
    PrivateX(const PrivateX&) = delete;
    PrivateX& operator=(const PrivateX&) = delete;

    const std::string& display() const { return mDisplay; }

private:
    pid_t mPid = -1;
    std::string mDisplay;
};

#endif
