// What the console writes to file descriptors 1 and 2 while one action runs.
#ifndef TOVRIN_TESTS_FAULTS_CAPTURE_H
#define TOVRIN_TESTS_FAULTS_CAPTURE_H

#include <QByteArray>

#include <cstdio>
#include <iostream>
#include <unistd.h>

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
        // Text buffered before the redirection has to reach the real console first, or it would
        // turn up in the capture.
        flushAll();
        for (int i = 0; i < 2; ++i) {
            mFiles[i] = std::tmpfile();
            mSaved[i] = ::dup(i + 1);
            ::dup2(fileno(mFiles[i]), i + 1);
        }
    }
    ~OutputCapture() { finish(); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Restores both descriptors and reads back what was written. The destructor calls it too, so a
    // second call returns the stored result and leaves the descriptors alone.
    Output finish()
    {
        if (mDone)
            return mResult;
        mDone = true;
        // Still redirected here, so output left in the stdio and iostream buffers goes to the
        // files, not the console.
        flushAll();
        QByteArray* targets[2] = {&mResult.out, &mResult.err};
        for (int i = 0; i < 2; ++i) {
            ::dup2(mSaved[i], i + 1);
            ::close(mSaved[i]);
            // The duplicated descriptor shares its offset with the file, which therefore stands
            // after the last byte written.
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

    FILE* mFiles[2] = {nullptr, nullptr};
    int mSaved[2] = {-1, -1};
    bool mDone = false;
    Output mResult;
};

template <typename F> Output captured(F&& action)
{
    OutputCapture capture;
    action();
    // If action() throws, the destructor restores the descriptors instead.
    return capture.finish();
}

#endif
