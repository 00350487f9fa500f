#include "mediaproducer.h"

#include <QDebug>
#include <QUrlQuery>

#include "serverconfig.h"

namespace tidecast {

namespace {

const int startTimeoutMs = 5000;
const int stopTimeoutMs = 5000;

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

} // namespace

MediaProducer::MediaProducer(const QString& logPrefix, const ServerConfig* config, const QUrl& requestUrl,
                             const QString& program, QObject* parent)
    : QObject(parent), requestUrl(requestUrl), program(program), config(config), logPrefix(logPrefix)
{
    registerCloseCodeMetaType();
    connect(&process, &QProcess::errorOccurred, this, &MediaProducer::onProcessError, Qt::DirectConnection);
    connect(&process, &QProcess::stateChanged, this, &MediaProducer::onProcessStateChanged, Qt::DirectConnection);
    connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &MediaProducer::onProcessFinished);
    stopTimer.setSingleShot(true);
    connect(&stopTimer, &QTimer::timeout, this, &MediaProducer::onStopTimeout);
}

MediaProducer::~MediaProducer()
{
    stopTimer.stop();
    process.disconnect(this);
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(stopTimeoutMs)) {
        process.kill();
        process.waitForFinished(-1);
    }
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
    return process.state() != QProcess::NotRunning;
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

    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    qDebug().noquote() << logPrefix << "Starting" << program << arguments.join(QLatin1Char(' '));
    if (!process.waitForStarted(startTimeoutMs)) {
        qCritical().noquote() << logPrefix << "Media Producer process has not been started";
        emit error(CloseMediaRequestError, closeReason::producerStartFailed);
    }
}

void MediaProducer::stop()
{
    if (process.state() == QProcess::NotRunning) {
        emit finished();
        return;
    }
    if (stopStage > 0)
        return;
    qDebug().noquote() << "Stop" << program;
    stopStage = 1;
    process.terminate();
    stopTimer.start(stopTimeoutMs);
}

void MediaProducer::onStopTimeout()
{
    if (process.state() == QProcess::NotRunning)
        return;
    if (stopStage == 1) {
        // A second request before the kill, as a slow producer may need it.
        stopStage = 2;
        process.terminate();
        stopTimer.start(stopTimeoutMs);
    } else {
        process.kill();
    }
}

void MediaProducer::onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qDebug().noquote() << logPrefix << "Media Producer process exited with code" << exitCode << "status"
                       << int(exitStatus);
    if (exitStatus == QProcess::CrashExit)
        emit error(CloseProducerTerminated, closeReason::producerTerminated);
    else
        emit error(CloseMediaRequestError, closeReason::mediaRequestError);
    if (stopStage > 0) {
        stopTimer.stop();
        emit finished();
    }
}

void MediaProducer::onProcessError(QProcess::ProcessError error)
{
    qWarning().noquote() << logPrefix << "Media Producer process error" << int(error);
}

void MediaProducer::onProcessStateChanged(QProcess::ProcessState state)
{
    qDebug().noquote() << logPrefix << "Media Producer process state changed" << int(state);
}

} // namespace tidecast
