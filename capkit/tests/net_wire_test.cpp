// The network grabber protocol's bytes without a connection: framing,
// writers, records, reply payloads, discovery answers and the login digest,
// checked against literal bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "clib/md5.h"
#include "clib/mem.h"
#include "clib/stream.h"
#include "ksn_discovery.h"
#include "ksn_wire.h"
#include "wire_peer.h"

namespace {

// A memory stream over bytes that outlive it.
struct Input {
    // The stream reads the member copy, not the argument, so a temporary may be passed. Members
    // are initialised in the order they are declared, so bytes has to stay ahead of stream.
    explicit Input(const Bytes &b) : bytes(b), stream(stream_open_memin(bytes.data(), bytes.size())) {}
    ~Input() { stream_delete(stream); }
    Bytes bytes;
    Stream *stream;
};

// ---- Framing ------------------------------------------------------------

struct Seen {
    std::vector<std::string> events;
    int read_from_request = 0;  // bytes the request handler reads of its payload
    // A separate flag, because 0 is a possible request type: with fail_type alone, the default
    // would make requests of type 0 fail.
    bool fail_on_type = false;
    uint32_t fail_type = 0;
};

int seen_request(void *user, uint32_t id, uint32_t type, uint32_t length, Stream *payload)
{
    auto *s = static_cast<Seen *>(user);
    // read_from_request may be at most 64, the size of this buffer.
    uint8_t buf[64];
    int want = s->read_from_request;
    bool got = want == 0 || stream_read_all(payload, buf, want);
    // The event is recorded before the result is decided, so a request that is made to fail still
    // shows up in the list.
    s->events.push_back("request " + std::to_string(id) + " " + std::to_string(type) + " " +
                        std::to_string(length) + (got ? "" : " short"));
    // Returning 0 makes ksn_read_messages stop with KSN_READ_HANDLER_FAILED.
    return !(s->fail_on_type && type == s->fail_type);
}

int seen_reply(void *user, uint32_t id, uint8_t status, uint32_t length, Stream *)
{
    static_cast<Seen *>(user)->events.push_back("reply " + std::to_string(id) + " " +
                                                std::to_string(status) + " " + std::to_string(length));
    return 1;
}

int seen_notification(void *user, uint32_t type, uint32_t length, Stream *)
{
    static_cast<Seen *>(user)->events.push_back("notification " + std::to_string(type) + " " +
                                                std::to_string(length));
    return 1;
}

const KsnDispatch seen_dispatch = {seen_request, seen_reply, seen_notification, nullptr, nullptr};

int read_all_messages(const Bytes &bytes, Seen &seen)
{
    Input in(bytes);
    return ksn_read_messages(in.stream, &seen_dispatch, &seen);
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A header whose body does not follow.
Bytes header_only(uint32_t length, uint32_t kind)
{
    // Both fields are big-endian, and the length counts the body alone, without these 8 header
    // bytes.
    Bytes b;
    append_be32(b, length);
    append_be32(b, kind);
    return b;
}

TEST(Framing, UnknownKindsAndUnreadPayloadsAreSkipped)
{
    Seen seen;
    seen.read_from_request = 2; // reads only part of its 6 payload bytes
    Bytes body100(100, 0x42);
    // The kind 7 message has to vanish without an event. The request handler leaves 3, 4, 5, 6
    // unread; if the reader did not skip them, it would take them for the length of the reply that
    // follows.
    Bytes all = concat({message(7, body100), request_message(9, 13, {1, 2, 3, 4, 5, 6}),
                        reply_message(4, 0, {9, 9}), notification_message(1, {})});
    EXPECT_EQ(read_all_messages(all, seen), KSN_READ_END);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"request 9 13 6", "reply 4 0 2", "notification 1 0"}));
}

TEST(Framing, AHandlerCannotReadPastItsMessage)
{
    Seen seen;
    // Were the payload stream not bounded by its message, the read would run on into the header of
    // request 2 and succeed. Request 2 has no payload, so its read comes up short too, but its
    // event proves that the reader still found the start of the next message.
    seen.read_from_request = 8; // more than the 4 bytes its message holds
    Bytes all = concat({request_message(1, 40, {1, 2, 3, 4}), request_message(2, 41)});
    EXPECT_EQ(read_all_messages(all, seen), KSN_READ_END);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"request 1 40 4 short", "request 2 41 0 short"}));
}

