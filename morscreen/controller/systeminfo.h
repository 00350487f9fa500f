#pragma once

#include <QDateTime>
#include <QHostAddress>
#include <QString>

// Status records the front-panel screens fill and show. update() runs on
// the GUI thread; answers that take seconds (the 802.1x status, the grabber
// temperature) are fetched in the background, and an update shows the last
// one that came back.

struct StorageStatus {
    bool valid = false; // ready, with a known size above 0
    bool removable = false;
    QString status; // "storage/status" as the board holds it
    qint64 totalBytes = 0;
    qint64 availableBytes = 0;
    qint64 usedBytes = 0;

    bool update();
};

struct VersionInfo {
    QString serialNumber;
    QString grabber;
    QString firmwareVersion;

    bool update();
};

struct NetworkInfo {
    QString interfaceName;
    QString macAddress;
    QHostAddress address; // first IPv4 address of the running interface
    QString state;
    int speed = 0;
    qint64 rx = 0; // bits per second
    qint64 tx = 0;
    bool staticIp = false;
    QHostAddress ipAddress;
    QHostAddress netmask;
    QHostAddress gateway;
    QHostAddress dns;
    QString dot1xStatus;

    // False, changing nothing but the name, when eth0 does not exist.
    bool update();
};

struct SystemLoadInfo {
    QDateTime updated;
    qint64 uptime = 0;
    double cpuUsage = 0;
    bool cpuHighLoad = false;
    double cpuTemperature = -273.15;
    double grabberTemperature = -273.15;

    bool update();
};
