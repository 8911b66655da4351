// The compiled-in collection as the console window sees it: which entries exist, what their
// bytes are, and how the camera picture reaches its 48 by 48 button.

#include "pictures.h"

#include <QApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QResource>
#include <QStringList>
#include <QToolButton>
#include <QtTest>

#include <cstdlib>

namespace {

QByteArray contents(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Largest difference of one channel between two images of the same size, compared
// premultiplied so that the colour hidden under a fully transparent pixel does not count.
int largestChannelDifference(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int worst = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            // pixel() would unpremultiply; read the stored values.
            const QRgb p = reinterpret_cast<const QRgb*>(x.constScanLine(row))[col];
            const QRgb q = reinterpret_cast<const QRgb*>(y.constScanLine(row))[col];
            worst = qMax(worst, std::abs(qRed(p) - qRed(q)));
            worst = qMax(worst, std::abs(qGreen(p) - qGreen(q)));
            worst = qMax(worst, std::abs(qBlue(p) - qBlue(q)));
            worst = qMax(worst, std::abs(qAlpha(p) - qAlpha(q)));
        }
    }
    return worst;
}

// True when some placement of `picture` inside `canvas` matches every fully opaque pixel of
// it; the translucent edge blends with whatever the style paints beneath.
bool containsOpaquePixels(const QImage& canvas, const QImage& picture)
{
    const QImage pic = picture.convertToFormat(QImage::Format_ARGB32);
    for (int oy = 0; oy + pic.height() <= canvas.height(); ++oy) {
        for (int ox = 0; ox + pic.width() <= canvas.width(); ++ox) {
            bool all = true;
            for (int y = 0; y < pic.height() && all; ++y) {
                for (int x = 0; x < pic.width() && all; ++x) {
                    const QRgb p = pic.pixel(x, y);
                    if (qAlpha(p) != 255)
                        continue;
                    const QRgb c = canvas.pixel(ox + x, oy + y);
                    all = std::abs(qRed(p) - qRed(c)) <= 3 &&
                          std::abs(qGreen(p) - qGreen(c)) <= 3 &&
                          std::abs(qBlue(p) - qBlue(c)) <= 3;
                }
            }
            if (all)
                return true;
        }
    }
    return false;
}

// Every file and directory under ":/", sorted.
QStringList resourceTree()
{
    QStringList paths;
    QDirIterator it(QStringLiteral(":/"), QDir::AllEntries | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    paths.sort();
    return paths;
}

bool registeredBeforeApplication = false;

} // namespace

class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void collectionIsRegisteredBeforeMain();
    void everyPathIsAPngOfItsSizeAndColourType_data();
    void everyPathIsAPngOfItsSizeAndColourType();
    void collectionHoldsExactlyTheTenPictures();
    void everyEntryIsStoredUncompressedInFormatOne();
    void windowIconIsFoundWithAndWithoutSlashButNotWithExtension_data();
    void windowIconIsFoundWithAndWithoutSlashButNotWithExtension();
    void windowIconIsRecognisedAsPngFromItsContent();
    void directionPicturesAreOpaqueAndCameraAndIconHaveTransparency_data();
    void directionPicturesAreOpaqueAndCameraAndIconHaveTransparency();
    void cameraPictureIsScaledDownNotCroppedOnItsButton();
};

void TestResources::collectionIsRegisteredBeforeMain()
{
    QVERIFY2(registeredBeforeApplication, "the pictures were not there when main started");
}

void TestResources::everyPathIsAPngOfItsSizeAndColourType_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("colourType");
    for (const Pictures::Entry& e : Pictures::all)
        QTest::newRow(e.entry) << QString::fromLatin1(e.path) << e.width << e.height
                               << e.colourType;
}

