/*
 * Fills the status records in place from board values, Qt's storage and network queries, the
 * configuration store and two slower outside queries. An update() first takes what it can read at
 * once; the 802.1x status and grabber temperature go through function-local static BackgroundQuery
 * objects, where request() is followed by latest() on the record's field. Those objects are shared
 * by every instance of a record. NetworkInfo::update() is the one that can return false; the
 * others report missing data through field values such as valid or a temperature of -273.15.
 */
#include "systeminfo.h"

#include <QFile>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QStorageInfo>
#include <QTextStream>
#include <QVariant>

#include <cmath>
#include <limits>

#include <cfg/configdb.h>

#include "backgroundquery.h"
#include "externalprocess.h"
#include "restapi.h"
#include "sysinfovalue.h"
#include "systempaths.h"
#include "systemutils.h"

namespace {

// Absolute zero stands for "no reading". It equals the header's default values and what
// readCpuTemperature() returns on failure, so both temperatures share one marker.
const double NoTemperature = -273.15;

QString board(const QString& key, const QString& defaultValue = QString())
{
    return getSysinfoValue(key, defaultValue);
}

// The grabber temperature as "/usr/bin/ksl_temp" prints it.
double queryGrabberTemperature(const QString& grabber)
{
    QStringList output;
    const int code
        = execExternalProcess(systemPath(SystemPath::KslTemp),
                              {QStringLiteral("-c"), QStringLiteral("-s"), grabber}, output);
    // The exit code is not looked at, but a run that failed has no answer.
    if (code < 0 || output.isEmpty() || output.first().isEmpty())
        return NoTemperature;
    // The whole line has to be a number: "48.5" gives 48.5, while "48.5 C" clears ok and gives
    // NoTemperature.
    bool ok = false;
    const double value = output.first().toDouble(&ok);
    return ok ? value : NoTemperature;
}

QString queryDot1xStatus(const QString& interface)
{
    const QVariant answer = restAPI::get(QStringLiteral("/system/network/")
                                         + interface + QStringLiteral("/802.1x/status"));
    // An answer that is no JSON object gives a null string, and so does an object whose "result"
    // is missing or not a string.
    if (!answer.canConvert<QJsonObject>())
        return QString();
    return answer.value<QJsonObject>().value(QStringLiteral("result")).toString();
}

qint64 readUptime()
{
    QFile file(systemPath(SystemPath::Uptime));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    // Read whole: a /proc file reports size 0, so a stream over the file
    // itself would be at its end before the first line.
    const QByteArray content = file.readAll();
    QTextStream in(content);
    double seconds = 0;
    // Each line overwrites the value, so the last one counts. "12345.67 54321.00" yields 12345.67
    // from its first field; text that is no number yields 0.
    while (!in.atEnd()) {
        const QString line = in.readLine();
        seconds = line.section(QLatin1Char(' '), 0, 0).trimmed().toDouble();
    }
    // Checked before the cast, because converting an out-of-range double to qint64 is undefined.
    // The maximum rounds up to 2^63 as a double, so the test must be >= and not >.
    if (!std::isfinite(seconds) || seconds < 0
        || seconds >= double(std::numeric_limits<qint64>::max()))
        return 0;
    return qint64(seconds);
}

} // namespace

bool StorageStatus::update()
{
    status = board(QStringLiteral("storage/status"));
    removable = board(QStringLiteral("storage/removable")) == QLatin1String("true");
    // Cleared before the early returns. These leave the byte counts of an earlier update in place,
    // so the counts mean something only while valid is true.
    valid = false;
    if (status != QLatin1String("ready"))
        return true;
    const QString path = board(QStringLiteral("storage/path"));
    if (path.isEmpty())
        return true;
    const QStorageInfo storage(path);
    if (!storage.isValid())
        return true;
    totalBytes = storage.bytesTotal();
    valid = totalBytes > 0;
    availableBytes = storage.bytesAvailable();
    // Space kept back from ordinary users counts as used: with 1000 bytes in total and 300
    // available, 700 are used, even if more than 300 are free.
    usedBytes = totalBytes - availableBytes;
    return true;
}

bool VersionInfo::update()
{
    serialNumber = board(QStringLiteral("sn"));
    // grabberName() returns ids beginning with "HRR" whole; here they are cut at the first dot
    // too, so "HRR1.2" becomes "HRR1".
    grabber = grabberName().section(QLatin1Char('.'), 0, 0);
    firmwareVersion = board(QStringLiteral("version"));
    return true;
}

bool NetworkInfo::update()
{
    interfaceName = QStringLiteral("eth0");
    const QNetworkInterface interface = QNetworkInterface::interfaceFromName(interfaceName);
    if (!interface.isValid())
        return false;

    macAddress = interface.hardwareAddress();
    // Reset first, so an interface that stopped running does not keep its old address. A null
    // address also triggers the 802.1x query below.
    address = QHostAddress();
    if (interface.flags() & QNetworkInterface::IsRunning) {
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            // toIPv4Address() gives 0 for an ordinary IPv6 entry, which is how those are passed
            // over.
            if (entry.ip().toIPv4Address() != 0) {
                address = entry.ip();
                break;
            }
        }
    }

    cfg::Configdb& db = cfg::Configdb::config();
    db.reload();
    const std::string section = interfaceName.toStdString() + "/";
    auto value
        = [&](const char* key) { return QString::fromStdString(db.root[section + key].value); };
    // An empty or unknown value counts as static. The addresses below are the configured ones, not
    // the live one above, and text that is no address gives a null QHostAddress.
    staticIp = value("BOOTPROTO") != QLatin1String("dhcp");
    ipAddress = QHostAddress(value("IPADDR"));
    netmask = QHostAddress(value("NETMASK"));
    gateway = QHostAddress(value("GATEWAY"));
    dns = QHostAddress(value("DNS"));

    if (address.isNull()) {
        // The REST tool can take seconds: asked in the background at every
        // update without an address; the record shows the last answer.
        static BackgroundQuery<QString> dot1x;
        // A local copy for the lambda to capture by value: naming the member would capture this,
        // and the background job could outlive the record.
        const QString name = interfaceName;
        dot1x.request([name] { return queryDot1xStatus(name); });
        dot1x.latest(dot1xStatus);
    }

    const QString prefix = QStringLiteral("network/interfaces/") + interfaceName + QLatin1Char('/');
    state = board(prefix + QStringLiteral("state"));
    speed = board(prefix + QStringLiteral("speed"), QStringLiteral("0")).toInt();
    // Rates of 10 Gbit/s and more do not fit an int.
    rx = board(prefix + QStringLiteral("rx"), QStringLiteral("0")).toLongLong();
    tx = board(prefix + QStringLiteral("tx"), QStringLiteral("0")).toLongLong();
    return true;
}

bool SystemLoadInfo::update()
{
    cpuUsage = board(QStringLiteral("system/cpu_usage")).toDouble();
    cpuHighLoad = board(QStringLiteral("system/cpu_highload")) == QLatin1String("true");
    cpuTemperature = readCpuTemperature();

    grabberTemperature = NoTemperature;
    // Looked up at the first update and kept for the life of the process, an empty result
    // included. Being static, it can be used in the lambda below without a capture.
    static const QString grabber = grabberName();
    if (!grabber.isEmpty()) {
        // ksl_temp can take seconds: it runs in the background and the
        // record shows the last reading that came back.
        static BackgroundQuery<double> temperature;
        temperature.request([] { return queryGrabberTemperature(grabber); });
        temperature.latest(grabberTemperature);
    }

    uptime = readUptime();
    updated = QDateTime::currentDateTime();
    return true;
}
