/*
 * Collects incoming bytes in shared blocks and cuts them into messages without joining the pieces.
 * room() offers space to read into, header() decodes and remembers the header, complete() stays
 * false until that has happened, and take() returns slices that share ownership of their blocks.
 * When a block fills up mid-message, its unread tail is carried as a slice and a new block
 * follows. Dropping the last reference to a block updates the shared accounts and recycles or
 * frees its memory.
 */
#include "Intake.h"

#include <algorithm>
#include <cstring>

namespace guard {

using namespace protocol;

namespace {
constexpr size_t kBlockSize = BlockPool::kBlockSize;
constexpr size_t kMaxSpare = 64; // 4 MiB
} // namespace

std::unique_ptr<uint8_t[]> BlockPool::get()
{
    // Reuse is last in, first out, and the contents are not cleared.
    if (mSpare.empty())
        return std::unique_ptr<uint8_t[]>(new uint8_t[kBlockSize]);
    std::unique_ptr<uint8_t[]> block = std::move(mSpare.back());
    mSpare.pop_back();
    return block;
}

// Takes ownership of aBlock, which must come from new[] with kBlockSize bytes, because get() hands
// it out again at that size.
void BlockPool::put(uint8_t* aBlock)
{
    if (mSpare.size() < kMaxSpare)
        mSpare.emplace_back(aBlock);
    else
        delete[] aBlock;
}

// The result points into a part or into aScratch, so it is good only while that storage lives
// unchanged. Parts holding kHeaderSize + 10 and 20 bytes with a 30-byte body leave 10 < 30 in the
// first, so 10 and then 20 bytes are gathered in aScratch.
const uint8_t* Message::body(std::vector<uint8_t>* aScratch) const
{
    size_t skip = kHeaderSize;
    size_t i = 0;
    while (i + 1 < partCount && skip >= parts[i].size)
        skip -= parts[i++].size;
    if (parts[i].size - skip >= header.size)
        return parts[i].data + skip;
    aScratch->clear();
    for (; i < partCount; ++i, skip = 0)
        aScratch->insert(aScratch->end(), parts[i].data + skip, parts[i].data + parts[i].size);
    return aScratch->data();
}

std::vector<uint8_t> Message::copy() const
{
    std::vector<uint8_t> out;
    out.reserve(size());
    for (size_t i = 0; i < partCount; ++i)
        out.insert(out.end(), parts[i].data, parts[i].data + parts[i].size);
    return out;
}

void Message::pushTo(serving::Queue& aQueue, double aNow) const
{
    for (size_t i = 0; i < partCount; ++i)
        aQueue.push(parts[i].block, parts[i].data, parts[i].size, aNow);
}

bool Intake::canRead() const
{
    if (complete())
        return false;
    // A full block with untaken bytes needs a free carry slot before newBlock() can replace it;
    // this check keeps the index into mCarry in range.
    const bool full = !mBlock || mFilled == mBlockSize;
    return !(full && mStart < mFilled && mCarryCount == mCarry.size());
}

std::pair<uint8_t*, size_t> Intake::room()
{
    if (!canRead())
        return {nullptr, 0};
    // All read so far was taken: the next bytes go into the pool's warmest block.
    if (!mBlock || mFilled == mBlockSize || (mStart == mFilled && mCarryCount == 0))
        newBlock();
    return {mBlock.get() + mFilled, mBlockSize - mFilled};
}

void Intake::newBlock()
{
    Accounts& accounts = *mAccounts;
    if (accounts.idle) { // the block let go at the last take, if its slices still wait
        accounts.own -= accounts.idleSize;
        accounts.idle = nullptr;
    }
    if (mBlock && mStart < mFilled) {
        mCarryBlockSize[mCarryCount] = mBlockSize;
        mCarry[mCarryCount++] = {mBlock, mBlock.get() + mStart, mFilled - mStart};
        mCarried += mFilled - mStart;
    } else if (mBlock) {
        accounts.own -= mBlockSize;
    }
    // With an acceptable header known, the block is sized for the whole remainder: a 200,000-byte
    // message with 60,000 carried gets 140,000 bytes. Such larger blocks bypass the pool.
    size_t size = kBlockSize;
    if (mHaveHeader && mHeader.size <= mMaxBody)
        size = std::max(size, kHeaderSize + mHeader.size - mCarried);
    std::unique_ptr<uint8_t[]> bytes =
        size == kBlockSize ? mPool->get() : std::unique_ptr<uint8_t[]>(new uint8_t[size]);
    mBlock = std::shared_ptr<uint8_t[]>(bytes.release(),
                                        [counts = mAccounts, pool = mPool, size](uint8_t* p) {
                                            counts->alive -= size;
                                            // An idle block still counts in own until its last
                                            // slice goes, which is here, or until newBlock()
                                            // replaces it.
                                            if (counts->idle == p) {
                                                counts->own -= size;
                                                counts->idle = nullptr;
                                            }
                                            if (size == kBlockSize)
                                                pool->put(p);
                                            else
                                                delete[] p;
                                        });
    accounts.alive += size;
    accounts.own += size;
    mBlockSize = size;
    mFilled = 0;
    mStart = 0;
}

bool Intake::header(Header* aOut)
{
    // Decoded once per message; take() resets the flag. If decoding throws, the flag stays false
    // and the bytes stay put.
    if (!mHaveHeader) {
        if (buffered() < kHeaderSize)
            return false;
        if (mCarryCount == 0) {
            mHeader = decodeHeader(mBlock.get() + mStart);
        } else {
            uint8_t bytes[kHeaderSize];
            size_t n = 0;
            for (size_t i = 0; i < mCarryCount && n < kHeaderSize; ++i) {
                const size_t k = std::min(kHeaderSize - n, mCarry[i].size);
                std::memcpy(bytes + n, mCarry[i].data, k);
                n += k;
            }
            // The carried slices may end inside the header, so the rest comes from the current
            // block.
            std::memcpy(bytes + n, mBlock.get() + mStart, kHeaderSize - n);
            mHeader = decodeHeader(bytes);
        }
        mHaveHeader = true;
    }
    *aOut = mHeader;
    return true;
}

bool Intake::complete() const
{
    return mHaveHeader && buffered() >= kHeaderSize + size_t(mHeader.size);
}

// Call only when complete() is true: the carried slices come first, then rest bytes from the
// current block, which may already hold the start of the next message.
Message Intake::take()
{
    Message m;
    m.header = mHeader;
    for (size_t i = 0; i < mCarryCount; ++i)
        m.parts[m.partCount++] = mCarry[i];
    const size_t rest = m.size() - mCarried;
    if (mTotal)
        *mTotal -= m.size();
    m.parts[m.partCount++] = {mBlock, mBlock.get() + mStart, rest};
    mStart += rest;
    for (size_t i = 0; i < mCarryCount; ++i)
        mAccounts->own -= mCarryBlockSize[i];
    mCarry = {};
    mCarryCount = 0;
    mCarried = 0;
    mHaveHeader = false;
    if (mStart == mFilled) {
        // All read so far is taken: the block is let go (see Accounts).
        mAccounts->idle = mBlock.get();
        mAccounts->idleSize = mBlockSize;
        mBlock.reset();
        mBlockSize = mFilled = mStart = 0;
    }
    return m;
}

// Changes no state and succeeds only for a whole message lying in the current block. A malformed
// header gives null here, while header() lets the DecodeError out. aOut may be written even when
// null is returned.
const uint8_t* Intake::peek(Header* aOut) const
{
    if (mHaveHeader || mCarryCount > 0 || !mBlock || mFilled - mStart < kHeaderSize)
        return nullptr;
    const uint8_t* at = mBlock.get() + mStart;
    try {
        *aOut = decodeHeader(at);
    } catch (const DecodeError&) {
        return nullptr;
    }
    return mFilled - mStart >= kHeaderSize + size_t(aOut->size) ? at : nullptr;
}

void Intake::clear()
{
    // The shared total must drop by buffered() before the fields below are reset. The alive count
    // is left to the block deleters, as messages already taken may still hold slices.
    if (mTotal)
        *mTotal -= buffered();
    mBlock.reset();
    mBlockSize = mFilled = mStart = 0;
    mAccounts->own = 0;
    mAccounts->idle = nullptr;
    mCarry = {};
    mCarryCount = 0;
    mCarried = 0;
    mHaveHeader = false;
}

} // namespace guard
