/*
 * Holds output waiting for a socket as a list of shared blocks and sends it without copying.
 * mOffset counts the bytes of the front chunk already sent, and mPending the bytes still to go.
 * Each change of mPending is reported to the owner, which keeps its totals by the difference.
 */
#include "serving/Queue.h"

#include "serving/Loop.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

namespace serving {

namespace {
constexpr int kMaxIovecs = 64;
}

void Queue::changed(size_t aPendingBefore)
{
    if (mOwner)
        mOwner->queueChanged(aPendingBefore, mPending);
}

// Moves the pending bytes from the old owner's count to the new one's, so output queued before
// there was an owner is counted as well.
void Queue::setOwner(Connection* aOwner)
{
    if (mOwner)
        mOwner->queueChanged(mPending, 0);
    mOwner = aOwner;
    if (mOwner)
        mOwner->queueChanged(0, mPending);
}

void Queue::push(std::vector<uint8_t>&& aBytes, double aNow)
{
    if (aBytes.empty())
        return;
    push(std::make_shared<const std::vector<uint8_t>>(std::move(aBytes)), aNow);
}

void Queue::push(std::shared_ptr<const std::vector<uint8_t>> aBytes, double aNow)
{
    if (!aBytes || aBytes->empty())
        return;
    // The wait starts when an empty queue gets its first bytes; further pushes do not restart it.
    if (mPending == 0)
        mWaitingSince = aNow;
    const size_t before = mPending;
    mPending += aBytes->size();
    // Read before aBytes is moved into the chunk.
    const uint8_t* data = aBytes->data();
    const size_t size = aBytes->size();
    mChunks.push_back({std::move(aBytes), nullptr, data, size});
    changed(before);
}

// aBlock only keeps the memory at aData alive until the chunk is gone.
void Queue::push(std::shared_ptr<const void> aBlock, const uint8_t* aData, size_t aSize,
                 double aNow)
{
    if (aSize == 0)
        return;
    if (mPending == 0)
        mWaitingSince = aNow;
    const size_t before = mPending;
    mPending += aSize;
    mChunks.push_back({nullptr, std::move(aBlock), aData, aSize});
    changed(before);
}

// aBytes must not exceed mPending. With chunks of 100 and 50 and mOffset 30, consuming 80 makes
// 110 from the front: the first chunk goes and mOffset becomes 10, leaving 40 pending.
void Queue::consume(size_t aBytes, double aNow)
{
    const size_t before = mPending;
    mPending -= aBytes;
    aBytes += mOffset;
    while (!mChunks.empty() && aBytes >= mChunks.front().size) {
        aBytes -= mChunks.front().size;
        mChunks.pop_front();
    }
    mOffset = aBytes;
    // Output that moves is being read, however slow the link: the wait counts from the
    // last progress.
    mWaitingSince = mPending == 0 ? -1 : aNow;
    changed(before);
}

// Returns 0 when all is sent or the socket is full, else the errno.
int Queue::writeTo(int aFd, double aNow)
{
    while (mPending > 0) {
        iovec iov[kMaxIovecs];
        int n = 0;
        size_t offset = mOffset;
        for (const Chunk& chunk : mChunks) {
            if (n == kMaxIovecs)
                break;
            iov[n].iov_base = const_cast<uint8_t*>(chunk.data + offset);
            iov[n].iov_len = chunk.size - offset;
            offset = 0;
            ++n;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(n);
        const ssize_t w = ::sendmsg(aFd, &msg, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
        }
        consume(size_t(w), aNow);
    }
    return 0;
}

void Queue::clear()
{
    const size_t before = mPending;
    mChunks.clear();
    mOffset = 0;
    mPending = 0;
    mWaitingSince = -1;
    changed(before);
}

} // namespace serving
