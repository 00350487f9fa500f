// The grabber's end of a socketpair, written and read as bytes, so tests
// see exactly what the client sends and answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

void append_be32(Bytes &b, uint32_t v);
void append_be16(Bytes &b, uint16_t v);
Bytes be32_bytes(uint32_t v);
uint32_t be32_of(const uint8_t *p);

// One message as it travels: kind and the body after the kind field.
struct WireMessage {
    uint32_t kind = 0;
    Bytes body;
    uint32_t id() const { return be32_of(body.data()); }
    // Request type, or notification type.
    uint32_t type() const { return be32_of(body.data() + (kind == 2 ? 0 : 4)); }
    uint8_t status() const { return body[4]; }
    Bytes payload() const;
};

Bytes message(uint32_t kind, const Bytes &body);
Bytes request_message(uint32_t id, uint32_t type, const Bytes &payload = {});
Bytes reply_message(uint32_t id, uint8_t status, const Bytes &payload = {});
Bytes notification_message(uint32_t type, const Bytes &payload = {});
// A hello with these flags and values 1, 2, 3.
Bytes hello_message(uint32_t id, uint32_t flags);

class WirePeer {
public:
    WirePeer();  // makes the pair; client_fd() is for the client
    ~WirePeer();
    int client_fd() const { return client_; }
    void release_client() { client_ = -1; } // the client owns it now
    bool send(const Bytes &bytes);
    // The next message within the time, or false.
    bool receive(WireMessage &m, int timeout_ms = 5000);
    // True when nothing arrives within the time (and the end is still open).
    bool quiet(int timeout_ms);
    void close_end();

private:
    bool read_exact(uint8_t *p, size_t n, int timeout_ms);
    int ours_ = -1;
    int client_ = -1;
};
