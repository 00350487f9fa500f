#pragma once

#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QSize>

#include <memory>

#include <sysinfo/channel.h>

#include "mediasource.h"

// The front panel's handle of one previewable channel: its shared-memory
// source and the inventory's channel object.
class PreviewChannel {
public:
    explicit PreviewChannel(std::shared_ptr<sysinfo::Channel> channel);

    // Images of exactly that size, aspect kept, point scaling.
    void setRequestedImageSize(const QSize& size);
    bool hasAudio() const;

    QSharedPointer<MediaSource> source;
    std::shared_ptr<sysinfo::Channel> channel;
};

using ChannelPtr = QSharedPointer<PreviewChannel>;
using ChannelsList = QList<ChannelPtr>;

Q_DECLARE_METATYPE(ChannelPtr)
