#pragma once

#include <QSharedPointer>
#include <QString>

#include <cstdint>

#include <xf86drmMode.h>

namespace drm {

// The calls the display output code makes of libdrm. libdrm itself is the
// default; another backend can be put in its place before the first call.
class Backend {
public:
    virtual ~Backend();
    // A file descriptor of the device opened read-write, close-on-exec; -1 on failure.
    virtual int openDevice(const char* path) = 0;
    virtual void closeDevice(int fd) = 0;
    virtual drmModeResPtr getResources(int fd) = 0;
    virtual void freeResources(drmModeResPtr resources) = 0;
    // Reads a connector without forcing a probe.
    virtual drmModeConnectorPtr getConnectorCurrent(int fd, uint32_t connectorId) = 0;
    // Reads a connector with a full probe.
    virtual drmModeConnectorPtr getConnector(int fd, uint32_t connectorId) = 0;
    virtual void freeConnector(drmModeConnectorPtr connector) = 0;
    // The connector that drives the platform's screen of this name. eglfs names
    // its screens like the connectors, so by default it is the name itself.
    virtual QString connectorForScreen(const QString& screenName);
};

Backend& backend();
// Null puts libdrm back.
void setBackend(Backend* backend);

// The connector type name followed by the connector type id, e.g. "HDMI1".
QString nameForConnector(uint32_t connectorType, uint32_t connectorTypeId);

// One probed connector; its record goes back to the backend with the last reference.
class Connector {
public:
    Connector(drmModeConnectorPtr record, Backend& owner);
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    drmModeConnectorPtr record() const { return mRecord; }
    const QString& name() const { return mName; }
    bool isConnected() const { return mRecord->connection == DRM_MODE_CONNECTED; }

private:
    drmModeConnectorPtr mRecord;
    Backend& mOwner;
    QString mName;
};

typedef QSharedPointer<Connector> ConnectorPtr;

} // namespace drm
