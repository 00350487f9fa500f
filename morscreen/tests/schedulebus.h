// A private D-Bus daemon standing for the system bus, and the fake schedule
// service of tools/testkit on it, for in-process tests. Put the bus in place
// (DBUS_SYSTEM_BUS_ADDRESS) before anything in the process first takes the
// system bus: Qt keeps that connection for the life of the process.
#pragma once

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace morscreentest {

class PrivateBus {
public:
    PrivateBus()
    {
        address = "unix:path=" + mDir.filePath("system_bus_socket");
        mDaemon.start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--nosyslog",
                                               "--address=" + address, "--print-address=1"});
        // The address is printed once the daemon listens.
        EXPECT_TRUE(mDaemon.waitForReadyRead(10000)) << "dbus-daemon did not start";
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
    }
    ~PrivateBus()
    {
        mDaemon.terminate();
        mDaemon.waitForFinished(5000);
    }
    QString address;

private:
    QTemporaryDir mDir;
    QProcess mDaemon;
};

// The service, steered through its standard input; its calls are read back
// from the file it appends them to.
class FakeSchedule {
public:
    explicit FakeSchedule(const PrivateBus& bus)
    {
        const QString script = qEnvironmentVariable("MORVANE_SOURCE") + "/tools/testkit/fake_schedule_service.py";
        mCalls = mDir.filePath("calls.jsonl");
        mService.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mService.start("/usr/bin/python3", {script, "--address", bus.address, "--calls", mCalls});
        EXPECT_TRUE(waitFor("ready")) << "the fake schedule service did not start";
    }
    ~FakeSchedule()
    {
        send("quit");
        if (!mService.waitForFinished(5000))
            mService.kill();
        mService.waitForFinished(5000);
    }

    void answer(const QString& method, const QString& text) { send("answer " + method + " " + text); }
    void delay(int ms) { send("delay " + QString::number(ms)); }
    // Returns once the service has sent the signal.
    void emitSignal(const QString& signal, const QString& text)
    {
        send("emit " + signal + " " + text);
        EXPECT_TRUE(waitFor("emitted " + signal)) << qPrintable(signal);
    }
    // The calls so far: method name and arguments.
    QList<QJsonObject> calls(const QString& method = QString()) const
    {
        QList<QJsonObject> result;
        QFile file(mCalls);
        if (!file.open(QIODevice::ReadOnly))
            return result;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonObject call = QJsonDocument::fromJson(line).object();
            if (!call.isEmpty() && (method.isEmpty() || call["method"].toString() == method))
                result << call;
        }
        return result;
    }
    void clearCalls() { QFile::remove(mCalls); }

private:
    void send(const QString& line)
    {
        mService.write((line + "\n").toUtf8());
        mService.waitForBytesWritten(1000);
    }
    bool waitFor(const QString& line)
    {
        return QTest::qWaitFor(
            [&] {
                mService.waitForReadyRead(10);
                mOutput += mService.readAllStandardOutput();
                const int at = mOutput.indexOf((line + "\n").toUtf8());
                if (at < 0)
                    return false;
                mOutput.remove(0, at + line.size() + 1);
                return true;
            },
            10000);
    }

    QTemporaryDir mDir;
    QString mCalls;
    QProcess mService;
    QByteArray mOutput;
};

} // namespace morscreentest
