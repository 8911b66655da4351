// What the console's window tests (tests/console, tests/faults) hold around each test
// function: a fresh working directory, the window, and every client and proxy the console
// created. The console keeps those to the end of the process; the harness deletes them
// after the window, so that the sanitizer sees no leak. Header-only: it needs the console.
// The harness sees only the window's public side; each test class reads the window's
// insides (as its friend) and hands what the harness keeps to keep().
#ifndef TOVRIN_TESTS_SUPPORT_CONSOLEHARNESS_H
#define TOVRIN_TESTS_SUPPORT_CONSOLEHARNESS_H

#include "Tovrin.h"
#include "args.h"

#include <libplayerc++/playerc++.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include <getopt.h>
#include <sys/stat.h>

// parse_args over "tovrin" and aArgs, over the settings made so far, with getopt started
// afresh; its result.
inline int parseOptions(const QStringList& aArgs)
{
    std::vector<QByteArray> words{"tovrin"};
    for (const QString& a : aArgs)
        words.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    optind = 0; // glibc: full re-initialisation of getopt
    return parse_args(int(words.size()), argv.data());
}

class ConsoleHarness
{
protected:
    // How the kept objects go.
    enum class Release
    {
        ProxiesFirst, // the order every Player client library needs
        // With the project's layer, the clients first: they detach their proxies, which
        // then send nothing to a server that may not answer. With a real libplayerc++,
        // whose proxies use their client until they are gone, the proxies first anyway.
        ClientsFirst,
    };

    // Enters a fresh temporary working directory.
    void enterWorkDir()
    {
        previousDir = QDir::currentPath();
        workDir = std::make_unique<QTemporaryDir>();
        QVERIFY(workDir->isValid());
        QVERIFY(QDir::setCurrent(workDir->path()));
    }

    void openWindow()
    {
        w = new Tovrin;
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
    }

    // Notes what the console holds now (any may be null), each object once.
    void keep(PlayerCc::PlayerClient* aClient, PlayerCc::Position2dProxy* aPosition,
              PlayerCc::CameraProxy* aCamera)
    {
        auto add = [](auto& list, auto* p) {
            if (p && std::find(list.begin(), list.end(), p) == list.end())
                list.push_back(p);
        };
        add(clients, aClient);
        add(positionProxies, aPosition);
        add(cameraProxies, aCamera);
    }

    // Deletes the window and everything kept, returns to the previous working directory
    // (removing the temporary one, made writable again) and resets the connection
    // arguments.
    void releaseAll(Release aOrder)
    {
        delete w;
        w = nullptr;
#ifdef TOVRIN_SYSTEM_PLAYER
        aOrder = Release::ProxiesFirst;
#endif
        if (aOrder == Release::ClientsFirst)
            deleteAll(clients);
        deleteAll(positionProxies);
        deleteAll(cameraProxies);
        deleteAll(clients);
        QDir::setCurrent(previousDir);
        if (workDir)
            ::chmod(QFile::encodeName(workDir->path()).constData(), 0700);
        workDir.reset();
        gHostname = PlayerCc::PLAYER_HOSTNAME;
        gPort = 6665;
        gIndex = 0;
        gPortText.clear();
        gIndexText.clear();
    }

    // The camera's summary line as the console prints it; empty without a camera.
    static QByteArray summaryOf(const PlayerCc::CameraProxy* aCamera)
    {
        if (!aCamera)
            return QByteArray();
        std::ostringstream os;
        os << *aCamera;
        return QByteArray::fromStdString(os.str());
    }

    Tovrin* w = nullptr;
    std::unique_ptr<QTemporaryDir> workDir;

private:
    template <typename T> static void deleteAll(std::vector<T*>& aList)
    {
        for (T* p : aList)
            delete p;
        aList.clear();
    }

    QString previousDir;
    std::vector<PlayerCc::PlayerClient*> clients;
    // Kept by their own types: the real libplayerc++ does not delete through ClientProxy.
    std::vector<PlayerCc::Position2dProxy*> positionProxies;
    std::vector<PlayerCc::CameraProxy*> cameraProxies;
};

#endif
