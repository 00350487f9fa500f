#pragma once

#include <QString>

#include <memory>

#include "previewchannel.h"

namespace sysinfo {
class Channel;
}

// What the screens read of a previewable channel's media-inventory entry.
// A channel without an entry reads as empty: no id, no name, no audio.
const sysinfo::Channel* inventoryChannel(const ChannelPtr& channel);
std::shared_ptr<sysinfo::Channel> sharedInventoryChannel(const ChannelPtr& channel);
QString channelId(const ChannelPtr& channel);
QString channelName(const ChannelPtr& channel);
bool channelHasAudio(const ChannelPtr& channel);
// 1 to 8 (the meter's bars).
int channelAudioChannels(const ChannelPtr& channel);
int channelLayoutCount(const ChannelPtr& channel);
// The index an id selects in a list: the first channel of that id, the
// first channel for the empty id (-1 in an empty list). False, with index
// untouched, when no channel of the list has the id.
bool channelSelection(const ChannelsList& channels, const QString& id, int& index);