void TestResources::everyPathIsAPngOfItsSizeAndColourType()
{
    QFETCH(QString, path);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, colourType);

    const QByteArray bytes = contents(path);
    QVERIFY2(!bytes.isEmpty(), qPrintable(path + " is missing from the collection"));
    const Pictures::Ihdr h = Pictures::readIhdr(bytes);
    QVERIFY2(h.valid, qPrintable(path + " does not start with a PNG signature and IHDR"));
    QCOMPARE(h.width, quint32(width));
    QCOMPARE(h.height, quint32(height));
    QCOMPARE(h.bitDepth, 8);
    QCOMPARE(h.colourType, colourType);
    QCOMPARE(h.interlace, 0);

    // And Qt decodes it at that size, as QIcon will.
    const QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path + " does not decode"));
    QCOMPARE(image.size(), QSize(width, height));
    QCOMPARE(image.hasAlphaChannel(), colourType == Pictures::rgba);

    const QIcon icon(path);
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(width, height)});
}

// Qt's own libraries register collections of their own (style pictures, the PDF writer's
// colour profile, gradients, which differ between Qt versions), so the collection's tree is
// what disappears from ":/" when it alone is unregistered.
void TestResources::collectionHoldsExactlyTheTenPictures()
{
    const QStringList everything = resourceTree();
    Q_CLEANUP_RESOURCE(tovrin);
    const QStringList qtOwn = resourceTree();
    Q_INIT_RESOURCE(tovrin);
    QCOMPARE(resourceTree(), everything);

    QStringList files;
    QStringList dirs;
    for (const QString& path : everything) {
        if (qtOwn.contains(path))
            continue;
        (QFileInfo(path).isDir() ? dirs : files) << path;
    }
    QStringList expected;
    for (const Pictures::Entry& e : Pictures::all)
        expected << QLatin1String(":/") + QLatin1String(e.entry);
    expected.sort();
    QCOMPARE(files, expected);
    QCOMPARE(dirs, QStringList({QStringLiteral(":/images"), QStringLiteral(":/images/buttons")}));
    for (const QString& path : qtOwn)
        QVERIFY2(!path.startsWith(QLatin1String(":/images")) &&
                     path != QLatin1String(":/player_icon"),
                 qPrintable(path + " is still there after the collection was unregistered"));
}

// rcc ran with --no-compress --format-version 1: every entry holds the PNG file's own bytes,
// and format 1 keeps no modification times, so none is reported.
void TestResources::everyEntryIsStoredUncompressedInFormatOne()
{
    for (const Pictures::Entry& e : Pictures::all) {
        const QString path = QString::fromLatin1(e.path);
        const QResource r(path);
        QVERIFY2(r.isValid(), e.path);
        QCOMPARE(r.compressionAlgorithm(), QResource::NoCompression);
        const QByteArray stored(reinterpret_cast<const char*>(r.data()), int(r.size()));
        QCOMPARE(stored, contents(path));
        QVERIFY(stored.startsWith("\x89PNG\r\n\x1a\n"));
        QVERIFY2(!r.lastModified().isValid(), "a modification time means format 2 or later");
    }
}

void TestResources::windowIconIsFoundWithAndWithoutSlashButNotWithExtension_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("exists");
    QTest::newRow("no slash") << QStringLiteral(":player_icon") << true;
    QTest::newRow("slash") << QStringLiteral(":/player_icon") << true;
    QTest::newRow("no slash, .png") << QStringLiteral(":player_icon.png") << false;
    QTest::newRow("slash, .png") << QStringLiteral(":/player_icon.png") << false;
    QTest::newRow("under buttons") << QStringLiteral(":/images/buttons/player_icon") << false;
    QTest::newRow("under images") << QStringLiteral(":/images/player_icon") << false;
}

void TestResources::windowIconIsFoundWithAndWithoutSlashButNotWithExtension()
{
    QFETCH(QString, path);
    QFETCH(bool, exists);

    QCOMPARE(QFile::exists(path), exists);
    if (!exists) {
        QVERIFY(contents(path).isEmpty());
        QVERIFY(QIcon(path).availableSizes().isEmpty());
        QVERIFY(QIcon(path).pixmap(48, 48).isNull());
        return;
    }
    const QByteArray reference = contents(QStringLiteral(":/player_icon"));
    QVERIFY(!reference.isEmpty());
    QCOMPARE(contents(path), reference);
    QCOMPARE(QIcon(path).availableSizes(), QList<QSize>{QSize(264, 82)});
}

