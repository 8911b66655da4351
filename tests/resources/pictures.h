// The ten pictures the console window names, with the size and PNG colour type each must
// have, and a reader for the PNG header that says them.
#pragma once

#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>

namespace Pictures {

struct Entry
{
    const char* path;  // as the window passes it to QIcon
    const char* entry; // the file's place in the collection's tree
    int width;
    int height;
    int colourType; // PNG IHDR colour type: 2 RGB, 6 RGBA
};

constexpr int rgb = 2;
constexpr int rgba = 6;

constexpr Entry all[] = {
    {":/images/buttons/fwdleft.png", "images/buttons/fwdleft.png", 48, 48, rgb},
    {":/images/buttons/forward.png", "images/buttons/forward.png", 48, 48, rgb},
    {":/images/buttons/fwdright.png", "images/buttons/fwdright.png", 48, 48, rgb},
    {":/images/buttons/ccw.png", "images/buttons/ccw.png", 48, 48, rgb},
    {":/images/buttons/camera-photo.png", "images/buttons/camera-photo.png", 64, 64, rgba},
    {":/images/buttons/cw.png", "images/buttons/cw.png", 48, 48, rgb},
    {":/images/buttons/backleft.png", "images/buttons/backleft.png", 48, 48, rgb},
    {":/images/buttons/backward.png", "images/buttons/backward.png", 48, 48, rgb},
    {":/images/buttons/backright.png", "images/buttons/backright.png", 48, 48, rgb},
    {":player_icon", "player_icon", 264, 82, rgba},
};

struct Ihdr
{
    bool valid = false;
    quint32 width = 0;
    quint32 height = 0;
    int bitDepth = -1;
    int colourType = -1;
    int interlace = -1;
};

// A PNG file starts with its 8-byte signature and then the IHDR chunk: length 13, the tag,
// width and height (big-endian 32 bits), bit depth, colour type, compression, filter and
// interlace method.
inline Ihdr readIhdr(const QByteArray& bytes)
{
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    Ihdr h;
    if (bytes.size() < 8 + 8 + 13 || !bytes.startsWith(QByteArray(signature, 8)))
        return h;
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData()) + 8;
    if (qFromBigEndian<quint32>(p) != 13 || QByteArray(bytes.constData() + 12, 4) != "IHDR")
        return h;
    p += 8;
    h.valid = true;
    h.width = qFromBigEndian<quint32>(p);
    h.height = qFromBigEndian<quint32>(p + 4);
    h.bitDepth = p[8];
    h.colourType = p[9];
    h.interlace = p[12];
    return h;
}

} // namespace Pictures
