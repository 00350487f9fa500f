// The benchmark's anchor: the relay a developer would write by hand for the
// same job, in one thread over epoll. It takes WebSocket clients on one port
// and producers' "rawpacket" streams on another, pairs them in the order they
// come, and sends every packet of a producer to its client as one binary
// WebSocket message with the same 12-byte header as tidecast's.
//
//   tidecast_epoll_relay <websocket port> <producer port>
//
// Runs until SIGTERM. Both ports listen on 127.0.0.1 only.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// volatile sig_atomic_t is a type a signal handler may write; the main loop looks at it between
// batches of events.
volatile sig_atomic_t g_stop = 0;

void onTerm(int)
{
    g_stop = 1;
}

// SHA-1 of the handshake key (RFC 3174), only what the handshake needs.
void sha1(const std::string& text, uint8_t out[20])
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string m = text;
    const uint64_t bits = uint64_t(text.size()) * 8;
    m += char(0x80);
    // Padding fills up to 56 bytes modulo 64, leaving 8 for the bit length, most significant byte
    // first. A 24-character key with the 36-character suffix is 60 bytes; 0x80 makes 61, zeros
    // lead to 120 and the length to 128, so two blocks are hashed.
    while (m.size() % 64 != 56)
        m += char(0);
    for (int i = 7; i >= 0; --i)
        m += char((bits >> (i * 8)) & 0xff);
    auto rotl = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const uint8_t*>(m.data() + block + size_t(i) * 4);
            w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        }
        // Stretches the block's 16 words to the 80 that the rounds use, one each.
        for (int i = 16; i < 80; ++i)
            w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            out[i * 4 + j] = uint8_t(h[i] >> (24 - j * 8));
}

// Turns each 3 bytes into 4 characters and pads a short last group with '='. The 20-byte digest
// makes 7 groups, the last holding 2 bytes, so the result is 28 characters ending in one '='.
std::string base64(const uint8_t* data, size_t size)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < size)
            v |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < size)
            v |= data[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < size ? table[(v >> 6) & 63] : '=';
        out += i + 2 < size ? table[v & 63] : '=';
    }
    return out;
}

