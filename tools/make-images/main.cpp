// Draws the console's ten pictures and writes them as PNG files into the directory given as
// the only argument: buttons/<name>.png for the pad and player_icon for the window icon.
//
// Everything is drawn from paths, never from fonts, so the output does not depend on the
// fonts of the machine that runs this.

#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

constexpr int padSize = 48;
constexpr double pi = 3.14159265358979323846;

// The pad buttons are opaque (PNG colour type 2): the drawing happens on an ARGB surface
// and is flattened onto white at the end.
QImage padPicture(const std::function<void(QPainter&)>& drawArrow)
{
    QImage canvas(padSize, padSize, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::white);
    QPainter p(&canvas);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient face(0, 3, 0, 45);
    face.setColorAt(0, QColor(0xe4, 0xe4, 0xe4));
    face.setColorAt(1, QColor(0xb0, 0xb0, 0xb0));
    p.setPen(QPen(QColor(0x80, 0x80, 0x80), 1));
    p.setBrush(face);
    p.drawRoundedRect(QRectF(2.5, 2.5, 43, 43), 8, 8);

    p.translate(padSize / 2.0, padSize / 2.0);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    drawArrow(p);
    p.end();
    return canvas.convertToFormat(QImage::Format_RGB888);
}

// A straight arrow pointing up, centred on the origin; the caller rotates it.
void straightArrow(QPainter& p, double degrees)
{
    p.rotate(degrees);
    const QPointF arrow[] = {{0, -16}, {12, -3}, {5, -3}, {5, 15}, {-5, 15}, {-5, -3}, {-12, -3}};
    p.drawPolygon(arrow, 7);
}

// Three quarters of a circle, travelled anticlockwise, ending at the top with the head
// pointing left; the clockwise arrow is its mirror image.
void curvedArrow(QPainter& p, bool clockwise)
{
    if (clockwise)
        p.scale(-1, 1);

    constexpr double radius = 11;
    constexpr double startDeg = 190;
    constexpr double spanDeg = 255;
    const QRectF circle(-radius, -radius, 2 * radius, 2 * radius);

    QPainterPath arc;
    arc.arcMoveTo(circle, startDeg);
    arc.arcTo(circle, startDeg, spanDeg);
    QPen shaft(Qt::black, 6, Qt::SolidLine, Qt::FlatCap);
    p.strokePath(arc, shaft);

    // Screen y grows downwards, so a point at angle a is (cos a, -sin a) and the direction of
    // anticlockwise travel there is (-sin a, -cos a).
    const double end = (startDeg + spanDeg) * pi / 180;
    const QPointF tip(radius * std::cos(end), -radius * std::sin(end));
    const QPointF along(-std::sin(end), -std::cos(end));
    const QPointF outward(std::cos(end), -std::sin(end));
    const QPointF head[] = {tip + along * 10, tip + outward * 8, tip - outward * 8};
    p.drawPolygon(head, 3);
}

QImage cameraPicture()
{
    QImage canvas(64, 64, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    p.setRenderHint(QPainter::Antialiasing);
    const QPen outline(QColor(0x4a, 0x4a, 0x4a), 1.5);

    // Viewfinder hump and shutter release, behind the body.
    p.setPen(outline);
    p.setBrush(QColor(0x8c, 0x8c, 0x8c));
    p.drawRoundedRect(QRectF(20.5, 10.5, 22, 12), 3, 3);
    p.setBrush(QColor(0x60, 0x60, 0x60));
    p.drawRoundedRect(QRectF(46.5, 13.5, 9, 6), 1.5, 1.5);

    QLinearGradient body(0, 18, 0, 56);
    body.setColorAt(0, QColor(0xb4, 0xb4, 0xb4));
    body.setColorAt(1, QColor(0x78, 0x78, 0x78));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(4.5, 18.5, 55, 37), 6, 6);

    // Flash window.
    p.setPen(QPen(QColor(0x5a, 0x5a, 0x5a), 1));
    p.setBrush(QColor(0xec, 0xec, 0xec));
    p.drawRoundedRect(QRectF(9.5, 23.5, 9, 5), 1, 1);

    // Lens: barrel, bright ring, dark glass and a reflection.
    const QPointF centre(32, 38);
    p.setPen(outline);
    p.setBrush(QColor(0x3c, 0x3c, 0x3c));
    p.drawEllipse(centre, 15, 15);
    QRadialGradient ring(centre, 12);
    ring.setColorAt(0.6, QColor(0x70, 0x70, 0x70));
    ring.setColorAt(1, QColor(0xa8, 0xa8, 0xa8));
    p.setPen(Qt::NoPen);
    p.setBrush(ring);
    p.drawEllipse(centre, 12, 12);
    QRadialGradient glass(centre + QPointF(-2, -2), 9);
    glass.setColorAt(0, QColor(0x50, 0x50, 0x58));
    glass.setColorAt(1, QColor(0x14, 0x14, 0x18));
    p.setBrush(glass);
    p.drawEllipse(centre, 8, 8);
    p.setBrush(QColor(255, 255, 255, 170));
    p.drawEllipse(centre + QPointF(-3, -3), 2.5, 2);
    p.end();
    return canvas;
}

