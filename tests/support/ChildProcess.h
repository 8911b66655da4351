// A child program for the tests that start servers of their own (the kit's Player, the
// guard): in a network namespace or this one, ended and reaped when the object goes.
#ifndef TOVRIN_TESTS_SUPPORT_CHILDPROCESS_H
#define TOVRIN_TESTS_SUPPORT_CHILDPROCESS_H

#include "Checks.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// A program run as a child, in network namespace ns (this one when ns is empty), its
// standard output and error to a file, and fd3, if given, as its descriptor 3; a program
// named without a '/' is looked for on PATH. Ended (SIGTERM, then SIGKILL) and reaped in
// the destructor; it also dies with the process that made it.
class ChildProcess
{
public:
    ChildProcess(const std::string& ns, std::vector<std::string> argv, const std::string& log,
                 int fd3 = -1)
    {
        const std::string nsPath = "/run/netns/" + ns;
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        const pid_t parent = ::getpid();
        mPid = ::fork();
        if (mPid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            if (!ns.empty()) {
                const int nsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
                if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0)
                    ::_exit(127);
            }
            const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
            if (fd3 == 3)
                ::fcntl(3, F_SETFD, 0); // kept across exec: dup2 onto itself would not
            else if (fd3 >= 0)
                ::dup2(fd3, 3);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~ChildProcess()
    {
        if (mPid <= 0)
            return;
        ::kill(mPid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(mPid, nullptr, WNOHANG) == mPid)
                return;
            checks::sleepFor(0.02);
        }
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
};

#endif
