/*
 * Matches one output of the board outputs file against the connectors of the DRM card and turns
 * the match into an eglfs KMS configuration; it also answers questions about the screen in use.
 * Configuration runs one way: an id becomes a BoardOutputInfo, that record selects a connector,
 * and the resulting JSON goes into the environment. Connection queries open the card afresh for
 * each call. Apart from the constant mode table, the state shared between calls is the last screen
 * reading, guarded by lastStateMutex, which gives other threads an answer when the GUI thread is
 * slow.
 */
#include "extdisplay.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QMutex>
#include <QScreen>
#include <QThread>
#include <QVector>
#include <QWaitCondition>

#include <cmath>
#include <memory>

#include "drmconnector.h"

namespace extdisplay {

namespace {

const char* const devicePath = "/dev/dri/card0";

// The device and its resources, released in reverse order.
class Device {
public:
    Device() : mBackend(drm::backend())
    {
        // A failed open leaves mFd negative and mResources null, so isValid() is the one check
        // callers need before using the card.
        mFd = mBackend.openDevice(devicePath);
        if (mFd >= 0)
            mResources = mBackend.getResources(mFd);
    }
    ~Device()
    {
        // Resources go first, while the descriptor they were read through is still open.
        if (mResources)
            mBackend.freeResources(mResources);
        if (mFd >= 0)
            mBackend.closeDevice(mFd);
    }
    // A copy would free the same resources and close the same descriptor twice.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool isValid() const { return mResources != nullptr; }
    int fd() const { return mFd; }
    drm::Backend& backend() const { return mBackend; }
    QVector<uint32_t> connectorIds() const
    {
        QVector<uint32_t> ids;
        for (int i = 0; mResources && mResources->connectors && i < mResources->count_connectors; i++)
            ids.append(mResources->connectors[i]);
        return ids;
    }

private:
    drm::Backend& mBackend;
    int mFd = -1;
    drmModeResPtr mResources = nullptr;
};

// Used when the outputs file cannot be opened: the id itself serves as the connector name, so
// asking for "X" looks for a connector called X.
BoardOutputInfo fallbackRecord(const QString& id)
{
    BoardOutputInfo record;
    record.id = id;
    record.name = id;
    record.qtconnectors = QStringList{id};
    record.crtcmask = -1;
    return record;
}

// Used when the file was read but has no usable entry. Its empty id makes buildEGLFSKMSConfig
// return an empty object, unlike fallbackRecord, which still allows a match.
BoardOutputInfo emptyRecord()
{
    BoardOutputInfo record;
    record.crtcmask = 0;
    return record;
}

// Accepts only whole JSON numbers that fit an int: 3.0 gives 3, while 2.5, 3000000000 and the text
// "3" give -1. The range is tested before the cast because converting an out-of-range double to
// int is undefined.
int integralOrMinusOne(const QJsonValue& value)
{
    if (!value.isDouble())
        return -1;
    const double d = value.toDouble();
    if (d != std::floor(d) || d < double(INT_MIN) || d > double(INT_MAX))
        return -1;
    return int(d);
}

// Missing or wrongly typed keys do not fail; they leave empty strings, an empty connector list or
// a mask of -1.
BoardOutputInfo recordOf(const QString& id, const QJsonObject& object)
{
    BoardOutputInfo record;
    record.id = id;
    record.name = object.value(QStringLiteral("name")).toString();
    for (const QJsonValue& connector : object.value(QStringLiteral("qtconnectors")).toArray())
        record.qtconnectors.append(connector.toVariant().toString());
    record.crtcmask = integralOrMinusOne(object.value(QStringLiteral("crtcmask")));
    record.audio = object.value(QStringLiteral("audio")).toString();
    const QJsonValue fixed = object.value(QStringLiteral("fixed-modes"));
    // Only a literal true switches fixed modes on; 1 or "true" counts as false.
    record.fixedModes = fixed.isBool() && fixed.toBool();
    return record;
}

// ---- the primary screen, read on the GUI thread only ----

struct ScreenState {
    bool present = false;
    QString name;
    VideoMode mode;
};

// Must run on the thread of the application object.
ScreenState readPrimaryScreen()
{
    ScreenState state;
    // A plain QCoreApplication has no screens, so the state stays absent.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return state;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !screen->handle())
        return state;
    state.present = true;
    state.name = screen->name();
    // Debian's Qt has no current-mode query of its own: the platform screen's
    // geometry in device pixels is the mode it drives.
    const QSize size = screen->geometry().size() * screen->devicePixelRatio();
    state.mode.size = size;
    // Without a real size the rate is forced to 0, so callers never see a refresh rate for a
    // screen that has no mode.
    state.mode.refreshRate = size.width() >= 1 && size.height() >= 1 ? screen->refreshRate() : 0;
    return state;
}

// One question from a worker to the GUI thread: mutex guards done and state, and answered is
// signalled once both are set.
struct ScreenRequest {
    QMutex mutex;
    QWaitCondition answered;
    bool done = false;
    ScreenState state;
};

QMutex lastStateMutex;
ScreenState lastState;
bool haveLastState = false;

// How long a worker waits for the GUI thread before it uses the last answer.
const unsigned long screenQueryTimeoutMs = 500;

// From the GUI thread the screen is read directly; from any other thread the
// read is posted to the GUI thread and waited for a bounded time, so the
// caller never touches screens itself and never waits on a blocked GUI
// thread for long (it then takes the last answer the GUI thread gave).
ScreenState primaryScreenState()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return ScreenState();
    if (QThread::currentThread() == app->thread()) {
        ScreenState state = readPrimaryScreen();
        QMutexLocker lock(&lastStateMutex);
        lastState = state;
        haveLastState = true;
        return state;
    }
    // Shared ownership is required: after a timeout the worker has returned, yet the queued call
    // may still run and lock this mutex.
    auto request = std::make_shared<ScreenRequest>();
    QMetaObject::invokeMethod(
        app,
        [request] {
            ScreenState state = readPrimaryScreen();
            {
                // The common copy is updated in its own scope, so this lock is released before
                // request->mutex is taken and the two are never held together.
                QMutexLocker lock(&lastStateMutex);
                lastState = state;
                haveLastState = true;
            }
            QMutexLocker lock(&request->mutex);
            request->state = state;
            request->done = true;
            request->answered.wakeAll();
        },
        Qt::QueuedConnection);
    {
        QMutexLocker lock(&request->mutex);
        // The answer may have arrived before this lock was taken; waiting then would miss the
        // wakeup and sit out the whole timeout. The done flag, not the result of wait(), decides
        // whether the state is usable.
        if (!request->done)
            request->answered.wait(&request->mutex, screenQueryTimeoutMs);
        if (request->done)
            return request->state;
    }
    QMutexLocker lock(&lastStateMutex);
    return haveLastState ? lastState : ScreenState();
}

} // namespace