uint32_t le32(const uint8_t* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int64_t le64(const uint8_t* p)
{
    return int64_t(uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32);
}

struct Conn;

// One producer's stream as it is parsed.
struct Stream {
    // parse() moves through three phases: the file header until this is set, then stream records
    // until streamsLeft reaches 0, then packets for the rest of the connection.
    bool headerDone = false;
    uint32_t streamsLeft = 0;
    uint32_t streamsSeen = 0;
    // In microseconds; relayPacket() adds it to each time it has scaled.
    int64_t origin = 0;
    // Stays -1 until a record names an MJPEG video stream; with several of them, the last one
    // wins.
    int videoTrack = -1;
    std::vector<std::pair<int64_t, int64_t>> timeBases;
};

struct Conn {
    // An accepted WebSocket connection starts as Handshake and turns into Client once its reply is
    // sent; a Producer keeps its kind.
    enum Kind { Handshake, Client, Producer };
    Conn(Kind kind, int fd) : kind(kind), fd(fd) {}
    Kind kind;
    int fd;
    // Set on both sides by pair(). destroy() leaves the other side's pointer alone, so whoever
    // ends a pair must clear it first.
    Conn* peer = nullptr;
    std::vector<uint8_t> in;
    // For a producer, in.size() is the room available and inUsed the part holding unparsed bytes.
    // A handshake leaves this at 0 and uses the whole of `in`.
    size_t inUsed = 0;
    std::string out; // what the socket has not taken yet
    // The close frame is sent or queued; onClient() destroys the connection when `out` has
    // drained.
    bool closing = false;
    bool dead = false;
    Stream stream;
};

int g_epoll = -1;
std::deque<Conn*> g_clients;   // handshaken, without a producer
std::deque<Conn*> g_producers; // connected, without a client
// Freed after the batch of events they may still appear in.
std::vector<Conn*> g_dead;

void watch(Conn* c, uint32_t events, int op)
{
    epoll_event ev{};
    ev.events = events;
    // The event hands this pointer back, so no lookup by descriptor is needed, and the Conn must
    // outlive any batch that may hold it.
    ev.data.ptr = c;
    epoll_ctl(g_epoll, op, c->fd, &ev);
}

// Closes the socket at once but leaves the memory to the main loop. A second call does nothing,
// and the connection also leaves whichever waiting queue held it.
void destroy(Conn* c)
{
    if (c->dead)
        return;
    epoll_ctl(g_epoll, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    g_clients.erase(std::remove(g_clients.begin(), g_clients.end(), c), g_clients.end());
    g_producers.erase(std::remove(g_producers.begin(), g_producers.end(), c), g_producers.end());
    c->dead = true;
    g_dead.push_back(c);
}

// Sends what the socket takes now and keeps the rest, watched for room.
void send(Conn* c, const iovec* parts, int count)
{
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    size_t sent = 0;
    // Written directly only when nothing waits; otherwise these bytes would overtake older ones
    // and break the message framing.
    if (c->out.empty()) {
        const ssize_t n = writev(c->fd, parts, count);
        // A failed write counts as nothing sent, so all of it is kept. A broken connection is then
        // noticed through its events in onClient().
        if (n > 0)
            sent = size_t(n);
    }
    if (sent == total)
        return;
    const bool wasEmpty = c->out.empty();
    // Finds where the write stopped. With a 16-byte head and 1000 bytes of payload, of which 500
    // were taken, the head uses up 16 and the payload is kept from offset 484, which is 516 bytes.
    size_t skip = sent;
    for (int i = 0; i < count; ++i) {
        if (skip >= parts[i].iov_len) {
            skip -= parts[i].iov_len;
            continue;
        }
        c->out.append(static_cast<const char*>(parts[i].iov_base) + skip, parts[i].iov_len - skip);
        skip = 0;
    }
    // Room is watched for only while something waits; with `out` empty, a level-triggered EPOLLOUT
    // would wake the loop without pause.
    if (wasEmpty)
        watch(c, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
}

void closeClient(Conn* client)
{
    // A final close frame with a 2-byte payload, 0x03E8 = 1000, the WebSocket code for a normal
    // closure.
    static const uint8_t closeFrame[] = {0x88, 0x02, 0x03, 0xE8};
    iovec part{const_cast<uint8_t*>(closeFrame), sizeof closeFrame};
    send(client, &part, 1);
    client->peer = nullptr;
    client->closing = true;
    // If part of the stream or the close frame still waits, destroying now would lose it, so
    // `closing` leaves that to onClient().
    if (client->out.empty())
        destroy(client);
}

void pair()
{
    while (!g_clients.empty() && !g_producers.empty()) {
        Conn* client = g_clients.front();
        Conn* producer = g_producers.front();
        g_clients.pop_front();
        g_producers.pop_front();
        client->peer = producer;
        producer->peer = client;
        // Until now the producer was registered with an empty mask, so its data stayed in the
        // socket buffers and held the sender back.
        watch(producer, EPOLLIN, EPOLL_CTL_MOD);
    }
}

void relayPacket(Conn* producer, const uint8_t* head, const uint8_t* payload, uint32_t size)
{
    Stream& s = producer->stream;
    const uint32_t index = le32(head + 4);
    int64_t pts = le64(head + 16);
    const int64_t dts = le64(head + 24);
    const int64_t none = INT64_MIN;
    // A packet without a pts takes its dts. If both are missing, INT64_MIN goes out unscaled.
    if (pts == none)
        pts = dts;
    if (pts != none && index < s.timeBases.size()) {
        const auto& tb = s.timeBases[index];
        // The product is taken in 128 bits, since a pts above about 9.2e12 times 1000000 no longer
        // fits in 64. A pts of 90000 at 1/90000 gives 1000000 plus the origin.
        pts = int64_t(__int128(pts) * tb.first * 1000000 / tb.second) + s.origin;
    }
    // Room for the longest WebSocket header, 2 + 8 bytes, and the 12-byte packet header after it.
    uint8_t frame[10 + 12];
    size_t at = 0;
    const uint64_t length = 12 + uint64_t(size);
    frame[at++] = 0x82;
    // The length has three forms, counting the 12 header bytes too: a payload of 113 gives 125 and
    // fits in one byte, 114 gives 126 and takes the 16-bit form, and 65524 gives 65536 and takes
    // the 64-bit form. The mask bit stays clear, as it must from a server.
    if (length < 126) {
        frame[at++] = uint8_t(length);
    } else if (length < 65536) {
        frame[at++] = 126;
        frame[at++] = uint8_t(length >> 8);
        frame[at++] = uint8_t(length);
    } else {
        frame[at++] = 127;
        for (int i = 7; i >= 0; --i)
            frame[at++] = uint8_t(length >> (i * 8));
    }
    frame[at++] = 0;
    frame[at++] = 12;
    // 1 marks the MJPEG track that parse() found, 65 every other stream.
    frame[at++] = int(index) == s.videoTrack ? 1 : 65;
    frame[at++] = uint8_t(index & 0xff);
    for (int i = 7; i >= 0; --i)
        frame[at++] = uint8_t(uint64_t(pts) >> (i * 8));
    // The payload still lies in the producer's buffer. send() copies whatever it cannot write, so
    // parse() may move that buffer afterwards.
    iovec parts[2] = {{frame, at}, {const_cast<uint8_t*>(payload), size}};
    // There may be no peer: epoll reports a hang-up even with an empty mask, so an unpaired
    // producer can be read and parsed too.
    if (producer->peer)
        send(producer->peer, parts, 2);
}

// Parses what has arrived; false on a stream that is not one.
bool parse(Conn* p)
{
    Stream& s = p->stream;
    // Counts the bytes consumed. Only whole units move it on; an incomplete one breaks the loop
    // and is tried again after the next read.
    size_t at = 0;
    const uint8_t* b = p->in.data();
    for (;;) {
        const size_t left = p->inUsed - at;
        if (!s.headerDone) {
            // The header's 24 bytes are an 8-byte mark, 4 bytes not looked at, the stream count
            // and the origin.
            if (left < 24)
                break;
            if (std::memcmp(b + at, "MVRAWPKT", 8) != 0)
                return false;
            s.streamsLeft = le32(b + at + 12);
            s.origin = le64(b + at + 16);
            s.headerDone = true;
            at += 24;
            continue;
        }
        if (s.streamsLeft > 0) {
            if (left < 4 || left < 4 + size_t(le32(b + at)))
                break;
            const uint32_t size = le32(b + at);
            const uint8_t* r = b + at + 4;
            // media type, codec name, tag, time base
            if (size >= 6) {
                const uint32_t media = le32(r);
                const uint32_t nameLength = uint32_t(r[4]) | uint32_t(r[5]) << 8;
                // After the name come 4 skipped bytes and two 4-byte halves of the time base. For
                // "mjpeg" the record needs 6 + 5 + 12 = 23 bytes and the time base starts at 15.
                if (6 + size_t(nameLength) + 12 <= size) {
                    const std::string codec(reinterpret_cast<const char*>(r + 6), nameLength);
                    const uint8_t* tb = r + 6 + nameLength + 4;
                    int64_t num = int32_t(le32(tb)), den = int32_t(le32(tb + 4));
                    // Falls back to microseconds; a zero denominator would otherwise reach the
                    // division in relayPacket().
                    if (num <= 0 || den <= 0)
                        num = 1, den = 1000000;
                    s.timeBases.emplace_back(num, den);
                    if (media == 0 && codec == "mjpeg")
                        s.videoTrack = int(s.streamsSeen);
                }
            }
            ++s.streamsSeen;
            --s.streamsLeft;
            at += 4 + size;
            continue;
        }
        if (left < 40)
            break;
        if (std::memcmp(b + at, "RPKT", 4) != 0)
            return false;
        const uint32_t size = le32(b + at + 12);
        if (left < 40 + size_t(size)) {
            // Makes room for the whole packet in one step instead of by repeated doubling in
            // onProducer(). The resize may move the buffer and leave `b` dangling, so the loop
            // ends here and the code below asks for data() again.
            if (p->in.size() < 40 + size_t(size))
                p->in.resize(40 + size_t(size));
            break;
        }
        relayPacket(p, b + at, b + at + 40, size);
        at += 40 + size;
    }
    if (at > 0) {
        // Moves the unfinished rest to the front, so the next unit starts at offset 0; the ranges
        // may overlap, hence memmove.
        std::memmove(p->in.data(), p->in.data() + at, p->inUsed - at);
        p->inUsed -= at;
    }
    return true;
}

void onProducer(Conn* p)
{
    // Keeps at least 16384 bytes free. A read into no room would return 0 and look like the end of
    // the stream. With 50000 of 65536 used, 15536 are free and the buffer doubles.
    if (p->in.size() - p->inUsed < 16384)
        p->in.resize(std::max(p->in.size() * 2, size_t(65536)));
    const ssize_t n = read(p->fd, p->in.data() + p->inUsed, p->in.size() - p->inUsed);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n > 0) {
        p->inUsed += size_t(n);
        if (parse(p))
            return;
    }
    // Reached at the end of the stream, on a read error or on data parse() refuses. closeClient()
    // clears the client's link before the producer goes.
    if (p->peer)
        closeClient(p->peer);
    destroy(p);
}

void onHandshake(Conn* c)
{
    char buffer[4096];
    const ssize_t n = read(c->fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        destroy(c);
        return;
    }
    c->in.insert(c->in.end(), buffer, buffer + n);
    // A request may arrive in pieces, so they are gathered in `in` and searched again from the
    // start until the blank line is there.
    const std::string request(c->in.begin(), c->in.end());
    if (request.find("\r\n\r\n") == std::string::npos)
        return;
    std::string key;
    // Only the search uses the lower-case copy, since header names ignore case. The key is
    // case-sensitive and is cut from the original at the same offset; 18 is the length of the name
    // with its colon.
    std::string lower = request;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const size_t at = lower.find("sec-websocket-key:");
    if (at != std::string::npos) {
        size_t from = request.find_first_not_of(' ', at + 18);
        key = request.substr(from, request.find("\r\n", from) - from);
    }
    if (key.empty()) {
        destroy(c);
        return;
    }
    uint8_t digest[20];
    // The WebSocket standard fixes this suffix; the client checks the hash of key and suffix in
    // the reply.
    sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", digest);
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                              base64(digest, 20) + "\r\n\r\n";
    c->in.clear();
    c->kind = Conn::Client;
    iovec part{const_cast<char*>(reply.data()), reply.size()};
    // Sent before pairing, so the reply precedes every packet, even when part of it has to wait in
    // `out`.
    send(c, &part, 1);
    g_clients.push_back(c);
    pair();
}

void onClient(Conn* c, uint32_t events)
{
    // Handled before reading, because it may destroy the connection, and the return then keeps the
    // code below off a closed descriptor.
    if (events & EPOLLOUT) {
        const ssize_t n = write(c->fd, c->out.data(), c->out.size());
        if (n > 0)
            c->out.erase(0, size_t(n));
        if (c->out.empty()) {
            if (c->closing) {
                destroy(c);
                return;
            }
            watch(c, EPOLLIN, EPOLL_CTL_MOD);
        }
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        // What the client says is not looked at; its end ends the pair.
        char buffer[4096];
        const ssize_t n = read(c->fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            // A client that is closing has lost its peer already, so only the client itself is
            // destroyed then.
            if (c->peer) {
                c->peer->peer = nullptr;
                destroy(c->peer);
            }
            destroy(c);
        }
    }
}

int listenOn(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    // A failed socket() is noticed only here; the setsockopt() above merely fails on -1, and the
    // test of fd comes before bind() is tried.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1024) != 0) {
        std::perror("epoll relay: listen");
        std::exit(1);
    }
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <websocket port> <producer port>\n", argv[0]);
        return 2;
    }
    // Writing to a connection the other end has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onTerm;
    sigaction(SIGTERM, &action, nullptr);

    g_epoll = epoll_create1(EPOLL_CLOEXEC);
    // The listeners are Conns so that every event pointer has one type. The loop knows them by
    // address, before it looks at a kind.
    Conn clientListener(Conn::Handshake, listenOn(std::atoi(argv[1])));
    Conn producerListener(Conn::Producer, listenOn(std::atoi(argv[2])));
    watch(&clientListener, EPOLLIN, EPOLL_CTL_ADD);
    watch(&producerListener, EPOLLIN, EPOLL_CTL_ADD);

    epoll_event events[256];
    while (!g_stop) {
        // A signal makes this return -1, so the loop over events is skipped and g_stop is checked.
        const int n = epoll_wait(g_epoll, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Conn*>(events[i].data.ptr);
            if (c == &clientListener || c == &producerListener) {
                for (;;) {
                    const int fd = accept4(c->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0)
                        break;
                    const int on = 1;
                    // Turns off Nagle's algorithm, which could hold back small messages and
                    // distort the measured delay.
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    auto* fresh = new Conn(c == &clientListener ? Conn::Handshake : Conn::Producer, fd);
                    // A producer is read only once it has a client.
                    watch(fresh, fresh->kind == Conn::Handshake ? uint32_t(EPOLLIN) : 0u, EPOLL_CTL_ADD);
                    // A producer can be paired as soon as it is accepted, while a WebSocket client
                    // joins its queue only after the handshake.
                    if (fresh->kind == Conn::Producer) {
                        g_producers.push_back(fresh);
                        pair();
                    }
                }
                continue;
            }
            // An earlier event of this batch may have ended this connection, as when a client's
            // end also destroys its producer.
            if (c->dead)
                continue;
            switch (c->kind) {
            case Conn::Handshake:
                onHandshake(c);
                break;
            case Conn::Producer:
                onProducer(c);
                break;
            case Conn::Client:
                onClient(c, events[i].events);
                break;
            }
        }
        for (Conn* c : g_dead)
            delete c;
        g_dead.clear();
    }
    return 0;
}
