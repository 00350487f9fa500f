#include "packetqueue.h"

#include <utility>

namespace tidecast {

PacketQueue::PacketQueue(int64_t maxBytes) : maxBytes(maxBytes) {}

bool PacketQueue::push(QByteArray message)
{
    std::lock_guard<std::mutex> hold(lock);
    bytes += message.size();
    messages.push_back(std::move(message));
    while (bytes > maxBytes && messages.size() > 1) {
        bytes -= messages.front().size();
        messages.pop_front();
        ++drops;
    }
    const bool wake = !announced;
    announced = true;
    return wake;
}

void PacketQueue::rearm()
{
    std::lock_guard<std::mutex> hold(lock);
    announced = false;
}

bool PacketQueue::pop(QByteArray& message)
{
    std::lock_guard<std::mutex> hold(lock);
    if (messages.empty())
        return false;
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
