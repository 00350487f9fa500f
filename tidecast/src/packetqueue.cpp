/*
 * Hands packets from a reader to a taker under one mutex, limited by bytes rather than count. The
 * push that finds the queue unannounced returns true, so its caller knows to wake the taker; later
 * pushes return false until rearm(). Used and dropped buffers are kept as spares, which
 * pushAndReuse() gives back for the next packet.
 */
#include "packetqueue.h"

#include <utility>

namespace tidecast {

namespace {
// Enough for the one the reader fills while the taker sends another.
const size_t maxSpares = 2;
// A rare large picture's buffer is not kept for the small ones after it.
const int maxSpareCapacity = 256 * 1024;
} // namespace

PacketQueue::PacketQueue(int64_t maxBytes) : maxBytes(maxBytes) {}

// The caller must hold the lock.
void PacketQueue::keepSpare(QByteArray& message)
{
    // Shared: a socket may still hold it.
    if (spares.size() < maxSpares && message.isDetached() && message.capacity() > 0 &&
        message.capacity() <= maxSpareCapacity)
        spares.push_back(std::move(message));
}

bool PacketQueue::push(QByteArray message)
{
    return pushAndReuse(message);
}

bool PacketQueue::pushAndReuse(QByteArray& message)
{
    std::lock_guard<std::mutex> hold(lock);
    bytes += message.size();
    messages.push_back(std::move(message));
    // The newest message stays even when it alone exceeds the limit. With a limit of 100 and 60
    // and 30 queued, adding 50 makes 140, so the 60 goes and 80 remain.
    while (bytes > maxBytes && messages.size() > 1) {
        bytes -= messages.front().size();
        keepSpare(messages.front());
        messages.pop_front();
        ++drops;
    }
    message = QByteArray();
    if (!spares.empty()) {
        message = std::move(spares.back());
        spares.pop_back();
    }
    const bool wake = !announced;
    announced = true;
    return wake;
}

// Call this before popping until empty: a packet pushed between the last pop and a later rearm
// would wake nobody.
void PacketQueue::rearm()
{
    std::lock_guard<std::mutex> hold(lock);
    announced = false;
}

bool PacketQueue::pop(QByteArray& message)
{
    std::lock_guard<std::mutex> hold(lock);
    keepSpare(message);
    if (messages.empty()) {
        message = QByteArray();
        return false;
    }
    message = std::move(messages.front());
    messages.pop_front();
    bytes -= message.size();
    return true;
}

bool PacketQueue::isEmpty() const
{
    std::lock_guard<std::mutex> hold(lock);
    return messages.empty();
}

void PacketQueue::clear()
{
    std::lock_guard<std::mutex> hold(lock);
    messages.clear();
    bytes = 0;
}

// Unlike clear(), this counts what it discards as dropped.
void PacketQueue::dropAll()
{
    std::lock_guard<std::mutex> hold(lock);
    drops += messages.size();
    messages.clear();
    bytes = 0;
}

uint64_t PacketQueue::dropped() const
{
    std::lock_guard<std::mutex> hold(lock);
    return drops;
}

} // namespace tidecast
