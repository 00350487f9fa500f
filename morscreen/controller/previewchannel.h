#pragma once

#include <QList>
#include <QSharedPointer>

// The front panel's handle of one previewable channel; the channel-preview
// controller defines it.
class PreviewChannel;

using ChannelPtr = QSharedPointer<PreviewChannel>;
using ChannelsList = QList<ChannelPtr>;
