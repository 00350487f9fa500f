// Stream: push-back and counters, line reading, skipping, formatted output,
// chains, the hex dump, and the stdio, memory and window kinds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clib/buffer.h"
#include "clib/mem.h"
#include "clib/stream.h"
#include "clib/zipstream.h"

namespace {

// A kind without skip over a string, recording every read it is asked for.
struct Scripted {
    // Must stay the first member: the operations below receive a Stream pointer and cast it to
    // Scripted.
    Stream stream;
    // A pointer, like reads, because the struct comes from mem_alloc_zeroed() and no constructor
    // runs for its members. ScriptedStream owns both objects.
    std::string *data;
    size_t pos;
    std::vector<int64_t> *reads;
    // Independent of pos, so a test can claim the end while data remains. It starts out false from
    // the zeroed allocation.
    bool at_end; // what its eof operation answers
};

int64_t scripted_read(Stream *s, void *buffer, int64_t n)
{
    auto *k = reinterpret_cast<Scripted *>(s);
    // Records the size asked for, before it is cut to what is left, so tests can see how the
    // generic layer splits its requests.
    k->reads->push_back(n);
    // Gives a short count near the end of the data and 0 once it is used up.
    size_t take = std::min<size_t>(static_cast<size_t>(n), k->data->size() - k->pos);
    memcpy(buffer, k->data->data() + k->pos, take);
    k->pos += take;
    return static_cast<int64_t>(take);
}

bool scripted_eof(Stream *s)
{
    return reinterpret_cast<Scripted *>(s)->at_end;
}

void scripted_close(Stream *) {}
// Pairs with the mem_alloc_zeroed() in the ScriptedStream constructor. The strings belong to
// ScriptedStream, so nothing else is released.
void scripted_free(Stream *s) { mem_free(s); }

// Operations not assigned here stay empty. The missing skip is what makes stream_skip() fall back
// to reading.
const StreamOps scripted_ops = [] {
    StreamOps ops{};
    ops.read = scripted_read;
    ops.eof = scripted_eof;
    ops.close = scripted_close;
    ops.free = scripted_free;
    return ops;
}();

// Owns the Stream together with the data and log it points to. Do not copy or move an object: k
// would still point into the old one, and both destructors would delete the same Stream.
struct ScriptedStream {
    std::string data;
    std::vector<int64_t> reads;
    Scripted *k;
    explicit ScriptedStream(std::string content) : data(std::move(content))
    {
        k = static_cast<Scripted *>(mem_alloc_zeroed(sizeof(Scripted)));
        stream_init(&k->stream, "scripted", false, &scripted_ops);
        k->data = &data;
        k->reads = &reads;
    }
    // The destructor body runs before the members are destroyed, so data and reads still exist
    // while the Stream is being deleted.
    ~ScriptedStream() { stream_delete(&k->stream); }
    Stream *s() { return &k->stream; }
};

// Makes a single stream_read() call, so a short read shows up as a short string. End (0) and
// failure (-1) both give an empty one; tests that must tell them apart call stream_read()
// directly.
std::string read_string(Stream *s, int64_t n)
{
    std::string out(static_cast<size_t>(n), '\0');
    int64_t got = stream_read(s, &out[0], n);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

std::string memout_text(Stream *s)
{
    // Takes the length from the Stream, as the stored bytes need not end in a NUL.
    return std::string(static_cast<const char *>(memstream_data(s)), memstream_size(s));
}

}  // namespace

TEST(StreamPushBack, UnreadIsReadFirstInOrderAndCounted)
{
    ScriptedStream src("xyz");
    Stream *s = src.s();
    EXPECT_EQ(stream_getc(s), 'x');
    EXPECT_EQ(stream_bytes_read(s), 1);
    EXPECT_EQ(stream_unread(s, "abc", 3), 3);
    // Pushing back lowers the counter: 1 - 3 = -2. It may go below zero because more was pushed
    // back than had been read, and reading the three bytes again restores 1.
    EXPECT_EQ(stream_bytes_read(s), -2);
    EXPECT_EQ(stream_getc(s), 'a');
    EXPECT_EQ(stream_getc(s), 'b');
    EXPECT_EQ(stream_getc(s), 'c');
    EXPECT_EQ(stream_bytes_read(s), 1);
    EXPECT_EQ(read_string(s, 5), "yz");

    // Eight are held; the ninth is refused.
    EXPECT_EQ(stream_unread(s, "12345678", 8), 8);
    EXPECT_FALSE(stream_ungetc(s, '9'));
    EXPECT_EQ(read_string(s, 8), "12345678");
}

TEST(StreamPushBack, AtTheEndOnlyPushedBytesAreServed)
{
    ScriptedStream src("more");
    // While eof answers true, the read operation must not be called at all, hence the empty log
    // below.
    src.k->at_end = true;
    stream_unread(src.s(), "ab", 2);
    EXPECT_EQ(read_string(src.s(), 5), "ab");
    EXPECT_TRUE(src.reads.empty());

    src.k->at_end = false;
    stream_unread(src.s(), "ab", 2);
    EXPECT_EQ(read_string(src.s(), 5), "abmor");
    // Of the five bytes two come from the push-back, so the read operation is asked for the other
    // three in one call.
    EXPECT_EQ(src.reads, std::vector<int64_t>({3}));
}

TEST(StreamRead, RefusesWhatTheFlagsForbid)
{
    Stream *s = stream_open_memio();
    char c = 'q';
    EXPECT_EQ(stream_read(s, &c, -1), -1);
    stream_clear_flags(s, STREAM_READABLE);
    EXPECT_EQ(stream_write(s, "a", 1), 1);
    EXPECT_EQ(stream_read(s, &c, 1), -1);
    EXPECT_EQ(stream_getc(s), -1);
    stream_set_flags(s, STREAM_READABLE);
    stream_clear_flags(s, STREAM_WRITABLE);
    EXPECT_EQ(stream_write(s, "b", 1), -1);
    // The failure values differ: stream_write() and stream_printf() give -1, stream_puts() gives
    // 0.
    EXPECT_EQ(stream_puts(s, "b"), 0);
    EXPECT_EQ(stream_printf(s, "%d", 1), -1);
    // The byte written while reading was forbidden is still there, and the refused writes added
    // nothing after it.
    EXPECT_EQ(stream_getc(s), 'a');
    // Only the low byte of flags is the caller's.
    stream_clear_flags(s, STREAM_OPEN);
    EXPECT_TRUE(stream_flags(s) & STREAM_OPEN);
    stream_delete(s);
}

TEST(StreamReadLine, SplitsLinesAndDropsTheirEnds)
{
    std::string long_line(200, 'x');
    // The input is a std::string so that it can hold a NUL. The last row needs the explicit length
    // of 6, or construction would stop after "ab".
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"ab\r\ncd", {"ab", "cd"}},
        {"\n\nx\n", {"", "", "x"}},
        {long_line + "\n" + long_line, {long_line, long_line}},
        {"cr\r", {"cr\r"}},                       // not a line end without the newline
        {std::string("ab\0cd\n", 6), {"ab"}},     // a NUL ends the line and stays unread
    };
    for (const Case &c : cases) {
        Stream *s = stream_open_memin(c.input.data(), c.input.size());
        StrBuf line;
        strbuf_init_empty(&line);
        std::vector<std::string> got;
        // Each line is copied into got before the next call is handed the same StrBuf. With the
        // NUL row, the second call finds the unread NUL first and returns null, which ends the
        // loop with "cd" never reached.
        while (const char *text = stream_read_line(s, &line))
            got.emplace_back(text);
        EXPECT_EQ(got, c.lines) << c.input;
        strbuf_destroy(&line);
        stream_delete(s);
    }
}

