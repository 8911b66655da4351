// XDR (RFC 4506) primitives as Player uses them: big-endian, 4-byte units.
#ifndef TOVRIN_PROTOCOL_XDR_H
#define TOVRIN_PROTOCOL_XDR_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace protocol {

// A body or header that does not decode: too short, a length beyond the bytes left or
// beyond its capacity, a value out of its range.
class DecodeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

inline void putU32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint32_t getU32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void putF64(uint8_t* p, double d)
{
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    putU32(p, uint32_t(v >> 32));
    putU32(p + 4, uint32_t(v));
}

inline void putF32(uint8_t* p, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, sizeof v);
    putU32(p, v);
}

inline float getF32(const uint8_t* p)
{
    const uint32_t v = getU32(p);
    float f;
    std::memcpy(&f, &v, sizeof f);
    return f;
}

inline double getF64(const uint8_t* p)
{
    const uint64_t v = (uint64_t(getU32(p)) << 32) | getU32(p + 4);
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

// Computed in 64 bits: a length near 4 GiB must not wrap to a small padded size.
inline constexpr uint64_t padded(uint64_t n)
{
    return (n + 3u) & ~uint64_t(3);
}

// Appends XDR items to a byte vector.
class Writer
{
public:
    explicit Writer(std::vector<uint8_t>& out) : mOut(out) {}

    void u32(uint32_t v)
    {
        const size_t at = grow(4);
        putU32(mOut.data() + at, v);
    }
    void i32(int32_t v) { u32(uint32_t(v)); }
    void f32(float f)
    {
        const size_t at = grow(4);
        putF32(mOut.data() + at, f);
    }
    void f64(double d)
    {
        const size_t at = grow(8);
        putF64(mOut.data() + at, d);
    }
    // Variable-length opaque: length, bytes, zero pad to a multiple of 4.
    void opaque(const uint8_t* data, uint32_t n)
    {
        u32(n);
        // Appended as they are: growing first would zero a camera frame only to overwrite it.
        if (n)
            mOut.insert(mOut.end(), data, data + n);
        mOut.insert(mOut.end(), size_t(padded(n) - n), uint8_t(0));
    }

private:
    size_t grow(size_t n)
    {
        const size_t at = mOut.size();
        mOut.resize(at + n);
        return at;
    }
    std::vector<uint8_t>& mOut;
};

// Reads XDR items from a bounded view; every read is checked against the bytes left.
class Reader
{
public:
    Reader(const uint8_t* data, size_t size) : mP(data), mLeft(size) {}

    size_t left() const { return mLeft; }

    uint32_t u32()
    {
        need(4, "u32");
        const uint32_t v = getU32(mP);
        advance(4);
        return v;
    }
    int32_t i32() { return int32_t(u32()); }
    // u8 and u16 fields travel as 4 bytes; like Player, keep the low bits.
    uint8_t u8() { return uint8_t(u32() & 0xffu); }
    uint16_t u16() { return uint16_t(u32() & 0xffffu); }
    float f32()
    {
        need(4, "f32");
        const float f = getF32(mP);
        advance(4);
        return f;
    }
    double f64()
    {
        need(8, "f64");
        const double d = getF64(mP);
        advance(8);
        return d;
    }
    // The length of a counted array of elements of elementSize bytes: at most capacity and
    // at most the elements the bytes left can hold, checked before anything is allocated.
    uint32_t arrayLength(uint32_t capacity, size_t elementSize)
    {
        const uint32_t n = u32();
        if (n > capacity)
            throw DecodeError("array length " + std::to_string(n) + " exceeds its capacity " +
                              std::to_string(capacity));
        need(uint64_t(n) * elementSize, "array elements");
        return n;
    }
    // Variable-length opaque of at most capacity bytes; returns a view into the body.
    const uint8_t* opaque(uint32_t capacity, uint32_t* length)
    {
        const uint32_t n = u32();
        if (n > capacity)
            throw DecodeError("opaque length " + std::to_string(n) + " exceeds its capacity " +
                              std::to_string(capacity));
        need(padded(n), "opaque bytes");
        const uint8_t* data = mP;
        advance(size_t(padded(n)));
        *length = n;
        return data;
    }

private:
    void need(uint64_t n, const char* what) const
    {
        if (n > mLeft)
            throw DecodeError(std::string("body too short for ") + what + " (" +
                              std::to_string(mLeft) + " bytes left, " + std::to_string(n) +
                              " needed)");
    }
    void advance(size_t n)
    {
        mP += n;
        mLeft -= n;
    }
    const uint8_t* mP;
    size_t mLeft;
};

} // namespace protocol

#endif