// Each value holds the pixel clock in MHz, four horizontal and four vertical timings and the sync
// polarities. In the first one, 148.5 MHz over 2200 x 1125 total pixels gives 60 Hz.
const QMap<QString, QString>& getFixedModeDetails()
{
    static const QMap<QString, QString> modes{
        {QStringLiteral("1920x1080"), QStringLiteral("148.5 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync")},
        {QStringLiteral("1400x1050"), QStringLiteral("101.088 1400 1448 1480 1560 1050 1053 1057 1080 +hsync -vsync")},
        {QStringLiteral("1360x768"), QStringLiteral("85.5 1360 1424 1536 1792 768 771 777 795 +hsync +vsync")},
        {QStringLiteral("1280x960"), QStringLiteral("108 1280 1376 1488 1800 960 961 964 1000 +hsync +vsync")},
        {QStringLiteral("1280x720"), QStringLiteral("74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync")},
        {QStringLiteral("1024x768"), QStringLiteral("65 1024 1048 1184 1344 768 771 777 806 -hsync -vsync")},
    };
    return modes;
}

// Unparsable text, an unlisted id or an entry that is not an object gives the empty record. The
// file is read again on each call, so edits take effect at the next lookup.
BoardOutputInfo getOutputConnectorInfo(const QString& id)
{
    QString path = qEnvironmentVariable("EXTDISPLAY_OUTPUTS_CONFIG");
    if (path.isEmpty())
        path = QStringLiteral("/tmp/extdisplay/outputs.json");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fallbackRecord(id);
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return emptyRecord();
    const QJsonObject outputs = document.object().value(QStringLiteral("outputs")).toObject();
    for (auto it = outputs.constBegin(); it != outputs.constEnd(); ++it) {
        if (it.value().isObject() && it.key() == id)
            return recordOf(it.key(), it.value().toObject());
    }
    return emptyRecord();
}

