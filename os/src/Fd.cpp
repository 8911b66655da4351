/*
 * Move assignment closes the held descriptor, then takes the other's, leaving that empty.
 */
#include "os/Fd.h"

#include <unistd.h>

namespace os {

Fd& Fd::operator=(Fd&& o) noexcept
{
    if (this != &o) {
        reset();
        mFd = o.release();
    }
    return *this;
}

void Fd::reset()
{
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
}

} // namespace os
