// What a program writes to standard output and standard error while one action runs,
// and running a QtTest class with its log in a file so that QtTest's own output does not
// mix into the captured bytes. Header-only: it needs Qt, which the library's
// plain-socket users do without.
#ifndef TOVRIN_TESTS_SUPPORT_OUTPUTCAPTURE_H
#define TOVRIN_TESTS_SUPPORT_OUTPUTCAPTURE_H

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <iostream>
#include <unistd.h>

// What an action wrote to file descriptors 1 and 2.
struct Output
{
    QByteArray out;
    QByteArray err;
};

#ifdef TOVRIN_SYSTEM_PLAYER
// A real libplayerc writes diagnostics of its own to standard error beside the console's
// reports ("playerc warning   : ..." and "playerc error   : ...", a message that ends in a
// newline followed by an empty line). The console's output is what the tests check, so in
// a build against the real library these lines are taken out.
inline QByteArray withoutLibplayercDiagnostics(const QByteArray& err)
{
    QByteArray kept;
    const QList<QByteArray> lines = err.split('\n');
    bool afterDiagnostic = false;
    for (int i = 0; i + 1 < lines.size() || (i < lines.size() && !lines[i].isEmpty()); ++i) {
        const QByteArray& line = lines[i];
        if (line.startsWith("playerc warning   : ") || line.startsWith("playerc error   : ")) {
            afterDiagnostic = true;
            continue;
        }
        if (afterDiagnostic && line.isEmpty()) {
            afterDiagnostic = false;
            continue;
        }
        afterDiagnostic = false;
        kept += line;
        if (i + 1 < lines.size())
            kept += '\n';
    }
    return kept;
}
#endif

// Redirects descriptors 1 and 2 into temporary files for its lifetime.
class OutputCapture
{
public:
    OutputCapture()
    {
        flushAll();
        for (int i = 0; i < 2; ++i) {
            mFiles[i] = std::tmpfile();
            mSaved[i] = ::dup(kFds[i]);
            ::dup2(fileno(mFiles[i]), kFds[i]);
        }
    }
    ~OutputCapture() { finish(); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Restores the descriptors and returns what was written; later calls return the same.
    Output finish()
    {
        if (mDone)
            return mResult;
        mDone = true;
        flushAll();
        QByteArray* targets[2] = {&mResult.out, &mResult.err};
        for (int i = 0; i < 2; ++i) {
            ::dup2(mSaved[i], kFds[i]);
            ::close(mSaved[i]);
            std::rewind(mFiles[i]);
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, mFiles[i])) > 0)
                targets[i]->append(buf, int(n));
            std::fclose(mFiles[i]);
        }
#ifdef TOVRIN_SYSTEM_PLAYER
        mResult.err = withoutLibplayercDiagnostics(mResult.err);
#endif
        return mResult;
    }

private:
    static void flushAll()
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stdout);
        std::fflush(stderr);
    }

    static constexpr int kFds[2] = {1, 2};
    FILE* mFiles[2] = {nullptr, nullptr};
    int mSaved[2] = {-1, -1};
    bool mDone = false;
    Output mResult;
};

template <typename F> Output captured(F&& action)
{
    OutputCapture capture;
    action();
    return capture.finish();
}

// Runs one QtTest class with its log in a file (unless the command line names one with
// -o), then copies the log to standard output once nothing is being captured any more.
template <typename TestClass> int runTests()
{
    TestClass tc;
    QStringList args = QCoreApplication::arguments();
    QTemporaryDir logDir;
    const QString logPath = logDir.filePath(QStringLiteral("log.txt"));
    const bool ownLog = !args.contains(QStringLiteral("-o"));
    if (ownLog)
        args << QStringLiteral("-o") << logPath + QStringLiteral(",txt");
    const int rc = QTest::qExec(&tc, args);
    if (ownLog) {
        QFile log(logPath);
        if (log.open(QIODevice::ReadOnly)) {
            const QByteArray text = log.readAll();
            std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
            std::fflush(stdout);
        }
    }
    return rc;
}

#endif
