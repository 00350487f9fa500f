// Scripted device nodes: the node layer's system side (open, ioctl, close)
// of the SDK, supplied at link time in place of src/local/node_io.c, over
// nodes whose every answer a test sets.
#ifndef SCRIPTED_NODE_H
#define SCRIPTED_NODE_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "capkit/capkit.h"

namespace scripted {

struct Outcome {
    int32_t status = 0;
    int64_t length = -1; // -1: the picture's size
    CapkitMode mode{};   // zeros: the node's mode
};

struct FakeNode {
    char serial[32] = {};
    std::map<uint32_t, CapkitPropertyValue> props;
    CapkitMode mode{640, 480, 25000};
    bool mode_fails = false;
    std::deque<Outcome> script;
    // Writes a delivered picture (default: 0x5A bytes); returns its length.
    std::function<uint32_t(CapkitFrame *)> fill;
    int grabs = 0, mode_reads = 0;
    std::map<uint32_t, CapkitModeEntry> mode_table, written;
    uint32_t video_count = 0, audio_count = 0;
    std::vector<std::string> video_names; // raw 32-byte records
};

extern std::mutex g_lock;
extern std::condition_variable g_changed; // after every request
extern std::map<std::string, FakeNode> g_nodes;

void reset();
// A node at path with a serial and a product name; transfer_kind answers
// property 29 when not 0.
FakeNode &add(const std::string &path, const char *serial, uint32_t transfer_kind = 0);

// f(node) under the lock, for the node "/dev/" + name.
template <class F> auto with_node(const std::string &name, F f)
{
    std::lock_guard<std::mutex> l(g_lock);
    return f(g_nodes.at("/dev/" + name));
}

// Waits (bounded, not timed) until the node's state satisfies pred.
template <class P> bool wait_node(const std::string &name, P pred)
{
    std::unique_lock<std::mutex> l(g_lock);
    return g_changed.wait_for(l, std::chrono::seconds(30), [&] { return pred(g_nodes.at("/dev/" + name)); });
}

} // namespace scripted

#endif