TEST(Framing, WhatEndsTheReading)
{
    struct Case {
        const char *what;
        Bytes bytes;
        int why;
    };
    // The first three bodies are each one byte less than the fixed part of their kind: 8 bytes for
    // a request (id and type), 5 for a reply (id and status), 4 for a notification (type).
    const Case cases[] = {
        {"request body of 7", message(0, Bytes(7)), KSN_READ_MALFORMED},
        {"reply body of 4", message(1, Bytes(4)), KSN_READ_MALFORMED},
        {"notification body of 3", message(2, Bytes(3)), KSN_READ_MALFORMED},
        {"cut inside a body", Bytes{0, 0, 0, 20, 0, 0, 0, 0, 1, 2, 3}, KSN_READ_END},
        {"cut inside a header", Bytes{0, 0, 0}, KSN_READ_END},
        {"a body far beyond the data", Bytes{0, 0x10, 0, 0, 0, 0, 0, 5}, KSN_READ_END},
        // Over the ceiling, whatever the kind: no skipping of gigabytes.
        {"an unknown kind's body over the ceiling", Bytes{0xFF, 0xFF, 0xFF, 0xF8, 0, 0, 0, 5}, KSN_READ_OVERSIZED},
        {"a reply's body over the ceiling", header_only(KSN_BODY_MAX + 1, KSN_KIND_REPLY), KSN_READ_OVERSIZED},
        {"a handler's failure", request_message(1, 77), KSN_READ_HANDLER_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        seen.fail_on_type = true;
        seen.fail_type = 77;
        // The trailing notification of 12 bytes would be seen if reading went on. It also feeds
        // the cut cases without completing them: the body of 20 gets 3 + 12 = 15 bytes. The three
        // zero bytes join with it into a header of length 0 and unknown kind 0x400, which is
        // skipped, and the 7 bytes left are too few for another header.
        Bytes all = concat({c.bytes, notification_message(3)});
        EXPECT_EQ(read_all_messages(all, seen), c.why);
        for (const std::string &e : seen.events)
            EXPECT_NE(e, "notification 3 0") << "read on after the end";
    }
}

TEST(Writers, OneMessageOfHeaderFixedPartAndPayload)
{
    uint8_t area[64];
    Stream *out = stream_open_memout_fixed(area, sizeof(area));
    const uint8_t payload[] = {0xAB, 0xCD};
    ASSERT_TRUE(ksn_write_request(out, 0x01020304, 17, payload, 2));
    ASSERT_TRUE(ksn_write_reply(out, 9, 3, nullptr, 0));
    ASSERT_TRUE(ksn_write_notification(out, 6, payload, 1));
    // The length field is the fixed part plus the payload: 8 + 2 = 10 for the request, 5 + 0 for
    // the reply and 4 + 1 = 5 for the notification. The three messages take 18 + 13 + 13 = 44 of
    // the 64 bytes.
    Bytes expected = concat({{0, 0, 0, 10, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 17, 0xAB, 0xCD},
                             {0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 9, 3},
                             {0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 6, 0xAB}});
    ASSERT_EQ(memstream_size(out), expected.size());
    EXPECT_EQ(Bytes(area, area + expected.size()), expected);
    stream_delete(out);
}

TEST(Writers, BodiesBeyondTheCeilingAreRefusedBeforeAnyCopy)
{
    uint8_t area[16];
    Stream *out = stream_open_memout_fixed(area, sizeof(area));
    // Just one byte is readable behind the pointer whatever length is claimed, so a writer must
    // refuse before it touches the payload.
    const uint8_t byte = 0;
    // Lengths whose length + 8 (or + fixed part) would wrap, and just past the ceiling.
    for (size_t n : {size_t(KSN_BODY_MAX - 3), size_t(UINT32_MAX - 7), SIZE_MAX - 4, SIZE_MAX}) {
        SCOPED_TRACE(n);
        // KSN_BODY_MAX - 3 exceeds the ceiling by one with a notification's 4 fixed bytes, and by
        // more with the others. UINT32_MAX - 7 plus a request's 8 would be 0 in 32 bits, and
        // SIZE_MAX - 4 plus a reply's 5 would be 0 in size_t, so a check made after the addition
        // could pass.
        EXPECT_FALSE(ksn_write_request(out, 1, 2, &byte, n));
        EXPECT_FALSE(ksn_write_reply(out, 1, 0, &byte, n));
        EXPECT_FALSE(ksn_write_notification(out, 1, &byte, n));
    }
    // A refused message leaves no header behind either, which would otherwise throw off the
    // framing of what is written next.
    EXPECT_EQ(memstream_size(out), 0u);
    stream_delete(out);
}

// ---- Records --------------------------------------------------------------

TEST(Records, HelloLayout)
{
    // The flags are the second u32, and the three values are the u16 at offsets 8, 10 and 12.
    Bytes p = {0, 0, 0, 0, 0, 0, 0, 0x13, 0, 1, 0, 2, 0, 3, 0, 9};
    uint32_t flags = 0;
    uint16_t values[3] = {};
    {
        Input in(p);
        EXPECT_TRUE(ksn_read_hello(in.stream, 16, &flags, values));
        EXPECT_EQ(flags, 0x13u);
        EXPECT_EQ(values[0], 1);
        EXPECT_EQ(values[2], 3);
    }
    Bytes nonzero = p;
    // Byte 14 has to be zero: the ending 0, 9 is accepted above, while 1, 9 is refused here.
    nonzero[14] = 1;
    Input bad(nonzero);
    EXPECT_FALSE(ksn_read_hello(bad.stream, 16, &flags, values));
    // The stream still holds 16 bytes; it is the stated length of 15 that gets the record refused.
    Input cut(p);
    EXPECT_FALSE(ksn_read_hello(cut.stream, 15, &flags, values));
}

TEST(Records, ParametersTravelInTheirWireOrder)
{
    // Wire values: fourteen u32 of 0x0A0B0000 + i, then thirteen u16 of 0x0100 + i.
    Bytes p;
    // Each value encodes its own position on the wire, so a field decoded from the wrong place
    // shows which one it took. The sizes add up to 14 * 4 + 13 * 2 = 82 bytes.
    for (uint32_t i = 0; i < 14; i++)
        append_be32(p, 0x0A0B0000u + i);
    for (uint16_t i = 0; i < 13; i++)
        append_be16(p, uint16_t(0x0100 + i));
    ASSERT_EQ(p.size(), 82u);
    CapkitGrabParams params;
    CapkitGrabParamsEx ex;
    Input in(p);
    ASSERT_TRUE(ksn_decode_params(in.stream, 82, &params, &ex));
    // Reads a u32 in host byte order, with memcpy because the byte array need not be aligned for
    // one. In params.bytes, C1 and C2 sit at 0 and 4, B1 to B7 at 8 to 14, and C3 to C6 at 16 to
    // 28.
    auto c = [&](int offset) {
        uint32_t v;
        memcpy(&v, params.bytes + offset, 4);
        return v;
    };
    // L1 L2 C1 M1 M2 C2 M9 M10 C3 M11 M12 C4 C5 C6 | M3 M4 B1 M7 M8 B2 B3 B4 M5 M6 B5 B6 B7
    EXPECT_EQ(ex.words[0], 0x0A0B0000u);
    EXPECT_EQ(ex.words[1], 0x0A0B0001u);
    EXPECT_EQ(c(0), 0x0A0B0002u);   // C1
    // The index into ex.values is the M number less one, not the place on the wire: M9 travels as
    // value 6 but lands in values[8].
    EXPECT_EQ(ex.values[0], 0x0003); // M1 keeps its low 16 bits
    EXPECT_EQ(ex.values[1], 0x0004);
    EXPECT_EQ(c(4), 0x0A0B0005u);   // C2
    EXPECT_EQ(ex.values[8], 0x0006); // M9
    EXPECT_EQ(ex.values[9], 0x0007);
    EXPECT_EQ(c(16), 0x0A0B0008u);  // C3
    EXPECT_EQ(ex.values[10], 0x0009);
    EXPECT_EQ(ex.values[11], 0x000A);
    EXPECT_EQ(c(20), 0x0A0B000Bu);
    EXPECT_EQ(c(24), 0x0A0B000Cu);
    EXPECT_EQ(c(28), 0x0A0B000Du);
    EXPECT_EQ(ex.values[2], 0x0100);  // M3
    EXPECT_EQ(ex.values[3], 0x0101);
    EXPECT_EQ(params.bytes[8], 0x02);  // B1 keeps its low 8 bits
    EXPECT_EQ(ex.values[6], 0x0103);  // M7
    EXPECT_EQ(ex.values[7], 0x0104);
    EXPECT_EQ(params.bytes[9], 0x05);  // B2
    EXPECT_EQ(params.bytes[10], 0x06);
    EXPECT_EQ(params.bytes[11], 0x07);
    EXPECT_EQ(ex.values[4], 0x0108);  // M5
    EXPECT_EQ(ex.values[5], 0x0109);
    EXPECT_EQ(params.bytes[12], 0x0A); // B5
    EXPECT_EQ(params.bytes[13], 0x0B);
    EXPECT_EQ(params.bytes[14], 0x0C); // B7

    Input short_in(p);
    EXPECT_FALSE(ksn_decode_params(short_in.stream, 81, &params, &ex));

    // The request carries C1..C6 as u32, then B1..B7 as u16.
    Buffer b;
    ksn_payload_init(&b);
    ASSERT_TRUE(ksn_put_params_request(&b, &params));
    Bytes expected;
    // The L and M values are not part of the request. The B values go out widened from the 8 bits
    // that were kept, so B1 arrived as 0x0102 and leaves as 0x0002. The size is 6 * 4 + 7 * 2 = 38
    // bytes.
    for (uint32_t v : {0x0A0B0002u, 0x0A0B0005u, 0x0A0B0008u, 0x0A0B000Bu, 0x0A0B000Cu, 0x0A0B000Du})
        append_be32(expected, v);
    for (uint16_t v : {0x02, 0x05, 0x06, 0x07, 0x0A, 0x0B, 0x0C})
        append_be16(expected, v);
    ASSERT_EQ(buffer_size(&b), 38u);
    auto *bytes = static_cast<uint8_t *>(buffer_access(&b));
    EXPECT_EQ(Bytes(bytes, bytes + 38), expected);
    buffer_destroy(&b);
}

Bytes pcm(uint8_t order, uint32_t rate)
{
    // A record opens with a u16 kind, 0 for PCM, and a u16 body length. The 8 body bytes are the
    // channel count, the byte order, the sample size and the u32 rate, so a whole record takes 12.
    Bytes b = {0, 0, 0, 8, 2, order, 0, 16};
    append_be32(b, rate);
    return b;
}

TEST(Records, AudioFormats)
{
    // PCM, a record of kind 5 with 3 bytes, PCM again, then the "none" record.
    Bytes list = concat({pcm(1, 48000), {0, 5, 0, 3, 7, 7, 7}, pcm(2, 44100), {0xFF, 0xFF, 0, 0}});
    Input in(list);
    // Each call takes the record it consumed off left: 12 + 7 + 12 + 4 = 35 bytes bring it to 0.
    uint32_t left = uint32_t(list.size());
    KsnAudioFormat f;
    EXPECT_EQ(ksn_read_audio_format(in.stream, &left, &f), 1);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.sample_size, 16);
    EXPECT_EQ(f.rate, 48000u);
    // The result is 1 for PCM, 0 for another kind and -1 for a refused record. With 0 the body
    // still has to be skipped, or the three 7 bytes would be read as the start of the next record.
    EXPECT_EQ(ksn_read_audio_format(in.stream, &left, &f), 0);
    EXPECT_EQ(f.kind, 5);
    EXPECT_EQ(ksn_read_audio_format(in.stream, &left, &f), 1);
    EXPECT_EQ(f.byte_order, 2);
    EXPECT_EQ(f.rate, 44100u);
    EXPECT_EQ(ksn_read_audio_format(in.stream, &left, &f), 0);
    EXPECT_EQ(f.kind, 0xFFFF);
    EXPECT_EQ(left, 0u);

    Bytes odd = pcm(3, 8000);
    Input bad(odd);
    left = uint32_t(odd.size());
    EXPECT_EQ(ksn_read_audio_format(bad.stream, &left, &f), -1) << "byte order 3 is not accepted";

    // The list of request 28 ends at the first record of another kind.
    Vector formats;
    vector_init(&formats, 4, nullptr, vector_free_element);
    Input in28(list);
    ASSERT_TRUE(ksn_decode_audio_formats(in28.stream, uint32_t(list.size()), &formats));
    // Two PCM records are in the list, but the second stands behind the kind 5 record and is not
    // reached.
    EXPECT_EQ(vector_size(&formats), 1);
    vector_destroy(&formats);
}

