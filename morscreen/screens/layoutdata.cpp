#include "layoutdata.h"

#include <QMap>
#include <QSize>
#include <QVariant>

#include <utility>

#include "controller/publisherstatus.h"
#include "restapi.h"
#include "switchlayoutscreen.h"

RequestData requestLayoutPreview(int kind, QString channelId, QString layoutId, int width,
                                 int height)
{
    RequestData result;
    // Ids that could reach another resource are never put into the path.
    if (!isSafePathId(channelId) || !isSafePathId(layoutId))
        return result;
    const QString path = QStringLiteral("/channels/%1/layouts/%2/preview").arg(channelId, layoutId);
    const QVariant answer = restAPI::get(
        path, QMap<QString, QVariant>{{QStringLiteral("resolution"), QSize(width, height)}});

    QImage image;
    if (answer.userType() == QMetaType::QImage)
        image = answer.value<QImage>();
    else if (answer.canConvert<QImage>())
        image = answer.value<QImage>();
    // A picture that cannot be had counts as no answer.
    if (!image.isNull()) {
        result.kind = kind;
        result.image = std::move(image);
        result.layoutId = std::move(layoutId);
    }
    return result;
}

LayoutData::LayoutData(QString id, QString name, bool active, SwitchLayoutScreen* screen)
    : screen(screen), id(std::move(id)), name(std::move(name)), active(active)
{
    connect(&watcher, &QFutureWatcherBase::finished, this, &LayoutData::requestImageFutureFinished);
}

// The watcher lets go of a running request: it ends in its pool unread.
LayoutData::~LayoutData() = default;

void LayoutData::requestImageFutureFinished()
{
    if (active)
        return;
    const RequestData result = watcher.result();
    busy = false;
    // A failed answer keeps the last good picture, so that the layout never
    // shows another one's picture when it is selected or scrolled back.
    if (!result.image.isNull())
        image = result.image;
    if (result.kind == 0) {
        screen->onImageFailed(requestKind, id);
        return;
    }
    screen->onImageReady(result.kind, result.layoutId, result.image);
}
