/*
 * Holds the program-wide services of the panel: logging, signal handling, the configuration with
 * its media inventory, and commands to the backlight and the channels. A reload builds a new
 * inventory aside, swaps it in under the mutex and then announces it through configChanged;
 * readers take copies through ledger(). The backlight commands share the program and level stored
 * by setBacklightControl().
 */
#include "qmorscreenapplication.h"

#include <QMutexLocker>
#include <QProcess>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include <cfg/configdb.h>
#include <configdbapi.h>

#include "configuration.h"
#include "libshm.h"
#include "logger.h"
#include "restapi.h"

QMorScreenApplication::QMorScreenApplication(int& argc, char** argv)
    : QMorvaneApplication(argc, argv)
{
    setApplicationName(QStringLiteral("morscreen"));
    openLog();
    // Installed after openLog(), since the callback writes to the program log.
    shm_set_log_callback(forwardShmLog);
    connect(this, &QMorvaneApplication::signalTERM, this, &QCoreApplication::quit);
    connect(this, &QMorvaneApplication::signalINT, this, &QCoreApplication::quit);
    connect(this, &QMorvaneApplication::signalHUP, this, &QMorScreenApplication::reloadConfig);
}

QMorScreenApplication::~QMorScreenApplication() = default;

void QMorScreenApplication::forwardShmLog(int level, const char* format, va_list args)
{
    if (level <= 3)
        logger::vprint(level, format, args);
}

QMorScreenApplication* QMorScreenApplication::instance()
{
    // The cast also gives null when the running application object is of another class.
    return qobject_cast<QMorScreenApplication*>(QCoreApplication::instance());
}

sysinfo::AvLedger QMorScreenApplication::ledger() const
{
    QMutexLocker lock(&mLedgerMutex);
    return mLedger;
}

void QMorScreenApplication::reloadConfig()
{
    // The store reads a profile it cannot open as an empty one: say which.
    const char* factory = factory_profile_path();
    // Opened only to learn whether it can be read and to get errno for the warning; the reload
    // goes on either way.
    if (FILE* f = std::fopen(factory, "r"))
        std::fclose(f);
    else
        logger::warning("Factory profile '%s' cannot be read (%s): its channels and settings are missing",
                        factory, std::strerror(errno));
    try {
        cfg::Configdb& db = cfg::Configdb::config();
        db.reload();
        // Rebuilt on a copy and handed over whole: readers never see a half
        // built inventory, and a failed rebuild leaves the previous one.
        sysinfo::AvLedger next = ledger();
        // Loading happens outside the lock, so ledger() callers wait only for the move below and
        // not for the whole rebuild.
        next.load(db.root);
        QMutexLocker lock(&mLedgerMutex);
        mLedger = std::move(next);
    } catch (const std::exception& e) {
        logger::error("Configuration reload failed, the previous inventory stays: %s", e.what());
        return;
    }
    logger::info("Configuration was reloaded");
    // Emitted only after a successful reload and after the lock's scope has ended. The mutex is
    // not recursive, so a directly connected slot calling ledger() would deadlock if the lock were
    // still held.
    emit configChanged();
}

void QMorScreenApplication::setBacklightControl(const QString& program, int level, bool on)
{
    mBacklightProgram = program;
    mBacklightLevel = level;
    setBacklight(on);
}

void QMorScreenApplication::setBacklight(bool on)
{
    // Without a program, switching is a no-op, so callers need not check whether a backlight is
    // configured.
    if (mBacklightProgram.isEmpty())
        return;
    // The level is the program's only argument: with level 128, on passes "128" and off passes
    // "0". The process is detached, so the panel does not wait for it.
    QProcess::startDetached(mBacklightProgram, {QString::number(on ? mBacklightLevel : 0)});
}

void QMorScreenApplication::setPublishing(const QString& channelId, bool start)
{
    // For channel "3" and start the path is /channels/3/publishers/control/start. Both places are
    // filled in one arg() call, so a percent sign in the id is not expanded again.
    restAPI::post(QStringLiteral("/channels/%1/publishers/control/%2")
                      .arg(channelId, start ? QStringLiteral("start") : QStringLiteral("stop")));
}

void QMorScreenApplication::setRecording(const QString& channelId, bool start)
{
    // Recording is switched through a stored setting, not a direct command: channel "3" sets
    // REC_ENABLED in "tapenode3" to "on", and stopping hands over a null string.
    saveConfiguration({{QStringLiteral("tapenode") + channelId, QStringLiteral("REC_ENABLED"),
                        start ? QStringLiteral("on") : QString()}},
                      QString());
}
