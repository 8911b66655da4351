// tools/make-images, run as the images target runs it: it writes exactly the ten pictures,
// each a PNG of its size and colour type, and what it draws is what images/ holds.

#include "pictures.h"

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

namespace {

// The collection's entry, as the generator lays it out under its output directory.
QString fileFor(const Pictures::Entry& e)
{
    // "images/buttons/ccw.png" becomes "buttons/ccw.png", while "player_icon" has no such prefix
    // and stays at the top of the output directory.
    const QString name = QString::fromLatin1(e.entry);
    const QLatin1String top("images/");
    return name.startsWith(top) ? name.mid(top.size()) : name;
}

// A file that cannot be opened gives an empty array, which readIhdr() reports as not valid, so a
// missing picture fails its own row.
QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestMakeImages : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before the other slots and skips them if it fails, so they can rely on a
    // filled output directory.
    void initTestCase();
    void writesExactlyTheTenPictures();
    void everyPictureHasItsSizeAndColourType_data();
    void everyPictureHasItsSizeAndColourType();
    void committedPicturesMatchWhatIsDrawn_data();
    void committedPicturesMatchWhatIsDrawn();
    void refusesToRunWithoutADirectory();

private:
    // Shared by the tests and removed with its contents when the object is destroyed.
    QTemporaryDir out;
};

void TestMakeImages::initTestCase()
{
    QVERIFY(out.isValid());
    QProcess run;
    run.start(QStringLiteral(TOVRIN_MAKE_IMAGES), {out.path()});
    QVERIFY2(run.waitForFinished(60000), "tovrin-make-images did not finish");
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QVERIFY2(run.exitCode() == 0, run.readAllStandardError().constData());
}

void TestMakeImages::writesExactlyTheTenPictures()
{
    QStringList expected;
    for (const Pictures::Entry& e : Pictures::all)
        expected << fileFor(e);
    // Both lists are sorted because the directory iterator promises no order.
    expected.sort();

    QStringList written;
    const QDir root(out.path());
    // Hidden files are included so that a stray one counts as an extra file too.
    QDirIterator it(out.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        written << root.relativeFilePath(it.next());
    written.sort();
    QCOMPARE(written, expected);
}

void TestMakeImages::everyPictureHasItsSizeAndColourType_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("colourType");
    for (const Pictures::Entry& e : Pictures::all)
        QTest::newRow(e.entry) << fileFor(e) << e.width << e.height << e.colourType;
}

void TestMakeImages::everyPictureHasItsSizeAndColourType()
{
    QFETCH(QString, file);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, colourType);

    // Reads the header straight from the file, since a decoded QImage would not show the stored
    // colour type or interlacing.
    const Pictures::Ihdr h = Pictures::readIhdr(contents(QDir(out.path()).filePath(file)));
    QVERIFY2(h.valid, qPrintable(file + " is not a PNG file"));
    QCOMPARE(h.width, quint32(width));
    QCOMPARE(h.height, quint32(height));
    QCOMPARE(h.bitDepth, 8);
    QCOMPARE(h.colourType, colourType);
    QCOMPARE(h.interlace, 0);
}

void TestMakeImages::committedPicturesMatchWhatIsDrawn_data()
{
    // The same rows serve both tests; the pixel comparison fetches only the file column.
    everyPictureHasItsSizeAndColourType_data();
}

// Fails when a drawing changed and images/ was not regenerated (build the images target).
// Decoded pixels are compared, with a little room for rasteriser rounding between Qt versions.
void TestMakeImages::committedPicturesMatchWhatIsDrawn()
{
    QFETCH(QString, file);
    // Both images are brought to one format, so pixels from RGB and RGBA files compare alike, with
    // alpha 255 where the file has none.
    const QImage drawn =
        QImage(QDir(out.path()).filePath(file)).convertToFormat(QImage::Format_ARGB32);
    const QImage committed =
        QImage(QStringLiteral(TOVRIN_IMAGES_DIR "/") + file).convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!drawn.isNull());
    QVERIFY2(!committed.isNull(), qPrintable(file + " is missing from images/"));
    // Must come before the loops, which use the drawn picture's bounds to index both images.
    QCOMPARE(committed.size(), drawn.size());
    int worst = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            const QRgb a = drawn.pixel(x, y);
            const QRgb b = committed.pixel(x, y);
            // Colour under a fully transparent pixel is invisible and may differ. If only one of
            // the two is transparent, the alpha difference still counts.
            if (qAlpha(a) == 0 && qAlpha(b) == 0)
                continue;
            worst = qMax(worst, std::abs(qAlpha(a) - qAlpha(b)));
            worst = qMax(worst, std::abs(qRed(a) - qRed(b)));
            worst = qMax(worst, std::abs(qGreen(a) - qGreen(b)));
            worst = qMax(worst, std::abs(qBlue(a) - qBlue(b)));
        }
    }
    // The limit holds for the worst single channel of the worst pixel, not for an average, so one
    // pixel that is off by 9 fails the picture.
    QVERIFY2(worst <= 8,
             qPrintable(
                 QStringLiteral("images/%1 differs from the drawing by %2").arg(file).arg(worst)));
}

void TestMakeImages::refusesToRunWithoutADirectory()
{
    QProcess run;
    // With an empty argument list the tool must print its usage to standard error and exit with 2.
    run.start(QStringLiteral(TOVRIN_MAKE_IMAGES), QStringList());
    QVERIFY(run.waitForFinished(60000));
    QCOMPARE(run.exitCode(), 2);
    QVERIFY(run.readAllStandardError().startsWith("usage: tovrin-make-images"));
}

// Runs without a GUI application object, so no display is needed; QImage and QProcess work without
// one.
QTEST_GUILESS_MAIN(TestMakeImages)
#include "tst_make_images.moc"
