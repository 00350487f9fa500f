#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QWebSocketServer>

#include <cstdint>

class QCommandLineParser;

namespace tidecast {

// The program's configuration: filled once from the command line, then only
// read by the server, its sessions and their producers.
class ServerConfig {
public:
    struct PortRange {
        uint16_t first = 0;
        uint16_t last = 0;
    };

    // Declares the program's options on the parser, in their help order.
    static void addOptions(QCommandLineParser& parser);

    // Throws std::invalid_argument or std::logic_error naming what is wrong.
    void parse(const QCommandLineParser& parser);

    uint32_t maxConnections() const { return maxConnections_; }
    const QHostAddress& address() const { return address_; }
    uint16_t port() const { return port_; }
    QWebSocketServer::SslMode sslMode() const { return sslMode_; }
    PortRange portRange() const { return portRange_; }
    const QString& producerPath() const { return producerPath_; }
    bool authEnabled() const { return authEnabled_; }
    const QByteArray& jwtKey() const { return jwtKey_; }
    const QString& logLevel() const { return logLevel_; }
    bool logToStdout() const { return logToStdout_; }

    // The environment variable that may hold the key instead of the command line.
    static const char* const keyEnvironmentVariable;

private:
    QByteArray readKey(const QCommandLineParser& parser) const;

    uint32_t maxConnections_ = 0;
    QHostAddress address_{QHostAddress::Any};
    uint16_t port_ = 0;
    QWebSocketServer::SslMode sslMode_ = QWebSocketServer::NonSecureMode;
    PortRange portRange_;
    QString producerPath_;
    bool authEnabled_ = true;
    QByteArray jwtKey_;
    QString logLevel_;
    bool logToStdout_ = false;
};

} // namespace tidecast
