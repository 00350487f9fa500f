// Scripted device nodes (scripted_node.h).
#include "scripted_node.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "local_backend.h"

namespace scripted {

// One lock guards the table and the state inside its nodes; g_changed pairs with it so that
// wait_node can recheck its predicate after a request.
std::mutex g_lock;
std::condition_variable g_changed;
std::map<std::string, FakeNode> g_nodes;

void reset()
{
    std::lock_guard<std::mutex> l(g_lock);
    g_nodes.clear();
}

// The returned reference outlives the lock: std::map keeps its elements in place as others are
// added, so it holds until reset(). Adding the same path again returns the existing node, with its
// script and counters kept.
FakeNode &add(const std::string &path, const char *serial, uint32_t transfer_kind)
{
    std::lock_guard<std::mutex> l(g_lock);
    FakeNode &n = g_nodes[path];
    strncpy(n.serial, serial, sizeof(n.serial));
    CapkitPropertyValue v{};
    strcpy(v.text, "Scripted grabber");
    n.props[CAPKIT_PROPERTY_PRODUCT_NAME] = v;
    if (transfer_kind) {
        CapkitPropertyValue k{};
        k.u32 = transfer_kind;
        n.props[CAPKIT_PROPERTY_TRANSFER_KIND] = k;
    }
    return n;
}

} // namespace scripted

using namespace scripted;

namespace {

uint32_t picture_bytes(const CapkitMode &m, uint32_t format)
{
    return capkit_image_size(nullptr, m.width, m.height, format);
}

// Runs with g_lock held by capkit_node_ioctl. False stands for a failed request, which is also the
// answer to a code not listed here.
bool answer(FakeNode &n, unsigned long request, void *record)
{
    switch (request) {
    case KESTREL_IOC_GET_SN:
        memcpy(record, n.serial, sizeof(n.serial));
        return true;
    case KESTREL_IOC_GET_PROPERTY: {
        auto *p = static_cast<CapkitProperty *>(record);
        if (p->id == CAPKIT_PROPERTY_MODE_TABLE_ENTRY) {
            auto it = n.mode_table.find(p->value.mode_slot.index);
            if (it == n.mode_table.end())
                return false;
            p->value.mode_slot.entry = it->second;
            return true;
        }
        auto it = n.props.find(p->id);
        if (it == n.props.end())
            return false;
        p->value = it->second;
        return true;
    }
    case KESTREL_IOC_SET_PROPERTY: {
        auto *p = static_cast<CapkitProperty *>(record);
        // Table writes land in written, not in mode_table, so later reads still give the entries
        // the test set. Other properties read back as written.
        if (p->id == CAPKIT_PROPERTY_MODE_TABLE_ENTRY)
            n.written[p->value.mode_slot.index] = p->value.mode_slot.entry;
        else
            n.props[p->id] = p->value;
        return true;
    }
    case KESTREL_IOC_VIDEOMODE:
        // Counted before the failure check, so failed reads count too.
        n.mode_reads++;
        if (n.mode_fails)
            return false;
        memcpy(record, &n.mode, sizeof(n.mode));
        return true;
    case KESTREL_IOC_GRABFRAME2: {
        auto *f = static_cast<CapkitFrame *>(record);
        n.grabs++;
        // With the script used up, the default Outcome applies: status 0, the node's mode and a
        // full picture.
        Outcome o;
        if (!n.script.empty()) {
            o = n.script.front();
            n.script.pop_front();
        }
        f->status = o.status;
        f->mode = o.mode.width ? o.mode : n.mode;
        // The request itself succeeds even when the grab does not: the failure travels in status,
        // and data and length stay untouched.
        if (o.status != 0)
            return true;
        uint32_t bytes = picture_bytes(f->mode, f->format);
        // fill runs under g_lock, which is not recursive, so it must not call add, with_node or
        // wait_node.
        if (n.fill)
            bytes = n.fill(f);
        else
            memset(f->data, 0x5A, std::min(bytes, f->size));
        // A scripted length changes only what is reported, not the bytes written; 0 counts as
        // scripted, -1 does not.
        f->length = o.length >= 0 ? uint32_t(o.length) : bytes;
        return true;
    }
    case KESTREL_IOC_GET_VIDEO_GRABBER_COUNT:
        memcpy(record, &n.video_count, 4);
        return true;
    case KESTREL_IOC_GET_AUDIO_GRABBER_COUNT:
        memcpy(record, &n.audio_count, 4);
        return true;
    case KESTREL_IOC_GET_VIDEO_GRABBER_NAME: {
        // The record holds the index on entry and the name on return, so the index is copied out
        // first. Each name must hold 32 bytes, since that many are read.
        uint32_t i;
        memcpy(&i, record, 4);
        if (i >= n.video_names.size())
            return false;
        memcpy(record, n.video_names[i].data(), 32);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

// ---- The node layer's system side, scripted -----------------------------

extern "C" CapkitNode *capkit_node_open(const char *path)
{
    std::lock_guard<std::mutex> l(g_lock);
    if (!path || !g_nodes.count(path))
        return nullptr;
    auto *node = new CapkitNode{};
    node->fd = 1000;
    // "/dev/video0" is kept as "video0", and capkit_node_ioctl puts the prefix back, so nodes
    // belong under /dev/.
    snprintf(node->name, sizeof(node->name), "%s", strncmp(path, "/dev/", 5) == 0 ? path + 5 : path);
    return node;
}

extern "C" void capkit_node_close(CapkitNode *node)
{
    delete node;
}

extern "C" bool capkit_node_ioctl(CapkitNode *node, unsigned long request, void *record)
{
    if (!node)
        return false;
    bool ok;
    {
        std::lock_guard<std::mutex> l(g_lock);
        // Looked up anew for each request, so after reset() an open node's requests fail instead
        // of reaching an erased entry.
        auto it = g_nodes.find(std::string("/dev/") + node->name);
        ok = it != g_nodes.end() && answer(it->second, request, record);
    }
    // Sent after the lock is released, so a woken waiter can take it at once.
    g_changed.notify_all();
    return ok;
}

extern "C" int capkit_node_get_fd(CapkitNode *node)
{
    return node ? node->fd : -1;
}

extern "C" const char *capkit_node_get_name(CapkitNode *node)
{
    return node ? node->name : nullptr;
}

