#pragma once

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <mutex>

namespace tidecast {

// The messages a session's reader has framed and its client socket has not
// taken yet: filled on the reader's thread, emptied on the main thread.
// Previews are independent frames, so once more than the bound is queued the
// oldest messages go (the newest always stays) and are counted.
class PacketQueue {
public:
    explicit PacketQueue(int64_t maxBytes);

    // True for the first message since the taker last called rearm(): the
    // one to wake it for; while it has not looked, later ones need no wake.
    bool push(QByteArray message);
    // Before the taker pops: a message pushed from here on wakes it again.
    void rearm();
    // The oldest message; false when there is none.
    bool pop(QByteArray& message);
    bool isEmpty() const;
    // Empties the queue; what dropAll() takes counts as dropped.
    void clear();
    void dropAll();
    uint64_t dropped() const;

private:
    mutable std::mutex lock;
    std::deque<QByteArray> messages;
    int64_t bytes = 0;
    const int64_t maxBytes;
    uint64_t drops = 0;
    bool announced = false;
};

} // namespace tidecast
