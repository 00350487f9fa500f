#pragma once

#include <QString>
#include <QStringList>

// Runs a program directly (no shell) with standard input closed, waits up to
// 30 s for it to start and 30 s for it to end, and returns its exit code; -1
// when it could not start, timed out (it is killed) or crashed. output gets
// its standard output split at line feeds, empty parts kept.
int execExternalProcess(QString program, const QStringList& arguments, QStringList& output);
QStringList execExternalProcess(QString program, const QStringList& arguments);
