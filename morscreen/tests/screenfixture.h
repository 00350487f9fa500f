// Shared by the screen tests: the configuration profiles and status board
// of the test, doubles of every outside program the screens start, paths
// pointed at them, and - when the test may (root) - network and mount
// namespaces of its own, so that no eth0 of the machine is seen.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QProcess>
#include <QDir>
#include <QFile>
#include <QList>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include <sched.h>
#include <sys/mount.h>

#include "mainwindow.h"
#include "morscreentest.h"
#include "screens/screenrequest.h"

namespace screentest {

using Calls = QList<QStringList>;

// Why the namespaces could not be made; empty when they were.
inline std::string& noNamespaces()
{
    static std::string reason = "not tried";
    return reason;
}

// Call while the process has a single thread, before the application.
// mountClasses: an empty tmpfs over /sys/class for frame grabbers.
inline void enterNamespaces(bool mountClasses = false)
{
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        noNamespaces() = std::string("unshare: ") + std::strerror(errno);
        return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        noNamespaces() = std::string("private mounts: ") + std::strerror(errno);
        return;
    }
    if (mountClasses && ::mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0) {
        noNamespaces() = std::string("tmpfs on /sys/class: ") + std::strerror(errno);
        return;
    }
    noNamespaces().clear();
}

#define REQUIRE_NAMESPACES()                                                                       \
    do {                                                                                           \
        if (!screentest::noNamespaces().empty())                                                   \
            GTEST_SKIP() << "no private namespaces: " << screentest::noNamespaces();               \
    } while (0)

inline int ip(const QString& arguments)
{
    return QProcess::execute(IP_COMMAND, arguments.split(' '));
}

// A veth named eth0 in the test's network namespace (with an address when
// one is given, "192.0.2.20/24"); gone with removeEth0.
inline void addEth0(const QString& address = QString())
{
    ASSERT_EQ(ip("link add eth0 address 02:00:00:00:00:01 type veth peer name peer0"), 0);
    ASSERT_EQ(ip("link set peer0 up"), 0);
    ASSERT_EQ(ip("link set eth0 up"), 0);
    if (!address.isEmpty()) {
        ASSERT_EQ(ip("addr add " + address + " dev eth0"), 0);
    }
}

inline void removeEth0() { ip("link del eth0"); }

struct Fixture {
    Fixture()
    {
        for (const char* name : {"profiles", "service_restart.sh", "configdb", "saveconfig",
                                 "rest_api", "backlight", "ksl_temp"})
            doubles.add(name);
        doubles.putFirstOnPath();
        qputenv("MORSCREEN_PROFILES", QFile::encodeName(doubles.path("profiles")));
        qputenv("MORSCREEN_SERVICE_RESTART", QFile::encodeName(doubles.path("service_restart.sh")));
        qputenv("MORSCREEN_KSL_TEMP", QFile::encodeName(doubles.path("ksl_temp")));
        qputenv("MORSCREEN_CPU_TEMP", QFile::encodeName(files.filePath("temp1_input")));
        qputenv("MORSCREEN_CPU_TEMP_HWMON", QFile::encodeName(files.filePath("hwmon_temp1_input")));
        qputenv("MORSCREEN_UPTIME", QFile::encodeName(files.filePath("uptime")));
        qputenv("MORSCREEN_APPLY_PROFILE", QFile::encodeName(files.filePath("morscreen/apply_profile")));
    }

    Calls callsOf(const QString& name) const { return doubles.callsOf(name); }
    // The configuration writes and service restarts, in order.
    Calls writes() const
    {
        Calls result;
        for (const QStringList& call : doubles.calls()) {
            if (call.first() == "configdb" || call.first() == "saveconfig"
                || call.first() == "service_restart.sh")
                result << call;
        }
        return result;
    }

    morscreentest::Tree tree;
    morscreentest::Doubles doubles;
    QTemporaryDir files;
};

inline Fixture& fx()
{
    static Fixture instance;
    return instance;
}

// One main window per feature set, shown on the test's X server.
inline MainWindow& window(FeatureSet features = FeatureSet().set())
{
    static std::map<unsigned long, MainWindow*> windows;
    MainWindow*& w = windows[features.to_ulong()];
    if (!w) {
        w = new MainWindow(Qt::SwipeGesture, features);
        w->show();
    }
    // Focus moves only within the active window.
    if (QApplication::activeWindow() != w) {
        w->raise();
        w->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(w));
    }
    return *w;
}

// Waits until the request has no work left.
inline void settle(ScreenRequest* request)
{
    for (int i = 0; i < 1000 && request->isBusy(); ++i)
        QTest::qWait(10);
    ASSERT_FALSE(request->isBusy());
}

} // namespace screentest
