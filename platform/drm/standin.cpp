/*
 * Answers connector queries from a JSON file instead of a graphics card, through an object that is
 * installed as the drm backend while the library is loaded. Opening the card path yields a
 * descriptor of the state file, and the resource and connector queries parse that file afresh
 * through the descriptor, so no state is cached between calls. Resources and connectors are built
 * with calloc and belong to the caller until they go back through the matching free method. The
 * screen name lookup works without a descriptor and opens the file by itself.
 */
#include "drm_standin.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace drmstandin {

namespace {

const char* const cardPath = "/dev/dri/card0";

// Reads from offset 0 with pread, which leaves the file position alone, so the same descriptor can
// be read again on the next query and see changed content.
QByteArray readAll(int fd)
{
    QByteArray content;
    char chunk[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and a read error both end the loop; after an error the caller gets what was
        // read so far.
        if (n <= 0)
            break;
        content.append(chunk, int(n));
        offset += n;
    }
    return content;
}

QJsonObject stateOf(int fd)
{
    // Text that is not a valid JSON object gives an empty object, which getResources reports as
    // failure and find as no such connector.
    return QJsonDocument::fromJson(readAll(fd)).object();
}

// A missing, non-string or unrecognised value gives the fallback, so the caller decides what an
// absent key means.
drmModeConnection connectionOf(const QJsonValue& value, drmModeConnection fallback)
{
    const QString text = value.toString();
    if (text == QLatin1String("connected"))
        return DRM_MODE_CONNECTED;
    if (text == QLatin1String("disconnected"))
        return DRM_MODE_DISCONNECTED;
    if (text == QLatin1String("unknown"))
        return DRM_MODE_UNKNOWNCONNECTION;
    return fallback;
}

// "WxH" or "WxH@R"; a mode that does not parse is left out.
bool modeOf(const QString& text, drmModeModeInfo* mode)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)x(\\d+)(?:@(\\d+))?$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return false;
    // Clearing the whole struct zeroes the timing fields that are not set here and also ends the
    // name with a null, since strncpy below leaves the last byte alone.
    std::memset(mode, 0, sizeof *mode);
    mode->hdisplay = uint16_t(match.captured(1).toUInt());
    mode->vdisplay = uint16_t(match.captured(2).toUInt());
    // Without a rate the mode gets 60: "1920x1080" gives 1920, 1080 and 60, while "1920x1080@50"
    // gives 50. The name is "1920x1080" in both cases.
    mode->vrefresh = match.captured(3).isEmpty() ? 60 : match.captured(3).toUInt();
    std::strncpy(mode->name, qPrintable(match.captured(1) + QLatin1Char('x') + match.captured(2)),
                 sizeof mode->name - 1);
    return true;
}

drmModeConnectorPtr connectorOf(const QJsonObject& object, bool probe)
{
    // "readable": false makes both kinds of read fail, while "probe": false fails only the probing
    // read. An absent key means success.
    if (object.contains(QStringLiteral("readable")) && !object.value(QStringLiteral("readable")).toBool())
        return nullptr;
    if (probe && object.contains(QStringLiteral("probe")) && !object.value(QStringLiteral("probe")).toBool())
        return nullptr;
    auto* connector = static_cast<drmModeConnectorPtr>(std::calloc(1, sizeof(drmModeConnector)));
    if (!connector)
        return nullptr;
    connector->connector_id = uint32_t(object.value(QStringLiteral("id")).toInt());
    connector->connector_type = uint32_t(object.value(QStringLiteral("type")).toInt());
    connector->connector_type_id = uint32_t(object.value(QStringLiteral("type_id")).toInt());
    const drmModeConnection connection =
        connectionOf(object.value(QStringLiteral("connection")), DRM_MODE_DISCONNECTED);
    // A read without probing may report a stale state.
    connector->connection =
        probe ? connection : connectionOf(object.value(QStringLiteral("current_connection")), connection);
    const QJsonArray modes = object.value(QStringLiteral("modes")).toArray();
    if (!modes.isEmpty()) {
        // The array has room for every listed mode, but count_modes advances only for those that
        // parse, so the valid ones sit at the front without holes. If this allocation fails, the
        // connector is returned with no modes.
        connector->modes = static_cast<drmModeModeInfo*>(std::calloc(size_t(modes.size()), sizeof(drmModeModeInfo)));
        for (int i = 0; connector->modes && i < modes.size(); i++) {
            if (modeOf(modes[i].toString(), &connector->modes[connector->count_modes]))
                connector->count_modes++;
        }
    }
    return connector;
}

