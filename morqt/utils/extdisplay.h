#pragma once

#include <QJsonObject>
#include <QMap>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Prepares and watches a display output for a program that draws with the
// eglfs platform on DRM/KMS.
namespace extdisplay {

// The configured display output; an empty id means no configuration was made.
struct OutputInfo {
    OutputInfo() = default;
    OutputInfo(const QString& id, const QString& name, const QString& audio) : id(id), name(name), audio(audio) {}

    QString id;
    QString name;
    QString audio;
};

// One output of the board outputs file.
struct BoardOutputInfo {
    QString id;
    QString name;
    QStringList qtconnectors;
    int crtcmask = -1;
    QString audio;
    bool fixedModes = false;
};

// A screen's current mode: (0, 0) at 0 Hz while there is none.
struct VideoMode {
    QSize size{0, 0};
    qreal refreshRate = 0;
};

// Looks the output up, chooses its connector and sets QT_QPA_EGLFS_KMS_CONFIG
// to the configuration text. Call before the Qt GUI application is created.
// The maximum size is accepted and not used.
OutputInfo setEGLFSKMSOutput(const QString& id, const QString& mode, const QSize& maximum, bool connectedOnly);
// The same configuration without touching the environment; empty when none can be made.
QJsonObject buildEGLFSKMSConfig(const QString& id, const QString& mode, const QSize& maximum, bool connectedOnly);
QJsonObject buildEGLFSKMSConfig(const BoardOutputInfo& output, const QString& mode, const QSize& maximum,
                                bool connectedOnly);

// The primary screen's current mode; size (0, 0) at 0 Hz without one. From any thread.
VideoMode getCurrentOutputVideoMode();
// Whether the connector named like the primary screen is connected. From any thread.
bool isCurrentOutputConnected();
bool isEGLFSKMSOutputConnected(const OutputInfo& output);

// The board outputs file ("/tmp/extdisplay/outputs.json", or EXTDISPLAY_OUTPUTS_CONFIG).
BoardOutputInfo getOutputConnectorInfo(const QString& id);
bool isOutputConnected(const QString& connectorName);
// Modelines that replace these modes on outputs with fixed modes.
const QMap<QString, QString>& getFixedModeDetails();

} // namespace extdisplay
