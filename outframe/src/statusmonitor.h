#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>

#include "extdisplay.h"

// Watches the display output once a second on a thread of its own: reports
// its mode and state on the status board and signals when the output is no
// longer connected.
class StatusMonitor : public QObject {
    Q_OBJECT
public:
    explicit StatusMonitor(QObject* parent = nullptr);
    ~StatusMonitor() override;

    // A folder that is not a status-board key ("..", ".", empty or absolute
    // parts) is refused: no status keys are written then.
    bool setSysinfoPath(const QString& folder);
    QString sysinfoPath() const { return mPath; }
    static bool isValidSysinfoPath(const QString& folder);

    void start(int intervalMs);
    void stop();

    void setState(const QString& state);
    void updateMode();
    // The steps of updateMode after the mode query.
    void updateMode(const extdisplay::VideoMode& mode);

signals:
    void disconnected();

public slots:
    void check();

private:
    bool mConnectionCheck = true;
    QString mPath;
    QByteArray mStateKey;
    QByteArray mStateTimeKey;
    QByteArray mResolutionKey;
    QByteArray mModeKey;
    int mLastWidth = -1;
    int mLastHeight = -1;
    QThread mThread;
};
