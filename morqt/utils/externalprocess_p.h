#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace morqt {

// How long a program may take to start, and then to finish.
constexpr int kProcessTimeoutMs = 30000;

struct ProcessResult {
    int exitCode = -1;  // -1 unless the program ran and exited normally
    QByteArray output;  // all of its standard output
};

ProcessResult runProcess(const QString& program, const QStringList& arguments, int timeoutMs = kProcessTimeoutMs);

} // namespace morqt
