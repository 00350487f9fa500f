#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <memory>

#include <sys/types.h>

#include "extclosecode.h"

class QSocketNotifier;

namespace tidecast {

class ServerConfig;

// The producer process of a session: its command line from the request URL,
// its start, and its end reported as a close code. The process is spawned
// without copying the server's address space, so starting one costs the same
// with a thousand sessions live as with none.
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
    // The process has ended, its error() then on its way: looked at now,
    // without waiting for the notification of its end.
    bool hasEnded();

public slots:
    void start(uint16_t port);
    // Returns at once: SIGTERM now, again after 5000 ms, SIGKILL 5000 ms later.
    // finished() follows once the process has ended.
    void stop();

signals:
    // The process has ended after stop(), or was not running when it was called.
    void finished();
    void error(tidecast::ExtCloseCode code, QString reason);

private:
    void onProcessFinished(int exitCode, bool crashed);
    // Reaps the process when it has ended and reports its end; true then.
    bool reap(int options);
    // The same without the report; the exit status into `status`.
    bool reapQuietly(int options, int* status = nullptr);
    void signalProcess(int signo);
    void onStopTimeout();

    QUrl requestUrl;
    pid_t pid = -1;
    // Readable once the process has ended; without one, a timer looks.
    int pidfd = -1;
    std::unique_ptr<QSocketNotifier> exitNotifier;
    QTimer exitPoll;
    QString program;
    const ServerConfig* config;
    QString logPrefix;
    QTimer stopTimer;
    int stopStage = 0;
    bool ended = false;
};

} // namespace tidecast