// ---- Reply payloads ---------------------------------------------------------

Bytes grab_reply(uint32_t image_bytes)
{
    Bytes p;
    // Nine u32 make the 36 bytes ahead of the image: the format, then the mode as 64, 48 and
    // 60000, the crop as 1, 2, 30 and 40, and a closing 0.
    for (uint32_t v : {0x100u, 64u, 48u, 60000u, 1u, 2u, 30u, 40u, 0u})
        append_be32(p, v);
    for (uint32_t i = 0; i < image_bytes; i++)
        p.push_back(uint8_t(i));
    return p;
}

TEST(Replies, GrabImagesOnlyGoWhereTheyFit)
{
    struct Case {
        const char *what;
        uint32_t buffer_size; // 0 with have_buffer: a buffer of no size
        bool have_buffer;
        int32_t status;
        uint32_t length;
    };
    const Case cases[] = {
        {"fits the caller's buffer", 16, true, 0, 16},
        {"larger than the caller's buffer", 15, true, 3, 0},
        {"a caller's buffer of no size", 0, true, 3, 0},
        {"no buffer: one is allocated", 0, false, 0, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The 0xEE lies outside the stated length of 36 + 16. Reading it next, further down,
        // proves that exactly the image was consumed, even when it did not fit.
        Bytes p = concat({grab_reply(16), {0xEE}});
        Input in(p);
        uint8_t area[16];
        memset(area, 0x77, sizeof(area));
        CapkitFrame f = {};
        // The pointer, not the size, tells a caller's buffer from none: non-null with size 0 gives
        // status 3, while null makes the decoder allocate.
        f.data = c.have_buffer ? area : nullptr;
        f.size = c.buffer_size;
        ASSERT_TRUE(ksn_decode_grab(in.stream, 36 + 16, &f));
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.length, c.length);
        EXPECT_EQ(f.format, 0x100u);
        EXPECT_EQ(f.mode.width, 64);
        EXPECT_EQ(f.mode.rate, 60000);
        EXPECT_EQ(f.crop.x, 1);
        EXPECT_EQ(f.crop.height, 40);
        if (c.length) {
            EXPECT_EQ(f.data[15], 15);
        }
        if (c.have_buffer && c.status == 3) {
            EXPECT_EQ(area[0], 0x77) << "nothing copied";
        }
        EXPECT_EQ(stream_getc(in.stream), 0xEE) << "the image was read or skipped whole";
        // An image the decoder allocated belongs to the caller, who releases it with mem_free.
        if (!c.have_buffer)
            mem_free(f.data);
    }
}

