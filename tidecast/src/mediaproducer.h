#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <cstdint>

#include "extclosecode.h"

namespace tidecast {

class ServerConfig;

// The producer process of a session: its command line from the request URL,
// its start, and its end reported as a close code.
class MediaProducer : public QObject {
    Q_OBJECT
public:
    MediaProducer(const QString& logPrefix, const ServerConfig* config, const QUrl& requestUrl,
                  const QString& program, QObject* parent = nullptr);
    // Ends a process that is still alive: SIGTERM, up to 5000 ms, then SIGKILL.
    ~MediaProducer() override;

    // "--type=<type>" and one "--key=value" per query item but the token.
    // False for a path that is not /preview/<type>, and for items that could
    // pass for options or are reserved for the server.
    static bool buildArguments(const QUrl& url, QStringList& arguments);

    bool isRunning() const;

public slots:
    void start(uint16_t port);
    // Returns at once: SIGTERM now, again after 5000 ms, SIGKILL 5000 ms later.
    // finished() follows once the process has ended.
    void stop();

signals:
    // The process has ended after stop(), or was not running when it was called.
    void finished();
    void error(tidecast::ExtCloseCode code, QString reason);

private slots:
    void onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);

private:
    void onProcessError(QProcess::ProcessError error);
    void onProcessStateChanged(QProcess::ProcessState state);
    void onStopTimeout();

    QUrl requestUrl;
    QProcess process;
    QString program;
    const ServerConfig* config;
    QString logPrefix;
    QTimer stopTimer;
    int stopStage = 0;
};

} // namespace tidecast