TEST(StreamGets, KeepsTheNewlineAndTerminates)
{
    Stream *s = stream_open_memin("abc\ndef", 7);
    // Room for two characters and the terminator, so "abc\n" takes two calls: "ab", then "c\n".
    char line[3];
    EXPECT_TRUE(stream_gets(s, line, sizeof(line)));
    EXPECT_STREQ(line, "ab");
    EXPECT_TRUE(stream_gets(s, line, sizeof(line)));
    EXPECT_STREQ(line, "c\n");
    // With size 0 there is no room even for the terminator, so the call fails. With size 1, below,
    // it succeeds with an empty string.
    EXPECT_FALSE(stream_gets(s, line, 0));
    EXPECT_TRUE(stream_gets(s, line, 1));  // filled: no room for any byte
    EXPECT_STREQ(line, "");
    stream_delete(s);
}

TEST(StreamSkip, ReadsInPiecesWithoutASkipOperation)
{
    // The piece size depends on the amount: 300 is read in pieces of 256 (256 + 44), 600 in one
    // go, and 30000 in pieces of 12000 (12000 + 12000 + 6000).
    struct Case {
        int64_t n;
        std::vector<int64_t> reads;
    } cases[] = {
        {300, {256, 44}},
        {600, {600}},
        {30000, {12000, 12000, 6000}},
    };
    for (const Case &c : cases) {
        // More data than the largest skip, so no read comes up short and the log shows just the
        // splitting.
        ScriptedStream src(std::string(40000, 'z'));
        EXPECT_EQ(stream_skip(src.s(), c.n), c.n);
        EXPECT_EQ(src.reads, c.reads) << c.n;
        // Skipped bytes count as read.
        EXPECT_EQ(stream_bytes_read(src.s()), c.n);
    }
    ScriptedStream short_source("0123456789");
    EXPECT_FALSE(stream_skip_all(short_source.s(), 20));
}

