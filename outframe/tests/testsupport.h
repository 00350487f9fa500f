// Helpers of outframe's in-process tests: one application object per test
// binary (libmorqt's test helper) and the Qt messages a piece of code logs.
#pragma once

#include <QApplication>
#include <QMutex>
#include <QString>
#include <QStringList>

#include "testutil.h"

namespace testsupport {

inline void ensureApplication()
{
    testutil::ensureApplication<QApplication>();
}

// Collects the messages logged while it exists, from any thread, as
// "<type> text" with type debug, info, warning or critical.
class MessageLog {
public:
    MessageLog()
    {
        QMutexLocker lock(&mutex());
        current() = this;
        mPrevious = qInstallMessageHandler(&MessageLog::handle);
    }
    ~MessageLog()
    {
        QMutexLocker lock(&mutex());
        qInstallMessageHandler(mPrevious);
        current() = nullptr;
    }
    QStringList lines() const
    {
        QMutexLocker lock(&mutex());
        return mLines;
    }
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& line : lines())
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }
    QString joined() const { return lines().join(QLatin1Char('\n')); }

private:
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static MessageLog*& current()
    {
        static MessageLog* log = nullptr;
        return log;
    }
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        static const char* const names[] = {"debug", "warning", "critical", "fatal", "info"};
        QMutexLocker lock(&mutex());
        if (current())
            current()->mLines << QStringLiteral("%1 %2").arg(QLatin1String(names[int(type) < 5 ? int(type) : 0]), text);
    }

    QtMessageHandler mPrevious = nullptr;
    QStringList mLines;
};

} // namespace testsupport