// A small robot: antenna, head with two eyes, body with a panel, two wheels.
void robotGlyph(QPainter& p)
{
    const QColor light(0xd8, 0xd8, 0xd8);
    const QColor mid(0x9a, 0x9a, 0x9a);
    p.setPen(QPen(light, 2.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(42, 9), QPointF(42, 17));
    p.setPen(Qt::NoPen);
    p.setBrush(light);
    p.drawEllipse(QPointF(42, 8), 3, 3);

    p.setBrush(light);
    p.drawRoundedRect(QRectF(26, 17, 32, 21), 5, 5);
    p.setBrush(Qt::black);
    p.drawEllipse(QPointF(35, 27), 4, 4);
    p.drawEllipse(QPointF(49, 27), 4, 4);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(36, 26), 1.5, 1.5);
    p.drawEllipse(QPointF(50, 26), 1.5, 1.5);

    p.setBrush(mid);
    p.drawRoundedRect(QRectF(22, 41, 40, 22), 4, 4);
    p.setBrush(QColor(0x40, 0x40, 0x40));
    p.drawRoundedRect(QRectF(30, 46, 24, 5), 2, 2);
    p.drawRoundedRect(QRectF(30, 54, 24, 4), 2, 2);

    p.setBrush(light);
    p.drawEllipse(QPointF(30, 68), 6, 6);
    p.drawEllipse(QPointF(54, 68), 6, 6);
    p.setBrush(Qt::black);
    p.drawEllipse(QPointF(30, 68), 2, 2);
    p.drawEllipse(QPointF(54, 68), 2, 2);
}

// "Tovrin" as strokes: baseline at y 60, x-height 28, cap height 42.
QPainterPath lettering()
{
    constexpr double base = 60;
    constexpr double xTop = 32;
    QPainterPath path;
    // T
    path.moveTo(82, 18);
    path.lineTo(114, 18);
    path.moveTo(98, 18);
    path.lineTo(98, base);
    // o
    path.addEllipse(QPointF(135, (base + xTop) / 2), 12, (base - xTop) / 2);
    // v
    path.moveTo(156, xTop);
    path.lineTo(167, base);
    path.lineTo(178, xTop);
    // r
    path.moveTo(190, base);
    path.lineTo(190, xTop);
    path.moveTo(190, 44);
    path.cubicTo(190, 36, 196, xTop, 206, xTop);
    // i
    path.moveTo(216, xTop);
    path.lineTo(216, base);
    // n
    path.moveTo(228, base);
    path.lineTo(228, xTop);
    path.moveTo(228, 44);
    path.cubicTo(228, 36, 233, xTop, 240, xTop);
    path.cubicTo(247, xTop, 252, 36, 252, 44);
    path.lineTo(252, base);
    return path;
}

QImage logoPicture()
{
    QImage canvas(264, 82, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient ground(0, 0, 0, 82);
    ground.setColorAt(0, QColor(0x26, 0x26, 0x26));
    ground.setColorAt(0.5, Qt::black);
    p.setPen(Qt::NoPen);
    p.setBrush(ground);
    p.drawRoundedRect(QRectF(0, 0, 264, 82), 16, 16);

    robotGlyph(p);

    QLinearGradient ink(0, 16, 0, 64);
    ink.setColorAt(0, Qt::white);
    ink.setColorAt(1, QColor(0xa0, 0xa0, 0xa0));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QBrush(ink), 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(lettering());
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(216, 21), 4.5, 4.5);

    // A grey rule under the name.
    p.setBrush(QColor(0x6a, 0x6a, 0x6a));
    p.drawRoundedRect(QRectF(80, 69, 174, 3), 1.5, 1.5);
    p.end();
    return canvas;
}

bool write(const QImage& image, const QString& path)
{
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "tovrin-make-images: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tovrin-make-images <images directory>\n");
        return 2;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    if (!root.mkpath(QStringLiteral("buttons"))) {
        std::fprintf(stderr, "tovrin-make-images: cannot create %s/buttons\n", argv[1]);
        return 1;
    }

    struct Straight
    {
        const char* name;
        double degrees;
    };
    const Straight straights[] = {
        {"fwdleft", -45},   {"forward", 0},    {"fwdright", 45},
        {"backleft", -135}, {"backward", 180}, {"backright", 135},
    };

    bool ok = true;
    for (const Straight& s : straights) {
        const double degrees = s.degrees;
        ok &= write(padPicture([degrees](QPainter& p) { straightArrow(p, degrees); }),
                    root.filePath(QStringLiteral("buttons/%1.png").arg(QLatin1String(s.name))));
    }
    ok &= write(padPicture([](QPainter& p) { curvedArrow(p, false); }),
                root.filePath(QStringLiteral("buttons/ccw.png")));
    ok &= write(padPicture([](QPainter& p) { curvedArrow(p, true); }),
                root.filePath(QStringLiteral("buttons/cw.png")));
    ok &= write(cameraPicture(), root.filePath(QStringLiteral("buttons/camera-photo.png")));
    ok &= write(logoPicture(), root.filePath(QStringLiteral("player_icon")));
    return ok ? 0 : 1;
}
