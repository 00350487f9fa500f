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

    void push(QByteArray message);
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
};

} // namespace tidecast
