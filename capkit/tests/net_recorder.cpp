/*
 * Turns what a KSNClient reports through its handler table into text lines that a test can wait
 * for and compare. The handlers find their Recorder through the client's owner pointer and append
 * with add(), while a lost connection sets a flag and adds no line. One mutex guards the lines and
 * the flag, and each change notifies the condition variable, so a test can block in a wait method
 * until its condition holds or its time runs out.
 */
#include "net_recorder.h"

#include <cstdio>

void Recorder::add(const std::string &e)
{
    std::lock_guard<std::mutex> l(m);
    events.push_back(e);
    cv.notify_all();
}

bool Recorder::wait_lost(std::chrono::milliseconds t)
{
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, t, [&] { return lost; });
}

bool Recorder::wait_events(size_t n, std::chrono::milliseconds t)
{
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, t, [&] { return events.size() >= n; });
}

size_t Recorder::wait_prefix(const std::string &prefix, size_t n, std::chrono::milliseconds t)
{
    std::unique_lock<std::mutex> l(m);
    auto count = [&] {
        size_t k = 0;
        for (const std::string &e : events)
            k += e.rfind(prefix, 0) == 0;
        return k;
    };
    // The wait's result is dropped: after a timeout the caller gets the count reached so far,
    // which may be below n, and it may exceed n when several lines arrived together.
    cv.wait_for(l, t, [&] { return count() >= n; });
    return count();
}

std::vector<std::string> Recorder::snapshot()
{
    std::lock_guard<std::mutex> l(m);
    return events;
}

static Recorder *recorder_of(KSNClient *c)
{
    // The cast is unchecked, so the client's owner must be a Recorder.
    return static_cast<Recorder *>(ksn_client_owner(c));
}

// Up to 16 payload bytes as hex.
static std::string hex(Stream *payload, uint32_t length)
{
    std::string text;
    for (uint32_t i = 0; i < length && i < 16; i++) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", stream_getc(payload) & 0xFF);
        text += b;
    }
    return text;
}

int recorder_request(KSNClient *c, uint32_t id, uint32_t type, uint32_t length, Stream *)
{
    Recorder *r = recorder_of(c);
    r->add("request " + std::to_string(type) + " " + std::to_string(length));
    return r->answer_requests ? ksn_client_reply_status(c, id, 0) : 1;
}

static int on_reply(KSNClient *c, uint32_t id, uint8_t status, uint32_t, Stream *)
{
    recorder_of(c)->add("reply " + std::to_string(id) + " " + std::to_string(status));
    return 1;
}

static int on_notification(KSNClient *c, uint32_t type, uint32_t length, Stream *payload)
{
    std::string e = "notification " + std::to_string(type) + " " + std::to_string(length);
    if (length)
        e += " " + hex(payload, length);
    recorder_of(c)->add(e);
    return 1;
}

static int on_frame(KSNClient *c, const KsnFrameHeader *h, uint32_t image_length, Stream *payload)
{
    Recorder *r = recorder_of(c);
    // A length over 16 MiB leaves the vector empty, so the size comparison fails, nothing is read
    // and the line ends in "unread".
    std::vector<uint8_t> image(image_length <= (1u << 24) ? image_length : 0);
    bool read = image.size() == image_length && stream_read_all(payload, image.data(), image_length);
    char text[200];
    snprintf(text, sizeof(text), "frame format=0x%x crop=%d,%d,%d,%d mode=%dx%d@%d image=%u%s", h->format,
             h->crop.x, h->crop.y, h->crop.width, h->crop.height, h->mode.width, h->mode.height,
             h->mode.rate, image_length, read ? "" : " unread");
    std::string e = text;
    if (r->check_pattern && read) {
        bool ok = true;
        // The sum wraps at 256: after a first byte of 250, byte 6 must be 0.
        for (size_t i = 0; i < image.size() && ok; i++)
            ok = image[i] == uint8_t(image[0] + i);
        e += ok ? " pattern ok" : " pattern bad";
    }
    r->add(e);
    return 1;
}

static void on_lost(KSNClient *c)
{
    Recorder *r = recorder_of(c);
    std::lock_guard<std::mutex> l(r->m);
    r->lost = true;
    r->cv.notify_all();
}

const KsnHandlers recorder_handlers = {nullptr, on_reply, on_notification, on_frame, on_lost};
