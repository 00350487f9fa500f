#pragma once

#include <QFutureWatcher>
#include <QImage>
#include <QObject>
#include <QString>

class SwitchLayoutScreen;

// Kinds of layout picture requests.
constexpr int kPreviewImage = 1001; // the big preview picture
constexpr int kThumbnailImage = 1002; // a thumbnail of the strip

// The answer of one picture request, copied from the worker thread.
struct RequestData {
    int kind = 0; // the requested kind; 0 when the answer was not a picture
    QImage image;
    QString layoutId; // empty when the answer was not a picture
};

// Asks the REST tool for a still picture of the channel rendered with the
// layout, at width x height. Blocks (up to a minute): run it on a pool.
RequestData requestLayoutPreview(int kind, QString channelId, QString layoutId, int width,
                                 int height);

// One layout of the channel on the layout switching screen, with the last
// picture of it and the watcher of its latest picture request. GUI thread.
class LayoutData : public QObject {
    Q_OBJECT
public:
    LayoutData(QString id, QString name, bool active, SwitchLayoutScreen* screen);
    ~LayoutData() override;

    SwitchLayoutScreen* screen; // not owned
    QFutureWatcher<RequestData> watcher; // only the request started last
    QString id;
    QString name;
    bool active; // the live layout: its pictures come from the stream
    bool selected = false;
    QImage image; // last good picture
    bool busy = false; // waiting for the first answer after a refresh
    int requestKind = 0; // kind of the request being watched

private slots:
    void requestImageFutureFinished();
};