TEST(Replies, SizesBeyondTheirCeilingsAllocateNothing)
{
    Bytes p = grab_reply(0);
    CapkitFrame f = {};
    Input in(p);
    // The stated image is one byte over KSN_IMAGE_MAX, although the stream holds just the 36 bytes
    // ahead of it. A null f.data afterwards shows that the stated size alone did not lead to an
    // allocation.
    EXPECT_FALSE(ksn_decode_grab(in.stream, 36 + KSN_IMAGE_MAX + 1, &f));
    EXPECT_EQ(f.data, nullptr);

    Vector v;
    vector_init(&v, 0, nullptr, vector_free_element);
    Input none(Bytes{});
    EXPECT_FALSE(ksn_decode_mode_entries(none.stream, (KSN_MODE_ENTRIES_MAX + 1) * 24, &v));
    EXPECT_FALSE(ksn_decode_mode_entries(none.stream, 25, &v)) << "not a multiple of 24";
    char *text = nullptr;
    EXPECT_FALSE(ksn_decode_text(none.stream, KSN_TEXT_MAX + 1, &text));
    EXPECT_EQ(text, nullptr);
    vector_destroy(&v);
}

Bytes name_entry(uint32_t first, const std::string &name, uint16_t kind)
{
    // An entry is three u32, the name with its NUL, two u16 and a u32: 21 bytes plus the name's
    // length, so 24 for "one".
    Bytes e;
    for (uint32_t v : {first, first + 1, first + 2})
        append_be32(e, v);
    e.insert(e.end(), name.begin(), name.end());
    e.push_back(0);
    append_be16(e, kind);
    append_be16(e, 0x0B0C);
    append_be32(e, 0xDEADBEEF);
    return e;
}

