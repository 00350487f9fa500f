#include "mediaproducer.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QUrlQuery>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "serverconfig.h"

extern char** environ;

namespace tidecast {

namespace {

const int stopTimeoutMs = 5000;
// Where the kernel offers no process descriptor, this often.
const int exitPollMs = 100;
// The numbers the log has always used for these (QProcess's).
const int processFailedToStart = 0;
const int processCrashed = 1;
const int stateNotRunning = 0;
const int stateRunning = 2;

// Names the server sets itself; a query item must not add a second one.
const QStringList reservedNames = {QStringLiteral("type"), QStringLiteral("port"), QStringLiteral("loglevel"),
                                   QStringLiteral("vstd")};

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u < 0xa0))
            return true;
    }
    return false;
}

// Letters, digits, "_", "-" and ".", beginning with a letter or digit.
bool safeName(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (int i = 0; i < name.size(); ++i) {
        const ushort u = name[i].unicode();
        const bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!alnum && (i == 0 || (u != '_' && u != '-' && u != '.')))
            return false;
    }
    return !reservedNames.contains(name, Qt::CaseInsensitive);
}

bool safeValue(const QString& value)
{
    return !value.startsWith(QLatin1Char('-')) && !hasControlCharacter(value);
}

int openProcessDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    const int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

// posix_spawn shares the server's memory until the exec instead of copying
// it as fork() does: with hundreds of sessions live, a copy took tens of ms
// of the main thread per start.
int spawn(const QString& program, const QStringList& arguments, pid_t& pid)
{
    std::vector<QByteArray> texts;
    texts.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments)
        texts.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Standard output and error are the server's own; input is empty.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Every signal at its default and none blocked, whatever the server does with them.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int result = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

} // namespace

MediaProducer::MediaProducer(const QString& logPrefix, const ServerConfig* config, const QUrl& requestUrl,
                             const QString& program, QObject* parent)
    : QObject(parent), requestUrl(requestUrl), program(program), config(config), logPrefix(logPrefix)
{
    registerCloseCodeMetaType();
    exitPoll.setInterval(exitPollMs);
    connect(&exitPoll, &QTimer::timeout, this, [this] { reap(WNOHANG); });
    stopTimer.setSingleShot(true);
    connect(&stopTimer, &QTimer::timeout, this, &MediaProducer::onStopTimeout);
}

MediaProducer::~MediaProducer()
{
    stopTimer.stop();
    exitPoll.stop();
    exitNotifier.reset();
    if (isRunning()) {
        signalProcess(SIGTERM);
        QElapsedTimer waited;
        waited.start();
        while (pid > 0 && !reapQuietly(WNOHANG) && waited.elapsed() < stopTimeoutMs) {
            if (pidfd >= 0) {
                struct pollfd ended = {pidfd, POLLIN, 0};
                poll(&ended, 1, int(stopTimeoutMs - waited.elapsed()));
            } else {
                usleep(10000);
            }
        }
        if (pid > 0) {
            signalProcess(SIGKILL);
            reapQuietly(0);
        }
    }
    if (pidfd >= 0)
        close(pidfd);
}

bool MediaProducer::buildArguments(const QUrl& url, QStringList& arguments)
{
    const QStringList parts = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (parts.size() != 3 || parts[1] != QLatin1String("preview"))
        return false;
    if (!safeValue(parts[2]))
        return false;
    arguments << QStringLiteral("--type=%1").arg(parts[2]);

    const QUrlQuery query(url);
    const auto items = query.queryItems();
    // Checked in their decoded form: that is what a producer could decode them to.
    const auto decoded = query.queryItems(QUrl::FullyDecoded);
    for (int i = 0; i < items.size(); ++i) {
        if (items[i].first == QLatin1String("auth-token"))
            continue;
        if (!safeName(decoded[i].first) || !safeValue(decoded[i].second) || !safeName(items[i].first) ||
            !safeValue(items[i].second))
            return false;
        arguments << QStringLiteral("--%1=%2").arg(items[i].first, items[i].second);
    }
    return true;
}

bool MediaProducer::isRunning() const
{
    return pid > 0;
}

bool MediaProducer::hasEnded()
{
    reap(WNOHANG);
    return ended;
}

