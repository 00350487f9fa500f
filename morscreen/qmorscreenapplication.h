#pragma once

#include <QMutex>
#include <QString>

#include <cstdarg>

#include <sysinfo/avledger.h>

#include "qmorvaneapplication.h"

// The front panel's application object: names the program, routes the
// shared-memory library's log into the program log, quits on SIGTERM and
// SIGINT, reloads the configuration and the media inventory on SIGHUP, and
// offers the screens the backlight, publishing and recording commands.
class QMorScreenApplication : public QMorvaneApplication {
    Q_OBJECT
public:
    QMorScreenApplication(int& argc, char** argv);
    ~QMorScreenApplication() override;

    // The running application object, or null.
    static QMorScreenApplication* instance();

    // A copy of the media inventory (its collections share the model
    // objects); safe from any thread, also while a reload rebuilds it.
    sysinfo::AvLedger ledger() const;

    void setBacklightControl(const QString& program, int level, bool on);
    void setBacklight(bool on);
    void setPublishing(const QString& channelId, bool start);
    void setRecording(const QString& channelId, bool start);

    // The shared-memory library's log callback: levels 3 and lower reach
    // the program log with the same number, the rest is dropped.
    static void forwardShmLog(int level, const char* format, va_list args);

public slots:
    void reloadConfig();

signals:
    void configChanged();

private:
    mutable QMutex mLedgerMutex;
    sysinfo::AvLedger mLedger;
    QString mBacklightProgram;
    int mBacklightLevel = 0;
};
