#pragma once

#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QSize>

#include <memory>

#include <sysinfo/channel.h>

#include "mediasource.h"

// The front panel's handle of one previewable channel: its shared-memory
// source ("channel" and the id, never opened here: it opens itself when
// frames are asked for) and the inventory's channel object, replaced by the
// object of the same id at every reload. The same handle is kept for as long
// as the channel keeps its id.
class PreviewChannel {
public:
    explicit PreviewChannel(std::shared_ptr<sysinfo::Channel> channel);

    // Takes the object when its id is this channel's id.
    bool updateChannel(std::shared_ptr<sysinfo::Channel> channel);
    // Images of exactly that size, aspect kept, point scaling.
    void setRequestedImageSize(const QSize& size);

    // Preview settings of the channel's encoder (0 or empty without one).
    double fpsLimit() const;
    bool hasAudio() const;
    int audioSampleRate() const;

    QSharedPointer<MediaSource> source;
    std::shared_ptr<sysinfo::Channel> channel;
};

using ChannelPtr = QSharedPointer<PreviewChannel>;
using ChannelsList = QList<ChannelPtr>;

Q_DECLARE_METATYPE(ChannelPtr)
