/*
 * Reads channel properties through inventoryChannel, which gives null both for a null channel and
 * for one without an inventory entry, so the id, name and count readers need a single test. Audio
 * presence is asked of the preview channel itself.
 */
#include "channelaccess.h"

#include <algorithm>

#include <sysinfo/channel.h>

// The pointer is borrowed and does not keep the entry alive; sharedInventoryChannel does.
const sysinfo::Channel* inventoryChannel(const ChannelPtr& channel)
{
    return channel ? channel->channel.get() : nullptr;
}

std::shared_ptr<sysinfo::Channel> sharedInventoryChannel(const ChannelPtr& channel)
{
    return channel ? channel->channel : nullptr;
}

QString channelId(const ChannelPtr& channel)
{
    const sysinfo::Channel* c = inventoryChannel(channel);
    return c ? QString::fromStdString(c->id) : QString();
}

QString channelName(const ChannelPtr& channel)
{
    const sysinfo::Channel* c = inventoryChannel(channel);
    return c ? QString::fromStdString(c->name) : QString();
}

bool channelHasAudio(const ChannelPtr& channel)
{
    return channel && channel->hasAudio();
}

int channelAudioChannels(const ChannelPtr& channel)
{
    // dynamic_cast of null is null, so a missing entry and an entry of another type both read as
    // 1.
    const auto* c = dynamic_cast<const sysinfo::EncoderChannel*>(inventoryChannel(channel));
    // The levels are measured for up to eight channels; a wild configured
    // count must not make the meter allocate billions of bars.
    return c ? int(std::clamp<std::uint32_t>(c->audioChannels, 1, 8)) : 1;
}

int channelLayoutCount(const ChannelPtr& channel)
{
    const auto* c = dynamic_cast<const sysinfo::LocalEncoderChannel*>(inventoryChannel(channel));
    return c ? int(c->layouts.size()) : 0;
}

// A true result does not promise a usable index: the empty id in an empty list returns true with
// -1.
bool channelSelection(const ChannelsList& channels, const QString& id, int& index)
{
    if (id.isEmpty()) {
        index = channels.isEmpty() ? -1 : 0;
        return true;
    }
    for (int i = 0; i < channels.size(); ++i) {
        if (channelId(channels.at(i)) == id) {
            index = i;
            return true;
        }
    }
    return false;
}
