#pragma once

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace tidecast {

// The messages a session's reader has framed and its client socket has not
// taken yet: filled on the reader's thread, emptied on the main thread.
// Previews are independent frames, so once more than the bound is queued the
// oldest messages go (the newest always stays) and are counted.
// The buffers of messages taken or dropped go back to the reader to be
// filled again, so a steady stream allocates nothing per message.
class PacketQueue {
public:
    explicit PacketQueue(int64_t maxBytes);

    // True for the first message since the taker last called rearm(): the
    // one to wake it for; while it has not looked, later ones need no wake.
    bool push(QByteArray message);
    // The same, leaving in message a buffer to fill again, or an empty one.
    bool pushAndReuse(QByteArray& message);
    // Before the taker pops: a message pushed from here on wakes it again.
    void rearm();
    // The oldest message; false when there is none. What message held before
    // goes back to the reader when nothing else shares it.
    bool pop(QByteArray& message);
    bool isEmpty() const;
    // Empties the queue; what dropAll() takes counts as dropped.
    void clear();
    void dropAll();
    uint64_t dropped() const;

private:
    void keepSpare(QByteArray& message);

    mutable std::mutex lock;
    std::vector<QByteArray> spares;
    std::deque<QByteArray> messages;
    int64_t bytes = 0;
    const int64_t maxBytes;
    uint64_t drops = 0;
    bool announced = false;
};

} // namespace tidecast