TEST(StreamWrite, PutsPutcAndPrintf)
{
    char area[4];
    Stream *s = stream_open_memout_fixed(area, sizeof(area));
    // An empty string gives 1, since 0 stands for failure.
    EXPECT_EQ(stream_puts(s, ""), 1);
    // Writing a NUL this way reports success but stores nothing, as the byte counter on the next
    // line shows.
    EXPECT_EQ(stream_putc(s, 0), 1);
    EXPECT_EQ(stream_bytes_written(s), 0);
    // The result is not the number of bytes stored: "abcd" goes in and 2 comes back.
    EXPECT_EQ(stream_puts(s, "abcdef"), 2);  // four fit
    EXPECT_EQ(stream_puts(s, "g"), 0);
    EXPECT_EQ(memout_text(s), "abcd");
    stream_delete(s);

    s = stream_open_memout(-1);
    EXPECT_EQ(stream_printf(s, "%s-%03d", "n", 7), 5);
    EXPECT_EQ(stream_printf(s, "%c", 'x'), 1);
    EXPECT_EQ(memout_text(s), "n-007x");
    // Adds up both calls, 5 for "n-007" and 1 for "x".
    EXPECT_EQ(stream_bytes_written(s), 6);
    stream_delete(s);
}

TEST(StreamCopy, CopiesAllOrACount)
{
    std::string text(3000, 'q');
    Stream *in = stream_open_memin(text.data(), text.size());
    Stream *out = stream_open_memout(-1);
    // A count stops the copy early and leaves in where it is, so the next call carries on with the
    // other 1500 bytes.
    EXPECT_EQ(stream_copy(in, out, 1500), 1500);
    EXPECT_EQ(stream_copy_all(in, out), 1500);
    EXPECT_EQ(memout_text(out), text);
    EXPECT_EQ(stream_copy_all(in, out), -1);  // memin keeps failing after its end was seen
    stream_delete(in);
    stream_delete(out);
}

TEST(StreamChain, NameDescriptorAndFlagsWalkTheChain)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    Stream *file = stream_open_stdio(f, "frames.bin");
    Stream *zip = stream_open_zip(file, ZIP_WRITE);
    // The chain is window over zip over file. The calls below are made at the top and answered by
    // whichever Stream further down has the answer.
    Stream *window = stream_open_limited(zip, 10);
    EXPECT_STREQ(stream_name(zip), "zip");
    // Clearing the name lets the lookup pass through zip. Until then it would have stopped at
    // "zip" and not reached the file's name.
    ASSERT_TRUE(stream_set_name(zip, nullptr));
    EXPECT_STREQ(stream_name(window), "frames.bin");
    EXPECT_EQ(stream_fd(window), fileno(f));
    // Looks at the window alone, which has no descriptor, while stream_fd() above went down to the
    // file.
    EXPECT_EQ(stream_fd_own(window), -1);
    EXPECT_TRUE(stream_is_file(window));
    EXPECT_FALSE(stream_no_read_ahead(window));
    // Set on the lowest Stream, yet seen from the top, so a reader anywhere in the chain can find
    // out about it.
    stream_set_flags(file, STREAM_NO_READ_AHEAD);
    EXPECT_TRUE(stream_no_read_ahead(window));
    EXPECT_EQ(stream_underlying(window), zip);

    // Detaching first means that the deletion frees the window alone and leaves zip open.
    stream_detach(window);
    EXPECT_FALSE(stream_flags(window) & (STREAM_OPEN | STREAM_ATTACHED));
    stream_delete(window);
    EXPECT_TRUE(stream_write_all(zip, "data", 4));  // still usable after the window went
    stream_delete(zip);                              // deletes the file Stream too

    Stream *plain = stream_open_memio();
    // Goes through std::string because EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_EQ(stream_name(plain), std::string("memio"));
    ASSERT_TRUE(stream_set_name(plain, nullptr));
    // There is no Stream below to supply a name, so the result is null and callers that print it
    // need stream_name_or_empty().
    EXPECT_EQ(stream_name(plain), nullptr);
    EXPECT_STREQ(stream_name_or_empty(plain), "");
    stream_delete(plain);
}

