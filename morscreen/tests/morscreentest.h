// Helpers of the front panel's tests: the application object, a private
// tree for the configuration profiles and the status board, and doubles of
// outside programs that record how they were called.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include <cfg/configdb.h>

#include "qmorscreenapplication.h"

namespace morscreentest {

// The application object, created once per test binary. The log goes to
// standard error (no system log) so that tests can read it.
inline QMorScreenApplication& app()
{
    static int argc = 2;
    static char arg0[] = "morscreen-test";
    static char arg1[] = "--logname=";
    static char* argv[] = {arg0, arg1, nullptr};
    static QMorScreenApplication* instance = new QMorScreenApplication(argc, argv);
    return *instance;
}

inline void writeFile(const QString& path, const QByteArray& bytes, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    file.write(bytes);
    file.close();
    if (executable)
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The configuration profiles and the status board of the test, in a folder
// of its own; made before the configuration store is first used.
class Tree {
public:
    Tree()
    {
        qputenv("FACTORY_PROFILE", QFile::encodeName(path("factory.cf")));
        qputenv("CONFIG_PROFILE", QFile::encodeName(path("default.cf")));
        qputenv("SYSINFO_PROFILE", QFile::encodeName(path("board")));
        setConfig("");
    }
    QString path(const QString& name) const { return mDir.filePath(name); }

    // User profile lines such as "::cms:TYPE::xibo\n"; the store reloads
    // them at the next reload.
    void setConfig(const QByteArray& lines)
    {
        const QByteArray header = "##config file, version 1\n";
        writeFile(path("factory.cf"), header);
        writeFile(path("default.cf"), header + lines);
    }
    void setConfigAndReload(const QByteArray& lines)
    {
        setConfig(lines);
        cfg::Configdb::config().reload();
    }
    void setBoard(const QString& key, const QByteArray& value)
    {
        writeFile(path("board/" + key), value);
    }
    void removeBoard(const QString& key) { QFile::remove(path("board/" + key)); }

private:
    QTemporaryDir mDir;
};

// Doubles of outside programs in one folder. Each call leaves one file
// under calls/, named by its start time and appearing whole, holding the
// program's name and arguments, each ended by a NUL; the double prints <name>.out, runs <name>.sh
// when present and exits with the number in <name>.code (0 without one).
class Doubles {
public:
    QString add(const QString& name)
    {
        static const char script[] = "#!/bin/sh\n"
                                     "d=$(dirname \"$0\"); n=$(basename \"$0\")\n"
                                     "mkdir -p \"$d/calls\"\n"
                                     "f=\"$d/calls/$(date +%s%N).$$\"\n"
                                     "printf '%s\\0' \"$n\" \"$@\" > \"$f.part\"\n"
                                     "mv \"$f.part\" \"$f\"\n"
                                     "[ -f \"$d/$n.out\" ] && cat \"$d/$n.out\"\n"
                                     "[ -f \"$d/$n.sh\" ] && . \"$d/$n.sh\"\n"
                                     "exit $(cat \"$d/$n.code\" 2>/dev/null || echo 0)\n";
        writeFile(path(name), script, true);
        return path(name);
    }
    void answer(const QString& name, const QByteArray& output, int code = 0)
    {
        writeFile(path(name + ".out"), output);
        writeFile(path(name + ".code"), QByteArray::number(code));
    }
    // Shell lines the double runs after printing its answer.
    void behave(const QString& name, const QByteArray& lines)
    {
        writeFile(path(name + ".sh"), lines);
    }

    // Every call so far, in order: name first, then the arguments.
    QList<QStringList> calls() const
    {
        QList<QStringList> result;
        QDir dir(path("calls"));
        for (const QString& entry : dir.entryList(QDir::Files, QDir::Name)) {
            if (entry.endsWith(QLatin1String(".part")))
                continue;
            QStringList call;
            QByteArray bytes = readFile(dir.filePath(entry));
            while (!bytes.isEmpty()) {
                const int end = bytes.indexOf('\0');
                call << QString::fromUtf8(bytes.left(end));
                bytes.remove(0, end + 1);
            }
            result << call;
        }
        return result;
    }
    // The calls of one program.
    QList<QStringList> callsOf(const QString& name) const
    {
        QList<QStringList> result;
        for (const QStringList& call : calls()) {
            if (call.first() == name)
                result << call;
        }
        return result;
    }
    void clearCalls() { QDir(path("calls")).removeRecursively(); }

    // Puts the folder first on PATH (for programs run by name).
    void putFirstOnPath()
    {
        qputenv("PATH", QFile::encodeName(mDir.path()) + ":" + qgetenv("PATH"));
    }
    QString path(const QString& name) const { return mDir.filePath(name); }

private:
    QTemporaryDir mDir;
};

} // namespace morscreentest

// Readable texts in failure messages (QString and the lists built of it).
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
