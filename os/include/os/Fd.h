// A file descriptor that closes itself: sockets, pipes and files alike.
#ifndef TOVRIN_OS_FD_H
#define TOVRIN_OS_FD_H

namespace os {

class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : mFd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;

    int get() const { return mFd; }
    explicit operator bool() const { return mFd >= 0; }
    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }
    // Closes the descriptor, if any.
    void reset();

private:
    int mFd = -1;
};

} // namespace os

#endif
