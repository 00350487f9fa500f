/*
 * Polls the current output on a separate thread and writes its resolution, mode and state under a
 * status folder when the size changes. start() primes the mode query, then a timer on the thread
 * runs check(), which tests the connection and hands the queried mode to updateMode(). Without a
 * folder from setSysinfoPath() the connection is still checked, but no mode is written.
 */
#include "statusmonitor.h"

#include <QDateTime>
#include <QDebug>
#include <QStringList>
#include <QTimer>

#include <climits>
#include <cmath>

#include "sysinfo.h"

StatusMonitor::StatusMonitor(QObject* parent) : QObject(parent)
{
    mThread.setObjectName(QStringLiteral("Status Monitor"));
}

StatusMonitor::~StatusMonitor()
{
    // Destroying a QThread that is still running aborts the program, so the thread is joined
    // before mThread goes.
    stop();
}

bool StatusMonitor::isValidSysinfoPath(const QString& folder)
{
    if (folder.isEmpty())
        return false;
    // split() keeps empty parts, so "/a", "a//b" and "a/" all fail, while "..x" passes because
    // whole parts are compared.
    for (const QString& part : folder.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool StatusMonitor::setSysinfoPath(const QString& folder)
{
    // Cleared first, so that a refused folder leaves no earlier keys in use.
    mPath.clear();
    mStateKey.clear();
    mStateTimeKey.clear();
    mResolutionKey.clear();
    mModeKey.clear();
    if (folder.isEmpty())
        return true;
    if (!isValidSysinfoPath(folder)) {
        qWarning() << "Invalid sysinfo key, no status is reported:" << folder;
        return false;
    }
    mPath = folder;
    mStateKey = (folder + QStringLiteral("/state")).toUtf8();
    mStateTimeKey = (folder + QStringLiteral("/statetime")).toUtf8();
    mResolutionKey = (folder + QStringLiteral("/resolution")).toUtf8();
    mModeKey = (folder + QStringLiteral("/mode")).toUtf8();
    return true;
}

void StatusMonitor::start(int intervalMs)
{
    // 0x0 means no mode yet: a first 0x0 writes nothing, and the first real size reports "up".
    mLastWidth = 0;
    mLastHeight = 0;
    // A check that finds the GUI thread busy takes the GUI thread's last
    // answer about the screen; without one it would see no screen at all and
    // report the output as disconnected.
    extdisplay::getCurrentOutputVideoMode();
    connect(
        &mThread, &QThread::started, this,
        [this, intervalMs] {
            // Lives on the monitor thread and goes with it.
            auto* timer = new QTimer;
            // The monitor object belongs to the thread that made it, so a queued connection would
            // run check() there and not on this thread.
            connect(timer, &QTimer::timeout, this, &StatusMonitor::check, Qt::DirectConnection);
            connect(&mThread, &QThread::finished, timer, [timer] { delete timer; }, Qt::DirectConnection);
            timer->start(intervalMs);
        },
        Qt::DirectConnection);
    mThread.setObjectName(QStringLiteral("Status Monitor"));
    mThread.start(QThread::InheritPriority);
}

void StatusMonitor::stop()
{
    mThread.quit();
    mThread.wait();
}

void StatusMonitor::check()
{
    if (mConnectionCheck && !extdisplay::isCurrentOutputConnected())
        emit disconnected();
    updateMode();
}

void StatusMonitor::setState(const QString& state)
{
    sysinfo_set_string(mStateKey.constData(), state.toUtf8().constData());
    sysinfo_set_integer(mStateTimeKey.constData(), long(QDateTime::currentMSecsSinceEpoch()));
}

void StatusMonitor::updateMode()
{
    if (mPath.isEmpty())
        return;
    updateMode(extdisplay::getCurrentOutputVideoMode());
}

void StatusMonitor::updateMode(const extdisplay::VideoMode& mode)
{
    if (mPath.isEmpty())
        return;
    const int width = mode.size.width();
    const int height = mode.size.height();
    if (width == mLastWidth && height == mLastHeight)
        return;
    QString state;
    // A change from one real size to another leaves the state empty, and the state keys are not
    // rewritten.
    if (width == -1 && height == -1)
        state = QStringLiteral("error_render");
    else if ((mLastWidth == -1 && mLastHeight == -1) || (mLastWidth == 0 && mLastHeight == 0))
        state = QStringLiteral("up");
    if (width >= 1 && height >= 1) {
        sysinfo_set_format(mResolutionKey.constData(), "%dx%d", width, height);
        const qreal rate = mode.refreshRate;
        // Truncates, so 59.94 becomes 59; NaN, infinity and values outside int give 0, because
        // converting them is undefined.
        const int hz = std::isfinite(rate) && rate > INT_MIN && rate < INT_MAX ? int(rate) : 0;
        sysinfo_set_format(mModeKey.constData(), "%dx%d@%d", width, height, hz);
    } else {
        sysinfo_set_string(mResolutionKey.constData(), "0x0");
        sysinfo_set_string(mModeKey.constData(), "0x0@0");
    }
    if (!state.isEmpty())
        setState(state);
    mLastWidth = width;
    mLastHeight = height;
}
