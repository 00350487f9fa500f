/*
 * Routes display calls to libdrm or to a substitute backend, and ties each connector record to an
 * object that frees it. backend() looks up the current choice on each call, whereas a Connector
 * keeps the backend it was given.
 */
#include "drmconnector.h"

#include <atomic>

#include <fcntl.h>
#include <unistd.h>

#include <xf86drm.h>

namespace drm {

namespace {

class LibdrmBackend : public Backend {
public:
    int openDevice(const char* path) override { return ::open(path, O_RDWR | O_CLOEXEC); }
    void closeDevice(int fd) override { ::close(fd); }
    drmModeResPtr getResources(int fd) override { return drmModeGetResources(fd); }
    void freeResources(drmModeResPtr resources) override { drmModeFreeResources(resources); }
    drmModeConnectorPtr getConnectorCurrent(int fd, uint32_t id) override { return drmModeGetConnectorCurrent(fd, id); }
    drmModeConnectorPtr getConnector(int fd, uint32_t id) override { return drmModeGetConnector(fd, id); }
    void freeConnector(drmModeConnectorPtr connector) override { drmModeFreeConnector(connector); }
};

LibdrmBackend libdrmBackend;
std::atomic<Backend*> currentBackend{nullptr};

} // namespace

Backend::~Backend() = default;

QString Backend::connectorForScreen(const QString& screenName)
{
    return screenName;
}

Backend& backend()
{
    // Acquire pairs with the release store in setBackend, so a thread that sees the new pointer
    // also sees the object behind it fully built.
    Backend* chosen = currentBackend.load(std::memory_order_acquire);
    return chosen ? *chosen : libdrmBackend;
}

void setBackend(Backend* backend)
{
    currentBackend.store(backend, std::memory_order_release);
}

QString nameForConnector(uint32_t connectorType, uint32_t connectorTypeId)
{
    static const char* const names[] = {"None", "VGA",  "DVI", "DVI", "DVI",  "Composite", "TV", "LVDS",
                                        "CTV",  "DIN",  "DP",  "HDMI", "HDMI", "TV",       "eDP"};
    // Types past the table become UNKNOWN: type 11 with id 1 gives HDMI1, type 15 with id 2 gives
    // UNKNOWN2.
    const char* name = connectorType < sizeof names / sizeof names[0] ? names[connectorType] : "UNKNOWN";
    return QString::fromLatin1(name) + QString::number(connectorTypeId);
}

// The record is read at once, so it must not be null.
Connector::Connector(drmModeConnectorPtr record, Backend& owner)
    : mRecord(record), mOwner(owner), mName(nameForConnector(record->connector_type, record->connector_type_id))
{
}

Connector::~Connector()
{
    // Goes to the backend kept since construction, even if setBackend has installed another; the
    // kept one must outlive the connector.
    mOwner.freeConnector(mRecord);
}

} // namespace drm