TEST(StreamHexDump, CutDumpsShowTheMarkerAndTheRestLine)
{
    std::string bytes;
    for (int i = 0; i < 100; i++)
        bytes += static_cast<char>('A' + i % 26);
    struct Case {
        // length is the size of the data and maximum the number of bytes shown. Rows hold 16
        // bytes, so 20 bytes fill one row and four places of the next. With 100 bytes cut at 20,
        // the marker follows the fourth byte, and the last line carries the next row's offset,
        // 0x120, not 0x114.
        uint64_t length, maximum;
        std::string expected;
    } cases[] = {
        {20, 20,
         "   0100: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50     ABCDEFGHIJKLMNOP\n"
         "   0110: 51 52 53 54                                         QRST            \n"},
        {100, 20,
         "   0100: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50     ABCDEFGHIJKLMNOP\n"
         "   0110: 51 52 53 54  ...                                    QRST            \n"
         "   0120: ...\n"},
    };
    for (const Case &c : cases) {
        Stream *out = stream_open_memout(-1);
        stream_hex_dump(out, bytes.data(), 0x100, c.length, c.maximum);
        EXPECT_EQ(memout_text(out), c.expected);
        stream_delete(out);
    }
}

TEST(MemoryStream, MemioEndsAndResumesAfterAWrite)
{
    Stream *s = stream_open_memio();
    EXPECT_EQ(stream_write(s, "abc", 3), 3);
    EXPECT_EQ(read_string(s, 2), "ab");
    // Fewer bytes than asked for is not yet the end. That takes a read which finds nothing.
    EXPECT_EQ(read_string(s, 5), "c");
    char area[5];
    EXPECT_EQ(stream_read(s, area, 5), 0);
    EXPECT_TRUE(stream_eof(s));
    EXPECT_EQ(stream_read(s, area, 5), -1);
    // New data lifts the end state, so the reads that had begun to fail work again.
    EXPECT_EQ(stream_write(s, "d", 1), 1);
    EXPECT_FALSE(stream_eof(s));
    EXPECT_EQ(read_string(s, 5), "d");
    EXPECT_EQ(stream_write(s, "x", -1), -1);
    stream_delete(s);
}

TEST(MemoryStream, FixedMemoutFailsUntilReset)
{
    char area[4];
    Stream *s = stream_open_memout_fixed(area, sizeof(area));
    EXPECT_EQ(stream_write(s, "abcdef", 6), 4);
    EXPECT_EQ(stream_write(s, "g", 1), -1);
    EXPECT_EQ(stream_write(s, "", 0), -1);  // the failure sticks
    // Flushing succeeds even though writes are failing, so its result says nothing about lost
    // bytes.
    EXPECT_TRUE(stream_flush(s));
    EXPECT_EQ(memstream_size(s), 4u);
    EXPECT_EQ(memcmp(memstream_data(s), "abcd", 4), 0);
    char c;
    EXPECT_EQ(stream_read(s, &c, 1), -1);  // not readable
    // Clears the failure and starts again at the front of the area, so "xy" lands where "ab" was.
    memstream_reset(s);
    EXPECT_EQ(stream_write(s, "xy", 2), 2);
    EXPECT_EQ(memcmp(area, "xy", 2), 0);
    stream_delete(s);

    // A limit given to the growing kind acts like the fixed area: a short count first, then -1.
    s = stream_open_memout(3);
    EXPECT_EQ(stream_write(s, "12345", 5), 3);
    EXPECT_EQ(stream_write(s, "6", 1), -1);
    stream_delete(s);
}

