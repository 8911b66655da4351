// One direction of a relayed stream, read in place: each recv() goes straight into the
// block the bytes are later written from, and each whole message is handed on as the
// slices of the blocks it lies in (a message spans at most three), its header decoded
// once. Nothing is copied on the relay's way; only a body that straddles two blocks is
// gathered, when its reader asks for it in one piece.
#ifndef TOVRIN_GUARD_SRC_INTAKE_H
#define TOVRIN_GUARD_SRC_INTAKE_H

#include "protocol/messages.h"
#include "serving/Queue.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace guard {

// A whole message as it was read.
struct Message
{
    struct Part
    {
        std::shared_ptr<const uint8_t[]> block;
        const uint8_t* data;
        size_t size;
    };

    protocol::Header header;
    std::array<Part, 3> parts;
    size_t partCount = 0;

    size_t size() const { return protocol::kHeaderSize + header.size; }
    // The body in one piece: where it lies when it lies in one block, else gathered into
    // *aScratch.
    const uint8_t* body(std::vector<uint8_t>* aScratch) const;
    // The whole message in one buffer of its own.
    std::vector<uint8_t> copy() const;
    // Queues the message as it came, without a copy.
    void pushTo(serving::Queue& aQueue, double aNow) const;
};

// Blocks of the usual size for reuse by every intake, the last freed first: a block
// written out a moment ago is still in the cache, its pages in memory, when the next read
// goes into it (as a plain relay's one buffer is).
class BlockPool
{
public:
    static constexpr size_t kBlockSize = 64 * 1024;
    std::unique_ptr<uint8_t[]> get();
    void put(uint8_t* aBlock);

private:
    std::vector<std::unique_ptr<uint8_t[]>> mSpare;
};

class Intake
{
public:
    // Bodies beyond aMaxBody are the reader's to refuse; no block is made for them.
    Intake(uint32_t aMaxBody, std::shared_ptr<BlockPool> aPool)
        : mMaxBody(aMaxBody), mPool(std::move(aPool))
    {
    }

    // Whether room() has room: not while a whole message waits to be taken (blocks change
    // only within a message's bytes), nor for a fourth part.
    bool canRead() const;
    // Where the next read goes (canRead() must be true): the free end of the block a
    // message's start is in, else a block from the pool, or one sized for the rest of a
    // message whose header is known.
    std::pair<uint8_t*, size_t> room();
    // aSize bytes were read into room().
    void filled(size_t aSize)
    {
        mFilled += aSize;
        if (mTotal)
            *mTotal += aSize;
    }

    // The next message's header, decoded once; false while fewer than its bytes are here.
    // Throws protocol::DecodeError for a header the codec rejects.
    bool header(protocol::Header* aOut);
    // Whether the message whose header() was read is all here.
    bool complete() const;
    // Takes that message (complete() must be true).
    Message take();
    // The message behind the one just taken, when all of it is here: its header in *aOut
    // and where its bytes lie; null otherwise, and for a header the codec rejects.
    const uint8_t* peek(protocol::Header* aOut) const;
    // Bytes read and not taken.
    size_t buffered() const { return mCarried + (mFilled - mStart); }
    // A total that buffered() is to be counted in (several intakes' together); none by
    // default.
    void countIn(size_t* aTotal) { mTotal = aTotal; }
    // Bytes of the blocks that only the queues' slices keep alive (a transformed message
    // leaves its block's other slices holding all of it).
    size_t held() const { return mAccounts->alive - mAccounts->own; }
    void clear();

private:
    void newBlock();

    uint32_t mMaxBody;
    size_t* mTotal = nullptr;
    std::shared_ptr<uint8_t[]> mBlock;
    size_t mBlockSize = 0;
    size_t mFilled = 0; // bytes of the block read
    size_t mStart = 0;  // where the next message, or its rest, begins in the block
    // The start of the next message, read into earlier blocks.
    std::array<Message::Part, 2> mCarry{};
    size_t mCarryCount = 0;
    size_t mCarried = 0;
    std::array<size_t, 2> mCarryBlockSize{};
    bool mHaveHeader = false;
    protocol::Header mHeader{};
    std::shared_ptr<BlockPool> mPool;
    // Bytes of its blocks alive, and of those the bytes of the blocks it still reads from.
    // A block whose bytes were all taken is let go at once, so that writing its last slice
    // returns it to the pool warm for the next read of any intake, but it counts as this
    // intake's own until the next read (idle), as when the intake kept it until then.
    struct Accounts
    {
        size_t alive = 0;
        size_t own = 0;
        const uint8_t* idle = nullptr;
        size_t idleSize = 0;
    };
    std::shared_ptr<Accounts> mAccounts = std::make_shared<Accounts>();
};

} // namespace guard

#endif
