/*
 * Reads the appliance's settings, grabber name and CPU sensor, and runs its outside programs for
 * profiles and network restarts. Profile commands go through runProfiles(), which returns output
 * lines; profileSections() turns these into section names, and the reboot and network-preset
 * checks work on those names. The CPU sensor's path is the one result kept between calls.
 * writeApplyProfile() hands a profile name over through a file instead of running a program.
 */
#include "systemutils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <cfg/configdb.h>
#include <sysinfo/avledger.h>

#include "externalprocess.h"
#include "logger.h"
#include "sysinfovalue.h"
#include "systempaths.h"

const QStringList allProfileSections
    = {"afu", "system", "channels", "network", "sources", "edid", "displays", "frontscreen", "cms"};
// One of these among a profile's sections is enough to require a reboot.
const QStringList rebootProfileSections = {"system", "network"};

namespace {

const double NoTemperature = -273.15;

QString configValue(const char* path)
{
    cfg::Configdb& db = cfg::Configdb::config();
    db.reload();
    return QString::fromStdString(db.root[path].value);
}

// An empty line would otherwise pass for a profile or section name, and would spoil the test for a
// single "all" line in profileSections().
QStringList withoutEmpty(const QStringList& lines)
{
    QStringList result;
    for (const QString& line : lines) {
        if (!line.isEmpty())
            result << line;
    }
    return result;
}

} // namespace