TEST(MemoryStream, MeminEndsOnlyWhenAReadFindsNothing)
{
    const char bytes[3] = {'1', '2', '3'};
    Stream *s = stream_open_memin(bytes, 3);
    char area[8];
    EXPECT_FALSE(stream_eof(s));
    EXPECT_EQ(stream_read(s, area, 3), 3);
    // All three bytes are gone, but the Stream does not know it until a read returns 0. Loops that
    // test stream_eof() must therefore expect one empty read.
    EXPECT_FALSE(stream_eof(s));
    EXPECT_EQ(stream_read(s, area, 3), 0);
    EXPECT_TRUE(stream_eof(s));
    EXPECT_EQ(stream_write(s, "x", 1), -1);
    EXPECT_TRUE(stream_is_memory(s));
    stream_delete(s);
}

TEST(MemoryStream, MembufSharesOrOwnsTheCallersBuffer)
{
    Buffer b;
    buffer_init(&b);
    // With 0 the Buffer stays the caller's and is usable after the Stream is deleted. With 1,
    // further down, the Stream frees it.
    Stream *s = stream_open_membuf(&b, 0);
    EXPECT_EQ(stream_write(s, "hello", 5), 5);
    EXPECT_EQ(buffer_size(&b), 5u);
    // Skipping uses up bytes just as reading does, so "he" is gone from the text read next.
    EXPECT_EQ(stream_skip(s, 2), 2);
    EXPECT_EQ(read_string(s, 10), "llo");
    stream_delete(s);
    EXPECT_EQ(buffer_put(&b, "still mine", 10, 1), 10u);
    buffer_destroy(&b);

    Stream *owner = stream_open_membuf(buffer_new(), 1);  // freed with the Stream
    EXPECT_EQ(stream_write(owner, "x", 1), 1);
    stream_delete(owner);
}

TEST(MemoryStream, ReadBufferAppendsInPieces)
{
    std::string text(2500, 'r');
    Stream *s = stream_open_memin(text.data(), text.size());
    Buffer b;
    buffer_init(&b);
    EXPECT_EQ(stream_read_buffer(s, &b, 1100), 1100);
    // A negative count reads to the end: 2500 - 1100 = 1400. The bytes are appended after those
    // already in the Buffer.
    EXPECT_EQ(stream_read_buffer(s, &b, -1), 1400);
    EXPECT_EQ(buffer_size(&b), 2500u);
    buffer_destroy(&b);
    stream_delete(s);

    buffer_init(&b);
    b.max_size = 100;
    s = stream_open_memin(text.data(), text.size());
    EXPECT_EQ(stream_read_buffer(s, &b, -1), 100);  // as far as the ceiling allows
    EXPECT_EQ(stream_getc(s), 'r');                 // nothing more was taken
    buffer_destroy(&b);
    stream_delete(s);
}