// The result is an empty object when the output has no id, the card cannot be used, no listed
// connector exists or, with connectedOnly, the chosen one is not connected.
QJsonObject buildEGLFSKMSConfig(const BoardOutputInfo& output, const QString& mode, const QSize&, bool connectedOnly)
{
    if (output.id.isEmpty())
        return QJsonObject();
    Device device;
    if (!device.isValid())
        return QJsonObject();

    // Declared after device, so these pointers are destroyed before the card is closed.
    QVector<drm::ConnectorPtr> connectors;
    for (uint32_t id : device.connectorIds()) {
        drmModeConnectorPtr record = device.backend().getConnectorCurrent(device.fd(), id);
        if (record)
            connectors.append(drm::ConnectorPtr::create(record, device.backend()));
    }

    drm::ConnectorPtr chosen;
    // The first pass takes connected connectors only, in the order of the output's own list. With
    // A and B listed and only B plugged in, B wins.
    for (const QString& wanted : output.qtconnectors) {
        for (const drm::ConnectorPtr& connector : qAsConst(connectors)) {
            if (connector->name() == wanted && connector->isConnected()) {
                chosen = connector;
                break;
            }
        }
        if (chosen)
            break;
    }
    // Reached with nothing chosen only if no listed connector is connected; the first one that
    // exists is taken, here A, so a configuration can be made without a display attached.
    for (int i = 0; !chosen && i < output.qtconnectors.size(); i++) {
        for (const drm::ConnectorPtr& connector : qAsConst(connectors)) {
            if (connector->name() == output.qtconnectors[i]) {
                chosen = connector;
                break;
            }
        }
    }
    if (!chosen)
        return QJsonObject();
    if (connectedOnly && !chosen->isConnected())
        return QJsonObject();

    QString outputMode = mode;
    // Only an exact key is replaced by its modeline; a mode such as 800x600 is not in the table
    // and passes through unchanged.
    if (output.fixedModes) {
        const auto& fixed = getFixedModeDetails();
        const auto it = fixed.constFind(outputMode);
        if (it != fixed.constEnd())
            outputMode = it.value();
    }
    if (outputMode.isEmpty())
        outputMode = QStringLiteral("preferred");

    QJsonArray outputs;
    for (const drm::ConnectorPtr& connector : qAsConst(connectors)) {
        QJsonObject entry;
        entry.insert(QStringLiteral("name"), connector->name());
        if (connector == chosen) {
            entry.insert(QStringLiteral("mode"), outputMode);
            entry.insert(QStringLiteral("crtcmask"), QString::number(output.crtcmask));
        } else {
            entry.insert(QStringLiteral("mode"), QStringLiteral("ignore"));
        }
        outputs.append(entry);
    }
    QJsonObject config;
    config.insert(QStringLiteral("device"), QString::fromLatin1(devicePath));
    config.insert(QStringLiteral("hwcursor"), false);
    config.insert(QStringLiteral("pbuffers"), false);
    config.insert(QStringLiteral("separateScreens"), false);
    config.insert(QStringLiteral("outputs"), outputs);
    return config;
}

QJsonObject buildEGLFSKMSConfig(const QString& id, const QString& mode, const QSize& maximum, bool connectedOnly)
{
    return buildEGLFSKMSConfig(getOutputConnectorInfo(id), mode, maximum, connectedOnly);
}

OutputInfo setEGLFSKMSOutput(const QString& id, const QString& mode, const QSize& maximum, bool connectedOnly)
{
    // Looked up once and passed on, so the configuration and the returned name and audio come from
    // the same reading of the file.
    const BoardOutputInfo output = getOutputConnectorInfo(id);
    const QJsonObject config = buildEGLFSKMSConfig(output, mode, maximum, connectedOnly);
    // On failure the environment is left as it was, and the caller recognises this by the empty
    // id.
    if (config.isEmpty())
        return OutputInfo();
    qputenv("QT_QPA_EGLFS_KMS_CONFIG", QJsonDocument(config).toJson(QJsonDocument::Compact));
    return OutputInfo(id, output.name, output.audio);
}

// Finds the connector by name through getConnectorCurrent and calls getConnector only for a match,
// whose connection state is the answer. An unknown name or an unusable card gives false.
bool isOutputConnected(const QString& connectorName)
{
    if (connectorName.isEmpty())
        return false;
    Device device;
    if (!device.isValid())
        return false;
    const QByteArray wanted = connectorName.toLatin1();
    drmModeConnectorPtr probed = nullptr;
    for (uint32_t id : device.connectorIds()) {
        drmModeConnectorPtr current = device.backend().getConnectorCurrent(device.fd(), id);
        if (!current)
            continue;
        // The name is built before the record is freed, since it needs the record's fields.
        const bool match = drm::nameForConnector(current->connector_type, current->connector_type_id).toLatin1() ==
                           wanted;
        device.backend().freeConnector(current);
        if (!match)
            continue;
        probed = device.backend().getConnector(device.fd(), id);
        // If the matching connector cannot be read, the search goes on and may end with probed
        // still null, which counts as not connected.
        if (probed)
            break;
    }
    const bool connected = probed && probed->connection == DRM_MODE_CONNECTED;
    if (probed)
        device.backend().freeConnector(probed);
    return connected;
}

bool isEGLFSKMSOutputConnected(const OutputInfo& output)
{
    return isOutputConnected(output.id);
}

VideoMode getCurrentOutputVideoMode()
{
    const ScreenState state = primaryScreenState();
    return state.present ? state.mode : VideoMode{QSize(0, 0), 0};
}

// Only the screen's name comes from the GUI thread; the backend maps it to a connector name and
// the card is queried on the calling thread.
bool isCurrentOutputConnected()
{
    const ScreenState state = primaryScreenState();
    return state.present && isOutputConnected(drm::backend().connectorForScreen(state.name));
}

} // namespace extdisplay