QString formatDuration(qint64 seconds)
{
    if (seconds < 1)
        return QStringLiteral("00:00:00");
    // 90061 seconds give 25 hours, 1501 % 60 = 1 minute and 1 second: "25:01:01". The two
    // remainders are below 60, so the casts to int lose nothing.
    return QString::asprintf("%02lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                             int(seconds / 60 % 60), int(seconds % 60));
}

QString readPin() { return configValue("morscreen/PIN"); }

QString readSavedScreen() { return configValue("morscreen/state/SAVED_SCREEN"); }

QString readSavedChannelId() { return configValue("morscreen/state/SAVED_CHANNEL_ID"); }

float readSavedVolume()
{
    const QString text = configValue("morscreen/state/AUDIO_VOLUME");
    // Empty text is handled first because toFloat() would turn it into 0, which could not be told
    // from a saved volume of 0.
    return text.isEmpty() ? -1.0f : text.toFloat();
}

bool isStorageReady()
{
    return getSysinfoValue(QStringLiteral("storage/status"), QString()) == QLatin1String("ready");
}

QString grabberName()
{
    // Uses the configuration as last loaded; unlike configValue(), this does not reload it.
    const auto sources
        = sysinfo::AvLedger::getVideoCaptureSources(cfg::Configdb::config().root, false);
    for (const auto& source : sources) {
        if (!source || source->type != sysinfo::VideoSource::CAPTURE)
            continue;
        const QString id = QString::fromStdString(source->id);
        // For example, "HRR1.2" stays as it is and "AB1.2" becomes "AB1".
        return id.startsWith(QLatin1String("HRR")) ? id : id.section(QLatin1Char('.'), 0, 0);
    }
    return QString();
}

void restartNetworkService(const QString& interface)
{
    const QString command = systemPath(SystemPath::ServiceRestart);
    // For eth0 the script gets the single argument "/service/eth0". Nothing is returned to the
    // caller, so a failure shows only in the log.
    const QStringList arguments{QStringLiteral("/service/") + interface};
    logger::debug("Interface name\t: '%s'", qPrintable(interface));
    logger::debug("Command\t\t: '%s'", qPrintable(command));
    logger::debug("Params\t\t\t: '%s'", qPrintable(arguments.join(QLatin1Char(' '))));
    QStringList output;
    const int code = execExternalProcess(command, arguments, output);
    logger::debug("Error code    \t: %d", code);
}

double readCpuTemperature()
{
    // Kept once found; searched again at every call while neither exists.
    static QString sensor;
    if (sensor.isEmpty()) {
        // The order matters: the second path is looked at only when the first does not exist.
        for (SystemPath candidate : {SystemPath::CpuTemperature, SystemPath::CpuTemperatureHwmon}) {
            const QString path = systemPath(candidate);
            if (QFileInfo::exists(path)) {
                sensor = path;
                break;
            }
        }
        if (sensor.isEmpty())
            return NoTemperature;
    }
    QFile file(sensor);
    if (!file.open(QIODevice::ReadOnly))
        return NoTemperature;
    const QByteArray text = file.readAll().trimmed();
    bool ok = false;
    const int millidegrees = text.toInt(&ok, 10);
    // The sensor file holds thousandths of a degree: 47500 gives 47.5. Dividing by 1000.0 rather
    // than 1000 keeps the fraction.
    return ok ? millidegrees / 1000.0 : NoTemperature;
}

QString defaultProfileName() { return QStringLiteral("Default"); }

bool runProfiles(const QString& command, const QString& name, const QStringList& extraArgs,
                 QStringList& output)
{
    QStringList arguments{QStringLiteral("-q"), command};
    // Loading "A" runs with "-q load A". listProfiles() passes a null name, which still goes in as
    // an empty last argument.
    arguments << extraArgs << name;
    // -1 (not started, timed out, crashed) is a failure like any other code.
    if (execExternalProcess(systemPath(SystemPath::Profiles), arguments, output) != 0) {
        // listProfiles() and profileSections() ignore the return value, so partial output of a
        // failed run must not reach them; they see an empty list instead.
        output.clear();
        return false;
    }
    return true;
}

QString profileDescription(const QString& name)
{
    QStringList output;
    if (!runProfiles(QStringLiteral("show-desc"), name, {}, output))
        return QString();
    return output.join(QLatin1Char('\n'));
}

bool loadProfile(const QString& name)
{
    QStringList output;
    return runProfiles(QStringLiteral("load"), name, {}, output);
}

QStringList listProfiles(const QString& filter)
{
    QStringList extra;
    if (!filter.isEmpty())
        extra << QStringLiteral("-f") << filter;
    QStringList output;
    runProfiles(QStringLiteral("list"), QString(), extra, output);
    return withoutEmpty(output);
}

QStringList profileSections(const QString& name)
{
    // Answered without running the tool. A lone "all" from the tool, in any case, expands to the
    // same list below.
    if (name == defaultProfileName())
        return allProfileSections;
    QStringList output;
    runProfiles(QStringLiteral("show-sections"), name, {}, output);
    const QStringList lines = withoutEmpty(output);
    if (lines.size() == 1 && lines.first().compare(QLatin1String("all"), Qt::CaseInsensitive) == 0)
        return allProfileSections;
    return lines;
}

bool profileRequiresReboot(const QString& name)
{
    // The default profile covers every section, "system" among them, so it needs no query. For
    // other profiles a failed query gives no sections and therefore false.
    return name == defaultProfileName() || sectionsRequireReboot(profileSections(name));
}

bool sectionsRequireReboot(const QStringList& sections)
{
    for (const QString& section : sections) {
        if (rebootProfileSections.contains(section))
            return true;
    }
    return false;
}

bool isNetworkPresetSections(const QStringList& sections)
{
    // The size is tested first because first() must not be called on an empty list.
    return sections.size() == 1
           && sections.first().compare(QLatin1String("network"), Qt::CaseInsensitive) == 0;
}

QStringList listNetworkPresets()
{
    QStringList presets;
    // Runs the tool once for the list and once more for each name other than the default, blocking
    // the caller meanwhile.
    for (const QString& name : listProfiles(QString())) {
        if (isNetworkPresetSections(profileSections(name)))
            presets << name;
    }
    return presets;
}

bool writeApplyProfile(const QString& name)
{
    const QFileInfo target(systemPath(SystemPath::ApplyProfile));
    const QString folder = target.absolutePath();
    if (!QDir().mkpath(folder)) {
        logger::error("cannot create %s", qPrintable(folder));
        return false;
    }
    // The folder lies in a world-writable tree: neither it nor the file may
    // be a link planted there.
    const int dir = ::open(QFile::encodeName(folder).constData(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        logger::error("cannot open %s: %s", qPrintable(folder), std::strerror(errno));
        return false;
    }
    // Opened relative to the folder's descriptor, so the file lands in the folder opened above
    // even if its path is replaced in between. O_NOFOLLOW covers only the last part of a path,
    // which is why folder and file are opened separately. O_TRUNC removes a longer name left from
    // before.
    const int fd = ::openat(dir, QFile::encodeName(target.fileName()).constData(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Saved before close(), which may overwrite errno.
    const int openError = errno;
    ::close(dir);
    if (fd < 0) {
        logger::error("cannot open %s: %s", qPrintable(target.filePath()),
                      std::strerror(openError));
        return false;
    }
    const QByteArray text = name.toUtf8();
    qsizetype done = 0;
    // write() may take only part of the text, so each round continues at done. An interrupted call
    // is repeated; another error ends the loop and shows as a shortfall below. An empty name skips
    // the loop and leaves an empty file.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.constData() + done, size_t(text.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    // Closed before the result is judged, so the descriptor is released on failure too. A failing
    // close() counts as a failed write, as it can report a late error.
    const bool closed = ::close(fd) == 0;
    if (done != text.size() || !closed) {
        logger::error("cannot write %s", qPrintable(target.filePath()));
        return false;
    }
    return true;
}
