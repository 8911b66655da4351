// Helpers shared by the console's tests: capturing what the program writes to standard
// output and standard error, and running QtTest with its log in a file so that its own
// output does not mix into the captured bytes.
#ifndef TOVRIN_TESTS_CONSOLE_FIXTURE_H
#define TOVRIN_TESTS_CONSOLE_FIXTURE_H

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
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

// Runs one QtTest class with its log in a file, then copies the log to standard output
// once nothing is being captured any more.
template <typename TestClass> int runTests(int argc, char** argv)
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
    (void)argc;
    (void)argv;
    return rc;
}

#endif