class StandinBackend : public drm::Backend {
public:
    int openDevice(const char* path) override
    {
        const char* state = std::getenv("DRM_STANDIN_STATE");
        // Only this one card exists, and only while the variable names a file; otherwise the
        // caller sees the error of a missing device node. If open itself fails, it sets errno.
        if (!path || std::strcmp(path, cardPath) != 0 || !state || !*state) {
            errno = ENOENT;
            return -1;
        }
        return ::open(state, O_RDONLY | O_CLOEXEC);
    }

    void closeDevice(int fd) override { ::close(fd); }

    drmModeResPtr getResources(int fd) override
    {
        const QJsonObject state = stateOf(fd);
        // A null result stands for a failed query: the state is empty or unparsable, or
        // "resources" is false. A state with no connectors still gives a valid result with a count
        // of zero.
        if (state.isEmpty() || (state.contains(QStringLiteral("resources")) &&
                                !state.value(QStringLiteral("resources")).toBool()))
            return nullptr;
        const QJsonArray connectors = state.value(QStringLiteral("connectors")).toArray();
        auto* resources = static_cast<drmModeResPtr>(std::calloc(1, sizeof(drmModeRes)));
        if (!resources)
            return nullptr;
        if (!connectors.isEmpty()) {
            resources->connectors = static_cast<uint32_t*>(std::calloc(size_t(connectors.size()), sizeof(uint32_t)));
            if (!resources->connectors) {
                std::free(resources);
                return nullptr;
            }
            for (const QJsonValue& connector : connectors)
                resources->connectors[resources->count_connectors++] =
                    uint32_t(connector.toObject().value(QStringLiteral("id")).toInt());
        }
        return resources;
    }

    void freeResources(drmModeResPtr resources) override
    {
        if (!resources)
            return;
        // The id array is a separate allocation and has to be freed before the struct that points
        // to it.
        std::free(resources->connectors);
        std::free(resources);
    }

    drmModeConnectorPtr getConnectorCurrent(int fd, uint32_t id) override { return find(fd, id, false); }
    drmModeConnectorPtr getConnector(int fd, uint32_t id) override { return find(fd, id, true); }

    void freeConnector(drmModeConnectorPtr connector) override
    {
        if (!connector)
            return;
        std::free(connector->modes);
        std::free(connector);
    }

    // A platform other than eglfs names its screens its own way; "screens"
    // maps those names to connectors.
    QString connectorForScreen(const QString& screenName) override
    {
        QFile file(QString::fromLocal8Bit(qgetenv("DRM_STANDIN_STATE")));
        // An unset variable, an unreadable file or a name without a string entry leaves the screen
        // name unchanged.
        if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly))
            return screenName;
        const QJsonValue mapped =
            QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("screens")).toObject().value(screenName);
        return mapped.isString() ? mapped.toString() : screenName;
    }

private:
    drmModeConnectorPtr find(int fd, uint32_t id, bool probe)
    {
        // The first connector with the id wins. Null means either that none matched or that
        // connectorOf refused the read.
        for (const QJsonValue& value : stateOf(fd).value(QStringLiteral("connectors")).toArray()) {
            const QJsonObject object = value.toObject();
            if (uint32_t(object.value(QStringLiteral("id")).toInt()) == id)
                return connectorOf(object, probe);
        }
        return nullptr;
    }
};

// Defined before the selector, so it is constructed first and destroyed last; the backend pointer
// is reset before the object goes away.
StandinBackend standin;

// Loading the library (linked or preloaded) is what selects the stand-in.
struct Selector {
    Selector() { drm::setBackend(&standin); }
    ~Selector() { drm::setBackend(nullptr); }
} selector;

} // namespace

drm::Backend* backend()
{
    return &standin;
}

} // namespace drmstandin