void MediaProducer::start(uint16_t port)
{
    QStringList arguments;
    if (!buildArguments(requestUrl, arguments)) {
        qCritical().noquote() << logPrefix << "Failed to parse media request query";
        emit error(CloseMediaRequestError, closeReason::urlIllFormed);
        return;
    }
    arguments << QStringLiteral("--port=%1").arg(port) << QStringLiteral("--loglevel=%1").arg(config->logLevel());
    if (config->logToStdout())
        arguments << QStringLiteral("--vstd");

    qDebug().noquote() << logPrefix << "Starting" << program << arguments.join(QLatin1Char(' '));
    // Returns once the program runs, or with the reason it could not be run.
    pid_t child = -1;
    const int result = spawn(program, arguments, child);
    if (result != 0) {
        qWarning().noquote() << logPrefix << "Media Producer process error" << processFailedToStart
                             << QStringLiteral("(%1)").arg(QString::fromLocal8Bit(std::strerror(result)));
        qCritical().noquote() << logPrefix << "Media Producer process has not been started";
        emit error(CloseMediaRequestError, closeReason::producerStartFailed);
        return;
    }
    pid = child;
    qDebug().noquote() << logPrefix << "Media Producer process state changed" << stateRunning;
    pidfd = openProcessDescriptor(pid);
    if (pidfd >= 0) {
        exitNotifier = std::make_unique<QSocketNotifier>(pidfd, QSocketNotifier::Read);
        connect(exitNotifier.get(), &QSocketNotifier::activated, this, [this] { reap(WNOHANG); });
    } else {
        exitPoll.start();
    }
}

void MediaProducer::signalProcess(int signo)
{
    // Safe by pid: the process stays a zombie, its pid taken, until reap().
    if (pid > 0)
        ::kill(pid, signo);
}

bool MediaProducer::reapQuietly(int options, int* status)
{
    int ignored = 0;
    int* where = status ? status : &ignored;
    pid_t result;
    do {
        result = waitpid(pid, where, options);
    } while (result < 0 && errno == EINTR);
    if (result == 0)
        return false;
    // Reaped, or (ECHILD) no longer ours to reap.
    pid = -1;
    return true;
}

bool MediaProducer::reap(int options)
{
    if (pid <= 0)
        return true;
    int status = 0;
    if (!reapQuietly(options, &status))
        return false;
    exitPoll.stop();
    if (exitNotifier) {
        // This may run inside the notifier's own signal.
        exitNotifier->setEnabled(false);
        exitNotifier.release()->deleteLater();
    }
    if (pidfd >= 0) {
        close(pidfd);
        pidfd = -1;
    }
    const bool crashed = WIFSIGNALED(status);
    qDebug().noquote() << logPrefix << "Media Producer process state changed" << stateNotRunning;
    if (crashed)
        qWarning().noquote() << logPrefix << "Media Producer process error" << processCrashed;
    onProcessFinished(crashed ? WTERMSIG(status) : WEXITSTATUS(status), crashed);
    return true;
}

void MediaProducer::stop()
{
    if (!isRunning()) {
        emit finished();
        return;
    }
    if (stopStage > 0)
        return;
    qDebug().noquote() << "Stop" << program;
    stopStage = 1;
    signalProcess(SIGTERM);
    stopTimer.start(stopTimeoutMs);
}

void MediaProducer::onStopTimeout()
{
    if (!isRunning())
        return;
    if (stopStage == 1) {
        // A second request before the kill, as a slow producer may need it.
        stopStage = 2;
        signalProcess(SIGTERM);
        stopTimer.start(stopTimeoutMs);
    } else {
        signalProcess(SIGKILL);
    }
}

void MediaProducer::onProcessFinished(int exitCode, bool crashed)
{
    ended = true;
    // An end nobody asked for ends the session with an error: worth a line at the default level.
    QMessageLogger logger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC);
    (stopStage == 0 ? logger.info() : logger.debug()).noquote()
        << logPrefix << "Media Producer process exited with code" << exitCode << "status" << (crashed ? 1 : 0);
    if (crashed)
        emit error(CloseProducerTerminated, closeReason::producerTerminated);
    else
        emit error(CloseMediaRequestError, closeReason::mediaRequestError);
    if (stopStage > 0) {
        stopTimer.stop();
        emit finished();
    }
}

} // namespace tidecast
