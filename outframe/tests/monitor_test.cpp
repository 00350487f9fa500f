// The status monitor: which status keys each change of the output's mode
// writes, refused status-board folders, and the monitor thread's checks of
// the stand-in DRM connector behind the offscreen platform's screen.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>

#include "drm_standin.h"
#include "statusmonitor.h"
#include "testsupport.h"

namespace {

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::ensureApplication();
        ASSERT_TRUE(board.isValid());
        // The board root is read once per process: every test shares it, in a folder of its own.
        static const QByteArray root = [] {
            const QByteArray path = QDir(QDir::tempPath())
                                        .filePath(QStringLiteral("outframe-monitor-test-%1")
                                                      .arg(QCoreApplication::applicationPid()))
                                        .toUtf8();
            setenv("SYSINFO_PROFILE", path.constData(), 1);
            return path;
        }();
        rootDir = QString::fromUtf8(root);
        folder = QStringLiteral("t%1").arg(++serial);
        drm::setBackend(drmstandin::backend());
        state = board.filePath(QStringLiteral("drm.json"));
        setenv("DRM_STANDIN_STATE", qPrintable(state), 1);
    }
    void TearDown() override
    {
        QDir(rootDir).removeRecursively();
        unsetenv("DRM_STANDIN_STATE");
    }

    // The keys under the folder with their values; read keys are removed so
    // that the next step shows only what it wrote.
    std::map<std::string, std::string> takeKeys()
    {
        std::map<std::string, std::string> keys;
        QDir dir(QDir(rootDir).filePath(folder));
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                keys[name.toStdString()] = file.readAll().toStdString();
            file.remove();
        }
        return keys;
    }

    void writeConnector(const char* connection)
    {
        const QJsonObject connector{{"id", 40}, {"type", 11}, {"type_id", 1}, {"connection", connection}};
        const QJsonObject object{{"connectors", QJsonArray{connector}},
                                 {"screens", QJsonObject{{QGuiApplication::primaryScreen()->name(), "HDMI1"}}}};
        QFile file(state);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(object).toJson());
    }

    QTemporaryDir board;
    QString rootDir;
    QString folder;
    QString state;
    static int serial;
};

int MonitorTest::serial = 0;

extdisplay::VideoMode mode(int w, int h, qreal rate)
{
    extdisplay::VideoMode m;
    m.size = QSize(w, h);
    m.refreshRate = rate;
    return m;
}

// First in the file: it needs a process in which no one has asked about the
// screen yet.
TEST_F(MonitorTest, ABusyGuiThreadIsNoLostConnection)
{
    writeConnector("connected");
    StatusMonitor monitor;
    std::atomic<int> lost{0};
    QObject::connect(&monitor, &StatusMonitor::disconnected, &monitor, [&] { lost++; }, Qt::DirectConnection);
    monitor.start(100);
    // The checks' screen queries wait for this thread in vain meanwhile.
    QThread::msleep(1200);
    QTest::qWait(300);
    monitor.stop();
    EXPECT_EQ(lost.load(), 0);
}

TEST_F(MonitorTest, KeysAreWrittenOnModeChangesOnly)
{
    typedef std::map<std::string, std::string> Keys;
    StatusMonitor monitor;
    ASSERT_TRUE(monitor.setSysinfoPath(folder));
    monitor.start(3600 * 1000); // the thread runs; its check does not come during the test
    struct Step {
        extdisplay::VideoMode mode;
        Keys written; // "statetime" is checked apart
    };
    const Step steps[] = {
        {mode(0, 0, 0), {}}, // no mode yet: nothing at all
        {mode(1920, 1080, 60), {{"resolution", "1920x1080"}, {"mode", "1920x1080@60"}, {"state", "up"}}},
        {mode(1920, 1080, 60), {}},
        {mode(1920, 1080, 59.94), {}}, // the rate alone is no change
        {mode(1280, 720, 59.94), {{"resolution", "1280x720"}, {"mode", "1280x720@59"}}},
        {mode(0, 0, 0), {{"resolution", "0x0"}, {"mode", "0x0@0"}}},
        {mode(1280, 720, 50), {{"resolution", "1280x720"}, {"mode", "1280x720@50"}, {"state", "up"}}},
        {mode(-1, -1, 0), {{"resolution", "0x0"}, {"mode", "0x0@0"}, {"state", "error_render"}}},
        // Back from the error: up again.
        {mode(3840, 2160, 30), {{"resolution", "3840x2160"}, {"mode", "3840x2160@30"}, {"state", "up"}}},
        {mode(1920, 1080, 60), {{"resolution", "1920x1080"}, {"mode", "1920x1080@60"}}},
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        monitor.updateMode(step.mode);
        Keys keys = takeKeys();
        if (step.written.count("state")) {
            ASSERT_TRUE(keys.count("statetime"));
            const qint64 time = std::stoll(keys["statetime"]);
            EXPECT_GE(time, before);
            EXPECT_LE(time, QDateTime::currentMSecsSinceEpoch());
        } else {
            EXPECT_FALSE(keys.count("statetime"));
        }
        keys.erase("statetime");
        EXPECT_EQ(keys, step.written);
    }
}

