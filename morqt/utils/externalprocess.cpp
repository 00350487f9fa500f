/*
 * Runs a child process to its end, blocking the caller, and hands back its exit code and standard
 * output. runProcess does the work and leaves the code at -1 on each failure path; the two global
 * functions turn its bytes into lines.
 */
#include "externalprocess.h"

#include <QProcess>

#include "externalprocess_p.h"
#include "logger.h"

namespace morqt {

ProcessResult runProcess(const QString& program, const QStringList& arguments, int timeoutMs)
{
    ProcessResult result;
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // A child that reads its input sees the end at once instead of waiting for us.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(timeoutMs)) {
        logger::warning("cannot start %s: %s", qPrintable(program), qPrintable(process.errorString()));
        return result;
    }
    if (!process.waitForFinished(timeoutMs)) {
        logger::warning("%s did not finish within %d ms, killing it", qPrintable(program), timeoutMs);
        process.kill();
        // The short second wait lets the killed child be reaped, and what it wrote until then is
        // still returned.
        process.waitForFinished(1000);
        result.output = process.readAllStandardOutput();
        return result;
    }
    result.output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit) {
        logger::warning("%s crashed", qPrintable(program));
        return result;
    }
    result.exitCode = process.exitCode();
    return result;
}

} // namespace morqt

int execExternalProcess(QString program, const QStringList& arguments, QStringList& output)
{
    const morqt::ProcessResult result = morqt::runProcess(program, arguments);
    // Text ends at the first NUL byte, so "a\nb\0c" gives "a" and "b". Empty output gives a list
    // with one empty string, not an empty list.
    const int end = result.output.indexOf('\0');
    const QByteArray text = end < 0 ? result.output : result.output.left(end);
    output = QString::fromLatin1(text).split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    return result.exitCode;
}

QStringList execExternalProcess(QString program, const QStringList& arguments)
{
    QStringList output;
    execExternalProcess(std::move(program), arguments, output);
    return output;
}