void TestResources::windowIconIsRecognisedAsPngFromItsContent()
{
    QImageReader reader(QStringLiteral(":player_icon"));
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), QSize(264, 82));
}

void TestResources::directionPicturesAreOpaqueAndCameraAndIconHaveTransparency_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("cornerTransparent");
    for (const Pictures::Entry& e : Pictures::all)
        QTest::newRow(e.entry) << QString::fromLatin1(e.path) << (e.colourType == Pictures::rgba);
}

// What the pictures show, in the broad strokes a test can see: the direction tiles sit on a
// white ground, the camera on a transparent one, the logo is mostly black with transparent
// rounded corners.
void TestResources::directionPicturesAreOpaqueAndCameraAndIconHaveTransparency()
{
    QFETCH(QString, path);
    QFETCH(bool, cornerTransparent);

    const QImage image = QImage(path).convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!image.isNull());
    const QRgb corner = image.pixel(0, 0);
    if (!cornerTransparent) {
        QCOMPARE(corner, qRgb(255, 255, 255));
        const QRgb tile = image.pixel(5, image.height() / 2);
        QVERIFY2(qRed(tile) == qGreen(tile) && qGreen(tile) == qBlue(tile) && qGray(tile) > 128 &&
                     qGray(tile) < 240,
                 "expected the grey tile at the left edge");
        int black = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                black += qGray(image.pixel(x, y)) < 32;
        QVERIFY2(black > 150, "expected a black arrow on the tile");
        return;
    }
    QCOMPARE(qAlpha(corner), 0);
    if (path == QLatin1String(":player_icon")) {
        int dark = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                dark += qAlpha(p) == 255 && qGray(p) < 48;
            }
        QVERIFY2(dark > image.width() * image.height() / 2, "expected a mostly black logo");
    }
}

void TestResources::cameraPictureIsScaledDownNotCroppedOnItsButton()
{
    const QString path = QStringLiteral(":/images/buttons/camera-photo.png");
    const QImage original(path);
    QCOMPARE(original.size(), QSize(64, 64));

    QToolButton button;
    button.setIcon(QIcon(path));
    button.setIconSize(QSize(48, 48));
    QCOMPARE(button.icon().actualSize(button.iconSize()), QSize(48, 48));

    const QImage shown = button.icon().pixmap(button.iconSize()).toImage();
    QCOMPARE(shown.size(), QSize(48, 48));

    // Smooth scaling of the whole picture. A pixmap holds premultiplied pixels, and smooth
    // scaling gives slightly different edges on premultiplied and straight alpha, so the
    // reference is scaled in the pixmap's format.
    const QImage scaled = original.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                              .scaled(48, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const int toScaled = largestChannelDifference(shown, scaled);
    QVERIFY2(toScaled <= 3,
             qPrintable(QStringLiteral("differs from the scaled picture by %1").arg(toScaled)));

    // A 48 by 48 cut of the original, centred or from the corner, is something else.
    for (const QPoint& origin : {QPoint(8, 8), QPoint(0, 0)}) {
        const QImage cut = original.copy(QRect(origin, QSize(48, 48)));
        QVERIFY2(largestChannelDifference(shown, cut) > 64,
                 "the camera picture looks cropped rather than scaled");
    }

    // And that is what the button paints: somewhere on it lie the opaque pixels of the
    // scaled picture, all of them.
    button.resize(button.sizeHint());
    const QImage painted = button.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QVERIFY2(containsOpaquePixels(painted, shown), "the button does not show the 48x48 picture");
}

int main(int argc, char** argv)
{
    // The collection registers itself from a static initialiser: it is there before any Qt
    // object exists, with no Q_INIT_RESOURCE anywhere.
    registeredBeforeApplication = QFile::exists(QStringLiteral(":player_icon")) &&
                                  QFile::exists(QStringLiteral(":/images/buttons/forward.png"));
    QApplication app(argc, argv);
    TestResources test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_resources.moc"
