/*
 * Builds and parses the wire messages and plays one end of a local stream socket pair. Every
 * message is a big-endian body length, a kind and the body; the request, reply and notification
 * builders lay out their bodies and hand them to message(). WirePeer sends such bytes as given and
 * splits what comes back into WireMessage records.
 */
#include "wire_peer.h"

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

void append_be32(Bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}

void append_be16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

Bytes be32_bytes(uint32_t v)
{
    Bytes b;
    append_be32(b, v);
    return b;
}

// Widened before shifting: a byte of 0x80 or more would otherwise be shifted into the sign bit of
// an int.
uint32_t be32_of(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

Bytes WireMessage::payload() const
{
    // Skips id and type (8 bytes) in a request, id and status (5) in a reply, and the type (4)
    // otherwise. A body no longer than that gives an empty payload.
    size_t fixed = kind == 0 ? 8 : kind == 1 ? 5 : 4;
    return body.size() > fixed ? Bytes(body.begin() + fixed, body.end()) : Bytes();
}

Bytes message(uint32_t kind, const Bytes &body)
{
    Bytes m;
    // The length leaves out the kind field: a request without payload says 8 and takes 16 bytes in
    // all.
    append_be32(m, static_cast<uint32_t>(body.size()));
    append_be32(m, kind);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

Bytes request_message(uint32_t id, uint32_t type, const Bytes &payload)
{
    Bytes body;
    append_be32(body, id);
    append_be32(body, type);
    body.insert(body.end(), payload.begin(), payload.end());
    return message(0, body);
}

Bytes reply_message(uint32_t id, uint8_t status, const Bytes &payload)
{
    Bytes body;
    append_be32(body, id);
    body.push_back(status);
    body.insert(body.end(), payload.begin(), payload.end());
    return message(1, body);
}

Bytes notification_message(uint32_t type, const Bytes &payload)
{
    Bytes body;
    append_be32(body, type);
    body.insert(body.end(), payload.begin(), payload.end());
    return message(2, body);
}

Bytes hello_message(uint32_t id, uint32_t flags)
{
    Bytes p = {0xAA, 0xBB, 0xCC, 0xDD};
    append_be32(p, flags);
    append_be16(p, 1);
    append_be16(p, 2);
    append_be16(p, 3);
    p.push_back(0);
    p.push_back(0x55);
    return request_message(id, 0, p);
}

WirePeer::WirePeer()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
        ours_ = fds[0];
        client_ = fds[1];
    }
}

WirePeer::~WirePeer()
{
    // The client's descriptor is closed here only if release_client() was not called; otherwise it
    // would be closed twice.
    close_end();
    if (client_ >= 0)
        close(client_);
}

void WirePeer::close_end()
{
    if (ours_ >= 0)
        close(ours_);
    // Makes a second call, such as the destructor's, do nothing.
    ours_ = -1;
}

bool WirePeer::send(const Bytes &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed client into an error return instead of a SIGPIPE.
        // A send may take only part of the bytes, hence the loop.
        ssize_t n = ::send(ours_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool WirePeer::read_exact(uint8_t *p, size_t n, int timeout_ms)
{
    // One deadline covers the whole read, so bytes trickling in do not extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd pfd = {ours_, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, int(left)) <= 0)
            return false;
        ssize_t r = recv(ours_, p + got, n - got, 0);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

bool WirePeer::receive(WireMessage &m, int timeout_ms)
{
    uint8_t header[8];
    if (!read_exact(header, 8, timeout_ms))
        return false;
    m.kind = be32_of(header + 4);
    m.body.assign(be32_of(header), 0);
    // An empty body needs no second read; any other gets a fresh timeout_ms of its own.
    return m.body.empty() || read_exact(m.body.data(), m.body.size(), timeout_ms);
}

bool WirePeer::quiet(int timeout_ms)
{
    pollfd pfd = {ours_, POLLIN, 0};
    // A client that closes its end also wakes poll, so that counts as not quiet.
    return poll(&pfd, 1, timeout_ms) == 0;
}
