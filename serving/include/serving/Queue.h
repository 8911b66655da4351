// Bytes waiting to be written to one socket, in the pieces they were queued in: whole
// messages, or slices of the buffer they were read into (written from where they came,
// without a copy). A piece may be shared with other queues (a camera frame sent to every
// client).
#ifndef TOVRIN_SERVING_QUEUE_H
#define TOVRIN_SERVING_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace serving {

class Connection;

class Queue
{
public:
    struct Chunk
    {
        // A message queued whole (null for a slice), or the block a slice lies in.
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        std::shared_ptr<const void> block;
        const uint8_t* data;
        size_t size;
    };

    // Queues aBytes; aNow starts the wait when nothing waited before.
    void push(std::vector<uint8_t>&& aBytes, double aNow);
    void push(std::shared_ptr<const std::vector<uint8_t>> aBytes, double aNow);
    // Queues aSize bytes at aData, which aBlock keeps alive.
    void push(std::shared_ptr<const void> aBlock, const uint8_t* aData, size_t aSize, double aNow);
    size_t pending() const { return mPending; }
    // Since when output has waited without any of it going out; negative while nothing waits.
    double waitingSince() const { return mWaitingSince; }
    const std::deque<Chunk>& chunks() const { return mChunks; }
    // Bytes of the first chunk already written.
    size_t offset() const { return mOffset; }
    // aBytes of the front went out at aNow.
    void consume(size_t aBytes, double aNow);
    // Writes as much as the socket takes. Returns 0, or the errno of a write that failed
    // for good (EAGAIN is no failure).
    int writeTo(int aFd, double aNow);
    void clear();
    // The connection the loop is to look at whenever this queue changes (its output, or
    // the program's own queue of it); none by default.
    void setOwner(Connection* aOwner);

private:
    void changed(size_t aPendingBefore);

    std::deque<Chunk> mChunks;
    size_t mOffset = 0;
    size_t mPending = 0;
    double mWaitingSince = -1;
    Connection* mOwner = nullptr;
};

} // namespace serving

#endif