TEST_F(MonitorTest, FoldersThatAreNoStatusBoardKeyAreRefused)
{
    const char* bad[] = {"../escape", "/absolute", "a/../../escape", "a//b", "a/./b", "trailing/", "."};
    for (const char* path : bad) {
        SCOPED_TRACE(path);
        StatusMonitor monitor;
        testsupport::MessageLog log;
        EXPECT_FALSE(monitor.setSysinfoPath(QString::fromLatin1(path)));
        EXPECT_EQ(log.count(QStringLiteral("warning Invalid sysinfo key")), 1);
        EXPECT_TRUE(monitor.sysinfoPath().isEmpty());
        monitor.start(3600 * 1000);
        monitor.updateMode(mode(1920, 1080, 60));
    }
    // Nothing was written anywhere near the board.
    EXPECT_FALSE(QDir(rootDir).exists()) << qPrintable(rootDir);
    EXPECT_FALSE(QFile::exists(QDir(rootDir).filePath(QStringLiteral("../escape"))));
    StatusMonitor nested;
    EXPECT_TRUE(nested.setSysinfoPath(QStringLiteral("outputs/hdmi.1/..x")));
}

TEST_F(MonitorTest, TheThreadReportsTheScreenAndSignalsALostConnection)
{
    for (bool withFolder : {true, false}) {
        SCOPED_TRACE(withFolder);
        QDir(rootDir).removeRecursively();
        writeConnector("connected");
        StatusMonitor monitor;
        if (withFolder)
            monitor.setSysinfoPath(folder);
        std::atomic<int> lost{0};
        std::atomic<bool> onMonitorThread{true};
        QObject::connect(
            &monitor, &StatusMonitor::disconnected, &monitor,
            [&] {
                lost++;
                if (QThread::currentThread()->objectName() != QLatin1String("Status Monitor"))
                    onMonitorThread = false;
            },
            Qt::DirectConnection);
        monitor.start(100);
        // The checks read the screen through this thread's event loop.
        const QString screen = QStringLiteral("%1x%2").arg(QGuiApplication::primaryScreen()->size().width())
                                   .arg(QGuiApplication::primaryScreen()->size().height());
        const QString resolution = QDir(rootDir).filePath(folder + QStringLiteral("/resolution"));
        if (withFolder) {
            // The key's file is there, empty, before its value is written.
            QString written;
            EXPECT_TRUE(QTest::qWaitFor([&] {
                QFile file(resolution);
                written = file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
                return !written.isEmpty();
            }, 5000));
            EXPECT_EQ(written, screen);
        } else {
            QTest::qWait(400);
        }
        EXPECT_EQ(lost.load(), 0);
        writeConnector("disconnected");
        EXPECT_TRUE(QTest::qWaitFor([&] { return lost.load() > 0; }, 5000));
        EXPECT_TRUE(onMonitorThread.load());
        monitor.stop();
        if (withFolder)
            EXPECT_EQ(takeKeys().count("state"), 1u);
        else
            EXPECT_FALSE(QDir(rootDir).exists());
    }
}

} // namespace