TEST(WindowStream, ReadsAtMostItsLimit)
{
    std::string text;
    for (int i = 0; i < 25; i++)
        text += static_cast<char>('a' + i);
    Stream *base = stream_open_memin(text.data(), text.size());
    Stream *w = stream_open_limited(base, 10);
    EXPECT_EQ(stream_name(w), std::string("memin"));
    EXPECT_EQ(read_string(w, 4), "abcd");
    EXPECT_EQ(read_string(w, 4), "efgh");
    EXPECT_FALSE(stream_eof(w));
    EXPECT_EQ(read_string(w, 4), "ij");
    // The end shows as soon as the limit is used up (4 + 4 + 2), without the empty read that a
    // memin needs.
    EXPECT_TRUE(stream_eof(w));
    char area[4];
    EXPECT_EQ(stream_read(w, area, 4), 0);
    EXPECT_EQ(stream_read(w, area, 4), -1);
    EXPECT_TRUE(stream_limited_skip_rest(w));
    EXPECT_EQ(stream_bytes_read(base), 10);

    // Opens a new window of ten bytes at the point the wrapped Stream has reached.
    ASSERT_TRUE(stream_limited_reset(w, 10));
    EXPECT_EQ(read_string(w, 3), "klm");
    // Three of the ten were read, so seven are skipped and the base moves from 13 to 20.
    EXPECT_TRUE(stream_limited_skip_rest(w));  // skips the 7 left
    EXPECT_TRUE(stream_limited_skip_rest(w));  // and nothing more
    EXPECT_EQ(stream_bytes_read(base), 20);

    ASSERT_TRUE(stream_limited_reset(w, 10));
    EXPECT_EQ(read_string(w, 10), "uvwxy");  // the wrapped Stream ran out
    // Fails at once instead of first returning 0, because the previous read already met the end of
    // the base inside the window.
    EXPECT_EQ(stream_read(w, area, 1), -1);
    ASSERT_TRUE(stream_limited_reset(w, 10));
    // The base has no ten bytes left to skip, so the rest of the window cannot be passed over.
    EXPECT_FALSE(stream_limited_skip_rest(w));

    EXPECT_FALSE(stream_limited_reset(base, 3));  // not a window
    stream_delete(w);
    EXPECT_TRUE(stream_flags(base) & STREAM_OPEN);  // the window never closes it
    stream_delete(base);
}

TEST(WindowStream, PushBackCountsAgainstTheLimit)
{
    Stream *base = stream_open_memin("0123456789", 10);
    Stream *w = stream_open_limited(base, 4);
    EXPECT_EQ(read_string(w, 3), "012");
    // Gives two bytes back to the allowance: 4 - 3 + 2 = 3. The next read gets the pushed "12" and
    // a single new byte, "3".
    stream_unread(w, "12", 2);
    EXPECT_EQ(read_string(w, 10), "123");
    EXPECT_EQ(stream_write(w, "x", 1), -1);  // writes go to the wrapped memin
    stream_delete(w);
    stream_delete(base);
}

class StdioStream : public testing::Test {
protected:
    std::string path;
    void SetUp() override
    {
        // An array, not a pointer to a literal, since mkstemp() writes the chosen name over the
        // X's.
        char name[] = "/tmp/clib-stdio-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        // Only the name is needed. The tests open the file themselves by path.
        close(fd);
        path = name;
    }
    void TearDown() override { unlink(path.c_str()); }
};

TEST_F(StdioStream, WritesReadsAndReopens)
{
    Stream *s = stream_open(path.c_str(), "w", nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(stream_name(s), path.c_str());
    EXPECT_TRUE(stream_is_file(s));
    EXPECT_GE(stream_fd(s), 0);
    EXPECT_EQ(stream_printf(s, "line %d\n", 1), 7);
    EXPECT_TRUE(stream_flush(s));
    // The same Stream object goes on with a new file handle and mode, and its counters start again
    // from zero.
    EXPECT_TRUE(stream_reopen(s, path.c_str(), "r"));
    EXPECT_EQ(stream_bytes_written(s), 0);
    StrBuf line;
    strbuf_init_empty(&line);
    EXPECT_STREQ(stream_read_line(s, &line), "line 1");
    EXPECT_EQ(stream_read_line(s, &line), nullptr);
    EXPECT_TRUE(stream_eof(s));
    // A failed reopen leaves a Stream that refuses to read, but it still exists and has to be
    // deleted.
    EXPECT_FALSE(stream_reopen(s, "/nonexistent-dir/x", "r"));
    EXPECT_EQ(stream_read(s, &line, 1), -1);
    strbuf_destroy(&line);
    stream_delete(s);
    EXPECT_EQ(stream_open("/nonexistent-dir/x", "r", nullptr), nullptr);
}

TEST_F(StdioStream, DetachingKeepsTheFileOpen)
{
    Stream *in = stream_open_stdio(stdin, "stdin");
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(stream_flags(in) & STREAM_ATTACHED);
    // Without this, deleting the Stream would close the test program's own stdin.
    stream_detach(in);
    stream_delete(in);
    EXPECT_NE(fcntl(fileno(stdin), F_GETFD), -1);

    FILE *f = fopen(path.c_str(), "w");
    Stream *s = stream_open_stdio(f, nullptr);
    // Fetched before the deletion, because f must not be used once the Stream has closed it.
    int fd = fileno(f);
    stream_delete(s);  // without detaching, the FILE is closed
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}
