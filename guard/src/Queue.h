// Bytes waiting to be written to one socket, in whole messages as they were queued.
#ifndef TOVRIN_GUARD_QUEUE_H
#define TOVRIN_GUARD_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace guard {

class Queue
{
public:
    // Queues aBytes (moved from); aNow starts the wait when nothing waited before.
    void push(std::vector<uint8_t>&& aBytes, double aNow);
    size_t pending() const { return mPending; }
    // Since when output has waited without any of it going out; negative while nothing waits.
    double waitingSince() const { return mWaitingSince; }
    // Writes as much as the socket takes. Returns 0, or the errno of a write that failed
    // for good (EAGAIN is no failure).
    int writeTo(int aFd, double aNow);
    void clear();

private:
    void consume(size_t aBytes, double aNow);
    std::deque<std::vector<uint8_t>> mChunks;
    size_t mOffset = 0; // of the first chunk, already written
    size_t mPending = 0;
    double mWaitingSince = -1;
};

} // namespace guard

#endif
