/*
 * Declares the command line options and turns their texts into checked settings. addOptions() has
 * to run on the parser before it processes the arguments, because parse() looks values up by the
 * names and defaults declared there. parse() stores fields as it goes and throws at the first bad
 * one, so after an exception the object is only partly filled.
 */
#include "serverconfig.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdlib>
#include <stdexcept>

namespace tidecast {

const char* const ServerConfig::keyEnvironmentVariable = "TIDECAST_AUTH_KEY";

namespace {

// The low 16 bits of a decimal number; 0 for a text that is not one.
uint16_t port16(const QString& text)
{
    // A failed conversion yields 0, which the port range check refuses. Larger numbers wrap:
    // "70000" becomes 4464.
    return uint16_t(text.toULongLong(nullptr, 10) & 0xffff);
}

} // namespace

void ServerConfig::addOptions(QCommandLineParser& parser)
{
    // The defaults pass through the same checks as given values, so they must agree: 9000:9999
    // holds exactly 1000 ports, as many as maxconn, and 8889 lies outside it.
    parser.addOptions({
        {{"a", "address"}, "web socket listening address", "address"},
        {{"p", "port"}, "web socket listening port", "port", "8889"},
        {{"m", "maxconn"}, "max number of web socket clients", "maxconn", "1000"},
        {{"r", "portrange"}, "port range for internal connections (default 9000:9999)", "portrange", "9000:9999"},
        {{"s", "ssl"}, "use secure web socket connection"},
        {"producer", "path to producer command", "producer", "/usr/bin/tidecast_producer"},
        {"noauth", "disable authentication"},
        {"auth-key", "Secret key for JWT authentication", "auth-key", ""},
        // A key on the command line shows in the process list; these keep it out.
        {"auth-key-file",
         QStringLiteral("File holding the secret key for JWT authentication (base64); without --auth-key and this, "
                        "the key is read from the environment variable %1")
             .arg(keyEnvironmentVariable),
         "path"},
        {"v", "Logging level", "level", "info"},
        {"vstd", "Output log to stdout"},
        {"logname", "Application log name", "name", QCoreApplication::applicationName()},
    });
}

QByteArray ServerConfig::readKey(const QCommandLineParser& parser) const
{
    // isSet() ignores defaults, so the empty default does not hide the file or the environment.
    // The first source given wins, even when its value is empty.
    if (parser.isSet("auth-key"))
        return parser.value("auth-key").toUtf8();
    if (parser.isSet("auth-key-file")) {
        QFile file(parser.value("auth-key-file"));
        if (!file.open(QIODevice::ReadOnly))
            throw std::invalid_argument("cannot read the auth key file");
        // Trimming removes the newline an editor leaves at the end of the file.
        return file.readAll().trimmed();
    }
    // An unset variable gives an empty key here, not an exception.
    return qgetenv(keyEnvironmentVariable).trimmed();
}

void ServerConfig::parse(const QCommandLineParser& parser)
{
    // Text that is not a number gives 0, which no range size equals, so it is refused further
    // down.
    maxConnections_ = parser.value("maxconn").toUInt(nullptr, 10);
    port_ = port16(parser.value("port"));
    sslMode_ = parser.isSet("ssl") ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode;

    // Without the option the address stays at its initial Any. The text is parsed into a local
    // first, so an invalid one leaves the member unchanged.
    if (parser.isSet("address")) {
        QHostAddress address;
        if (!address.setAddress(parser.value("address")))
            throw std::invalid_argument("invalid address");
        address_ = address;
    }

    producerPath_ = parser.value("producer");

    // Empty parts are kept so that ":9999" still has two; its start then reads as port 0 and fails
    // the range check.
    const QStringList parts = parser.value("portrange").split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() < 2)
        throw std::logic_error("wrong port range format (it should be \"start:end\")");
    portRange_.first = port16(parts[0]);
    portRange_.last = port16(parts[1]);
    // Port 0 would let the system pick any port, which the producer cannot be told.
    if (portRange_.first == 0 || portRange_.last < portRange_.first || portRange_.first >= 32768 ||
        portRange_.last >= 32768)
        throw std::invalid_argument("invalid port range");
    // Both ends count: 9000:9999 is 999 + 1 = 1000. With ports below 32768 the result fits 16
    // bits.
    const uint16_t rangeSize = uint16_t(portRange_.last - portRange_.first + 1);
    // The two must be equal, so changing maxconn to 500 needs a range of 500 ports as well.
    if (rangeSize != maxConnections_)
        throw std::logic_error("port range must not exceed number of connections");
    // Both ends belong to the range: with 9000:9999, port 9000 is refused and 8999 accepted.
    if (portRange_.first <= port_ && port_ <= portRange_.last)
        throw std::logic_error("web socket port must not be included into port range");

    authEnabled_ = !parser.isSet("noauth");
    // With noauth no key source is touched, so an unreadable key file does not stop the program
    // then.
    if (authEnabled_)
        jwtKey_ = QByteArray::fromBase64(readKey(parser));

    logLevel_ = parser.value("v");
    logToStdout_ = parser.isSet("vstd");
}

} // namespace tidecast