Bytes cut(Bytes b, size_t n)
{
    // n must not exceed the size of b, since the unsigned subtraction would wrap to a huge size.
    b.resize(b.size() - n);
    return b;
}

TEST(Replies, NameList)
{
    struct Case {
        const char *what;
        Bytes payload;
        bool ok;
        std::vector<std::string> names;
    };
    // Ending on another kind counts as success and keeps the entries before it, even though "x"
    // behind it is well formed. Damaged entries fail the whole decode. Cutting 2 bytes off the
    // last one leaves half of its closing u32.
    const Case cases[] = {
        // The count is only a hint: 0xFFFF with two entries reserves for two.
        {"two entries", concat({{0xFF, 0xFF}, name_entry(1, "one", 2), name_entry(4, "two", 2)}), true,
         {"one", "two"}},
        {"a kind other than 2 ends the list",
         concat({{0, 2}, name_entry(1, "one", 2), name_entry(4, "two", 3), name_entry(7, "x", 2)}), true,
         {"one"}},
        {"a name without its NUL", concat({{0, 1}, Bytes(12, 1), Bytes(40, 'a')}), false, {}},
        {"a name of 256 characters", concat({{0, 1}, name_entry(1, std::string(256, 'n'), 2)}), false, {}},
        {"an entry cut short", concat({{0, 1}, cut(name_entry(1, "one", 2), 2)}), false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Vector v;
        vector_init(&v, 0, nullptr, vector_free_element);
        Input in(c.payload);
        EXPECT_EQ(ksn_decode_name_list(in.stream, uint32_t(c.payload.size()), &v), c.ok);
        std::vector<std::string> names;
        for (int i = 0; i < vector_size(&v); i++) {
            auto *e = static_cast<KsnNameEntry *>(vector_get(&v, i));
            names.push_back(e->name);
            EXPECT_EQ(e->kind, 2);
            // The bytes built by name_entry carry no such field; the decoder supplies the 8.
            EXPECT_EQ(e->size, 8);
            EXPECT_EQ(e->extra, 0x0B0C);
            EXPECT_EQ(e->last, 0xDEADBEEFu);
        }
        // In the failing cases the bad entry comes first, and the expected empty list shows that
        // it was not added half decoded.
        EXPECT_EQ(names, c.names);
        EXPECT_LE(v.capacity, 4) << "nothing reserved beyond what the payload holds";
        vector_destroy(&v);
    }
}

TEST(Replies, SerialIsATerminatedCopyOfItsField)
{
    Bytes full(32, 'S');
    // The field may fill its 32 bytes without a NUL, so the destination needs one byte more for
    // the terminator.
    char serial[KSN_SERIAL_SIZE + 1];
    Input in(full);
    ASSERT_TRUE(ksn_decode_serial(in.stream, 32, serial));
    EXPECT_EQ(std::string(serial), std::string(32, 'S'));
    Input short_in(full);
    EXPECT_FALSE(ksn_decode_serial(short_in.stream, 31, serial));
}

// ---- Values -----------------------------------------------------------------

TEST(Values, FrameRatesInSixteenDotSixteen)
{
    struct Case {
        double rate;
        uint32_t wire;
    };
    // The wire value is the rate times 65536 with the fraction dropped: 29.97 gives 1964113.92,
    // which becomes 1964113 or 0x001DF851, where rounding would give one more. Negative rates and
    // NaN become 0, and a rate too large for 32 bits is held at the maximum.
    const Case cases[] = {
        {29.97, 0x001DF851}, {25.0, 0x00190000}, {0.5, 0x00008000}, {0.0, 0},
        {-3.0, 0},           {NAN, 0},          {1e9, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(ksn_rate_to_wire(c.rate), c.wire);
    }
    EXPECT_DOUBLE_EQ(ksn_rate_from_wire(0x00190000), 25.0);
}

Bytes md5_of(const Bytes &b)
{
    uint8_t d[16];
    md5_digest(b.data(), b.size(), d);
    return Bytes(d, d + 16);
}

TEST(Values, LoginDigest)
{
    const Bytes challenge = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    // MD5 of the empty text, as RFC 1321 gives it.
    const Bytes md5_empty = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                             0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    uint8_t d[16];
    // A null password counts as the empty text and a null user adds nothing, so what gets hashed
    // is the challenge followed by the MD5 of the empty text.
    ksn_auth_digest(challenge.data(), challenge.size(), nullptr, nullptr, false, d);
    EXPECT_EQ(Bytes(d, d + 16), md5_of(concat({challenge, md5_empty})));

    const std::string pw = "s3cret", user = "admin";
    Bytes p = md5_of(Bytes(pw.begin(), pw.end()));
    // The digest is MD5 over the challenge, the 16 raw bytes of the password's MD5, and the user
    // name without its NUL.
    Bytes expected = md5_of(concat({challenge, p, Bytes(user.begin(), user.end())}));
    ksn_auth_digest(challenge.data(), challenge.size(), user.c_str(), pw.c_str(), false, d);
    EXPECT_EQ(Bytes(d, d + 16), expected);
    // With the flag set, the password argument is taken as those 16 raw digest bytes and is not
    // hashed again.
    ksn_auth_digest(challenge.data(), challenge.size(), user.c_str(), p.data(), true, d);
    EXPECT_EQ(Bytes(d, d + 16), expected) << "a kept digest logs in as its password does";
}

// ---- Discovery answers --------------------------------------------------------

Bytes answer(uint32_t cookie, size_t size = 55, uint8_t marker = 1)
{
    // The fields add up to 1 + 4 + 4 + 4 + 32 + 5 * 2 = 55 bytes, with the name at offset 13.
    Bytes a = {marker};
    append_be32(a, cookie);
    append_be32(a, 18);         // product type
    append_be32(a, 0x01020304); // value
    for (int i = 0; i < 32; i++)
        a.push_back(uint8_t('A' + i % 26)); // a name filling all 32 bytes
    for (uint16_t v : {11, 12, 13, 5557, 99})
        append_be16(a, v);
    // A smaller size cuts the last field, as 54 does to the final u16; a larger one pads with
    // 0xEE.
    a.resize(size, 0xEE);
    return a;
}

TEST(Discovery, AnswersAreCheckedAndKeptAsReceived)
{
    const uint32_t cookie = 0xC0FFEE01;
    KsnDiscoveryReply r;
    struct Case {
        const char *what;
        Bytes datagram;
        bool valid;
    };
    const Case cases[] = {
        {"55 bytes", answer(cookie), true},
        {"longer: read for its 55 bytes", answer(cookie, 64), true},
        {"54 bytes", answer(cookie, 54), false},
        {"no bytes", Bytes{}, false},
        {"marker 0", answer(cookie, 55, 0), false},
        {"another cookie", answer(cookie + 1), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The address is handed in separately because the datagram does not contain it; it comes
        // back as r.address.
        EXPECT_EQ(ksn_discovery_parse(c.datagram.data(), c.datagram.size(), cookie, 0xC6336402, &r),
                  c.valid);
    }
    ASSERT_TRUE(ksn_discovery_parse(answer(cookie).data(), 55, cookie, 0xC6336402, &r));
    EXPECT_EQ(r.address, 0xC6336402u);
    EXPECT_EQ(r.product_type, 18u);
    EXPECT_EQ(r.value, 0x01020304u);
    EXPECT_EQ(r.values[0], 11);
    EXPECT_EQ(r.values[2], 13);
    EXPECT_EQ(r.port, 5557);
    EXPECT_EQ(r.last_value, 99);
    EXPECT_EQ(memcmp(r.name, answer(cookie).data() + 13, 32), 0) << "all 32 bytes, as received";
    char name[33];
    // Filling with 'x' first means that a length of 32 can only come from a terminator written at
    // name[32].
    memset(name, 'x', sizeof(name));
    ksn_discovery_reply_name(&r, name);
    EXPECT_EQ(strlen(name), 32u);
}

TEST(Discovery, RecordsCompareByFieldsNotPadding)
{
    KsnDiscoveryReply a, b;
    memset(&a, 0x00, sizeof(a));
    memset(&b, 0xFF, sizeof(b)); // different padding
    ASSERT_TRUE(ksn_discovery_parse(answer(7).data(), 55, 7, 1, &a));
    b = a;
    // This has to follow the assignment, which may copy the padding as well. The two bytes from
    // offset 54 are taken to be tail padding, so a field placed there by a change to the struct
    // would make the equality check fail.
    memset(reinterpret_cast<uint8_t *>(&b) + 54, 0xAB, 2);
    EXPECT_TRUE(ksn_discovery_reply_equal(&a, &b));
    // One changed field is enough to make the records differ, which rules out a comparison that
    // accepts everything.
    b.values[1]++;
    EXPECT_FALSE(ksn_discovery_reply_equal(&a, &b));
}

} // namespace
