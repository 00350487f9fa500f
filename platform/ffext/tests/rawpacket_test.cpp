// The rawpacket container: writing, reading back, detection, damage and seeking.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}
#include <ffext.h>

#include "testutil.h"

namespace {

// A packet in comparable form, used both for what is written and for what is read back. The field
// order matters, as the tests fill it with brace lists.
struct TestPacket {
    int stream;
    int64_t pts, dts, duration;
    bool key;
    std::vector<uint8_t> data;
};

// Serves as packet time and as the container's start time. It is not a whole number of
// milliseconds, so rounding to a coarser time base would show up in the comparison.
const int64_t kStart = 1700000000123456LL;

// Makes 18 packets: six rounds of one per stream, each round sharing one timestamp. Payloads of
// streams 0 and 2 grow from 100 to 285 bytes. Stream 2 has key frames in rounds 0 and 3 only, so
// the key flag is tested both ways.
std::vector<TestPacket> samplePackets()
{
    std::vector<TestPacket> v;
    for (int i = 0; i < 6; ++i) {
        int64_t t = kStart + i * 40000; // wall-clock microseconds
        std::vector<uint8_t> data(100 + i * 37);
        for (size_t j = 0; j < data.size(); ++j)
            data[j] = uint8_t(i * 31 + j);
        v.push_back({0, t, t, 40000, true, data}); // MJPEG: every frame is a key frame
        v.push_back({1, t, t, 20000, true, std::vector<uint8_t>(64, uint8_t(i))});
        v.push_back({2, t, t, 40000, i % 3 == 0, std::vector<uint8_t>(data.rbegin(), data.rend())});
    }
    return v;
}

// Writes the packets to a file with a video, an audio and an H.264 stream, in that index order.
// TestPacket::stream refers to it. An ASSERT failing here leaves only this function, so the
// calling test still runs on.
void writeRawpacket(const std::string& path, const std::vector<TestPacket>& packets)
{
    AVFormatContext* oc = nullptr;
    ASSERT_EQ(0, ffext_alloc_output_context2(&oc, nullptr, "rawpacket", path.c_str()));
    ASSERT_STREQ("rawpacket", oc->oformat->name);

    AVStream* v = avformat_new_stream(oc, nullptr);
    v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    v->codecpar->width = 320;
    v->codecpar->height = 240;
    v->codecpar->format = AV_PIX_FMT_YUVJ420P;
    // FFmpeg frees extradata with the codec parameters, so it must come from av_malloc's family,
    // with zeroed padding behind the three bytes.
    v->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(3 + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(v->codecpar->extradata, "\x01\x02\x03", 3);
    v->codecpar->extradata_size = 3;
    v->time_base = {1, 1000000};
    v->avg_frame_rate = {25, 1};

    AVStream* a = avformat_new_stream(oc, nullptr);
    a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codecpar->codec_id = FFEXT_CODEC_ID_RAWPACKET_AUDIO;
    a->codecpar->sample_rate = 48000;
    a->codecpar->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&a->codecpar->ch_layout, 2);
    a->time_base = {1, 1000000};

    AVStream* h = avformat_new_stream(oc, nullptr);
    h->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    h->codecpar->codec_id = AV_CODEC_ID_H264;
    h->codecpar->width = 64;
    h->codecpar->height = 32;
    h->time_base = {1, 1000000};

    ASSERT_GE(avio_open2(&oc->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    // Has to be set before the header is written, since the header carries it; the round-trip test
    // expects it back from the reader.
    oc->start_time_realtime = kStart;
    ASSERT_GE(ffext_write_header(oc, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    for (const auto& p : packets) {
        ASSERT_EQ(0, av_new_packet(pkt, int(p.data.size())));
        // An empty vector may return a null data pointer, and memcpy must not get one even for
        // zero bytes.
        if (!p.data.empty())
            memcpy(pkt->data, p.data.data(), p.data.size());
        pkt->stream_index = p.stream;
        pkt->pts = p.pts;
        pkt->dts = p.dts;
        pkt->duration = p.duration;
        pkt->flags = p.key ? AV_PKT_FLAG_KEY : 0;
        ASSERT_GE(ffext_write_frame(oc, pkt), 0);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    ASSERT_EQ(0, av_write_trailer(oc));
    // Closing flushes the buffered output, so the file is complete by the time a test opens it for
    // reading.
    avio_closep(&oc->pb);
    ffext_free_context(oc);
}

// Reads until av_read_frame() fails and copies each payload, as the packet's own buffer is
// released right after. The final error goes to last_error, so the caller can tell a normal end
// (AVERROR_EOF) from damaged data.
std::vector<TestPacket> readAll(AVFormatContext* ic, int* last_error)
{
    std::vector<TestPacket> out;
    AVPacket* pkt = av_packet_alloc();
    int ret;
    while ((ret = av_read_frame(ic, pkt)) >= 0) {
        out.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->duration,
                       (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                       std::vector<uint8_t>(pkt->data, pkt->data + pkt->size)});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    *last_error = ret;
    return out;
}

void expectSame(const std::vector<TestPacket>& want, const std::vector<TestPacket>& got)
{
    // Must stop here on a mismatch: the loop indexes got by the length of want and would run past
    // the end of a shorter list.
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].stream, got[i].stream) << i;
        EXPECT_EQ(want[i].pts, got[i].pts) << i;
        EXPECT_EQ(want[i].dts, got[i].dts) << i;
        EXPECT_EQ(want[i].duration, got[i].duration) << i;
        EXPECT_EQ(want[i].key, got[i].key) << i;
        EXPECT_EQ(want[i].data, got[i].data) << i;
    }
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Truncates an existing file, which matters where one path is rewritten for several cases: a
// shorter case must not keep the tail of a longer one.
void spit(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

TEST(Rawpacket, RoundTripByNameAndByDetection)
{
    TempDir dir;
    const std::string path = dir.file("a.bin"); // no telling extension
    auto packets = samplePackets();
    writeRawpacket(path, packets);

    // Once with the format named and once with null, where the content must identify it because
    // the .bin extension does not.
    for (bool named : {true, false}) {
        AVFormatContext* ic = nullptr;
        const AVInputFormat* fmt = named ? ffext_find_input_format("rawpacket") : nullptr;
        ASSERT_EQ(0, ffext_open_input(&ic, path.c_str(), fmt, nullptr)) << named;
        EXPECT_STREQ("rawpacket", ic->iformat->name);
        EXPECT_EQ(kStart, ic->start_time_realtime);
        ASSERT_EQ(3u, ic->nb_streams);
        EXPECT_EQ(AV_CODEC_ID_H264, ic->streams[2]->codecpar->codec_id);

        // the first 64-bit word of the codec parameters is the track code
        int32_t code[2];
        // Relies on codec_type and codec_id being the first two members of AVCodecParameters, four
        // bytes each. A change to that layout would break callers that read the pair as one word.
        memcpy(code, ic->streams[0]->codecpar, sizeof(code));
        EXPECT_EQ(AVMEDIA_TYPE_VIDEO, code[0]);
        EXPECT_EQ(AV_CODEC_ID_MJPEG, code[1]);
        memcpy(code, ic->streams[1]->codecpar, sizeof(code));
        // Written as literals so that the numeric values themselves are fixed: a renumbered
        // constant would still match itself but not these.
        EXPECT_EQ(1, code[0]);
        EXPECT_EQ(0x21002, code[1]);

        const AVCodecParameters* vp = ic->streams[0]->codecpar;
        EXPECT_EQ(320, vp->width);
        EXPECT_EQ(240, vp->height);
        EXPECT_EQ(AV_PIX_FMT_YUVJ420P, vp->format);
        ASSERT_EQ(3, vp->extradata_size);
        EXPECT_EQ(0, memcmp(vp->extradata, "\x01\x02\x03", 3));
        EXPECT_EQ(25, ic->streams[0]->avg_frame_rate.num);
        const AVCodecParameters* ap = ic->streams[1]->codecpar;
        EXPECT_EQ(48000, ap->sample_rate);
        EXPECT_EQ(2, ap->ch_layout.nb_channels);
        EXPECT_EQ(AV_SAMPLE_FMT_S16, ap->format);
        EXPECT_EQ(1, ic->streams[1]->time_base.num);
        EXPECT_EQ(1000000, ic->streams[1]->time_base.den);

        int err = 0;
        auto got = readAll(ic, &err);
        // A clean end must be reported as AVERROR_EOF, so a read error after the last packet would
        // fail here even with every packet intact.
        EXPECT_EQ(AVERROR_EOF, err);
        expectSame(packets, got);
        avformat_close_input(&ic);
        EXPECT_EQ(nullptr, ic);
    }
}

// With reused buffers the packets are the same, across the size classes, the
// plain allocation below and above them, and a payload that ends a class; a
// buffer released comes back for the next packet of its class, padded with zeros.
TEST(Rawpacket, ReusedBuffersGiveTheSamePackets)
{
    TempDir dir;
    const std::string path = dir.file("sizes.rawpacket");
    std::vector<TestPacket> packets;
    // FFmpeg's 64 bytes of padding bring 960 to exactly 1024, with 959 and 961 on either side. The
    // order matters too: the reuse checks below refer to the 8192-byte packets by their positions
    // 6, 7, 10 and 12.
    const int sizes[] = {0, 100, 959, 960, 961, 5000, 8192, 8192, 8000, 30000, 8192, 2 << 20, 8192};
    int64_t t = kStart;
    for (int size : sizes) {
        std::vector<uint8_t> data(static_cast<size_t>(size));
        for (size_t j = 0; j < data.size(); ++j)
            data[j] = uint8_t(j * 7 + size);
        packets.push_back({0, t, t, 40000, true, data});
        t += 40000;
    }
    writeRawpacket(path, packets);

    // The same file is read with reuse off and on, and both runs must give identical packets.
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse);
        AVFormatContext* ic = nullptr;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "reuse_buffers", reuse ? "1" : "0", 0);
        ASSERT_EQ(0, ffext_open_input(&ic, path.c_str(), ffext_find_input_format("rawpacket"), &options));
        EXPECT_EQ(nullptr, av_dict_get(options, "reuse_buffers", nullptr, 0)) << "the demuxer takes the option";
        av_dict_free(&options);
        int err = 0;
        expectSame(packets, readAll(ic, &err));
        EXPECT_EQ(AVERROR_EOF, err);
        avformat_close_input(&ic);
    }

    AVFormatContext* ic = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "reuse_buffers", "1", 0);
    ASSERT_EQ(0, ffext_open_input(&ic, path.c_str(), ffext_find_input_format("rawpacket"), &options));
    av_dict_free(&options);
    AVPacket* pkt = av_packet_alloc();
    // Keeps packet 7 referenced while later ones are read, so its buffer cannot be handed out
    // again.
    AVPacket* held = av_packet_alloc();
    // Used as an address to compare and not read through, since its packet may already have been
    // released.
    const uint8_t* previous8192 = nullptr;
    std::vector<uint8_t> zeros(AV_INPUT_BUFFER_PADDING_SIZE, 0);
    for (size_t i = 0; av_read_frame(ic, pkt) >= 0; ++i) {
        ASSERT_LT(i, packets.size());
        ASSERT_EQ(size_t(pkt->size), packets[i].data.size()) << i;
        ASSERT_NE(pkt->buf, nullptr) << i;
        // Decoders may read past the payload, so the buffer must have room for the padding. A
        // reused buffer can hold old bytes there, which is why the next check looks for zeros.
        EXPECT_GE(pkt->buf->size, size_t(pkt->size) + AV_INPUT_BUFFER_PADDING_SIZE) << i;
        EXPECT_EQ(std::vector<uint8_t>(pkt->data + pkt->size, pkt->data + pkt->size + zeros.size()), zeros) << i;
        if (pkt->size == 8192) {
            // The first two 8192-byte packets in a row come back to back; the
            // third is read while the second is still held, so it takes another.
            if (i == 7) {
                EXPECT_EQ(pkt->data, previous8192);
            } else if (i == 10) {
                EXPECT_NE(pkt->data, held->data);
            } else if (i == 12) {
                // Packet 10 was released at the end of its round, so packet 12 gets that buffer
                // back, even though a 2 MiB packet was read in between.
                EXPECT_EQ(pkt->data, previous8192);
            }
            previous8192 = pkt->data;
        }
        if (i == 7) {
            // Moving the reference leaves pkt blank and ready for the next read, so this round
            // skips the unref below.
            av_packet_move_ref(held, pkt);
            continue;
        }
        av_packet_unref(pkt);
    }
    EXPECT_EQ(std::vector<uint8_t>(held->data, held->data + held->size), packets[7].data);
    av_packet_free(&held);
    av_packet_free(&pkt);
    avformat_close_input(&ic);
}

TEST(Rawpacket, OtherFormatsStillFoundByFFmpegsProbe)
{
    TempDir dir;
    const std::string path = dir.file("tone.bin");
    AVFormatContext* oc = nullptr;
    // The file comes from FFmpeg's own muxer, under an extension that says nothing, so opening it
    // without a format has to fall back to FFmpeg's detection by content.
    ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "wav", path.c_str()), 0);
    AVStream* a = avformat_new_stream(oc, nullptr);
    a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    a->codecpar->sample_rate = 8000;
    av_channel_layout_default(&a->codecpar->ch_layout, 1);
    ASSERT_GE(avio_open2(&oc->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    ASSERT_GE(avformat_write_header(oc, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    // 8000 bytes are 4000 mono 16-bit samples, half a second at 8000 Hz.
    ASSERT_EQ(0, av_new_packet(pkt, 8000));
    memset(pkt->data, 0, 8000);
    pkt->pts = pkt->dts = 0;
    ASSERT_GE(av_write_frame(oc, pkt), 0);
    av_packet_free(&pkt);
    av_write_trailer(oc);
    avio_closep(&oc->pb);
    avformat_free_context(oc);

    AVFormatContext* ic = nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "no_such_option", "1", 0);
    ASSERT_EQ(0, ffext_open_input(&ic, path.c_str(), nullptr, &opts));
    EXPECT_STREQ("wav", ic->iformat->name);
    // unknown options come back to the caller as avformat_open_input() does
    EXPECT_NE(nullptr, av_dict_get(opts, "no_such_option", nullptr, 0));
    av_dict_free(&opts);
    int err = 0;
    auto got = readAll(ic, &err);
    EXPECT_FALSE(got.empty());
    avformat_close_input(&ic);

    // A failed open must leave the caller's pointer null, so there is nothing to close.
    EXPECT_LT(ffext_open_input(&ic, dir.file("missing").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(nullptr, ic);
}

TEST(Rawpacket, DemuxersWithTheirOwnConnectionsAreLeftToFFmpeg)
{
    // RTSP is no byte-stream protocol: the open must reach the RTSP demuxer
    // (and fail on the closed port), not stop at "protocol not found".
    avformat_network_init();
    AVFormatContext* ic = nullptr;
    int ret = ffext_open_input(&ic, "rtsp://127.0.0.1:1/none", nullptr, nullptr);
    EXPECT_LT(ret, 0);
    // The address is local and nothing is expected to listen there, so any other failure will do.
    // This particular error would mean the URL had been opened as a plain byte stream.
    EXPECT_NE(AVERROR_PROTOCOL_NOT_FOUND, ret);
    EXPECT_EQ(nullptr, ic);
}

TEST(Rawpacket, DamagedStreams)
{
    TempDir dir;
    const std::string good = dir.file("good.rawpacket");
    auto packets = samplePackets();
    writeRawpacket(good, packets);
    const std::string bytes = slurp(good);
    // A packet takes 40 bytes besides its payload. Subtracting the last packet's whole size and
    // adding 10 cuts the file 10 bytes into its header.
    const size_t last_size = packets.back().data.size() + 40;
    // Each packet starts with this mark, so its first position is also the length of the file
    // header.
    const size_t first_packet = bytes.find("RPKT");
    ASSERT_NE(std::string::npos, first_packet);

    // A file cut within or before a packet still opens, gives the packets that are whole and then
    // ends normally. Damage to the file header makes the open fail, and then packets and end are
    // not looked at.
    struct Case {
        const char* name;
        std::string bytes;
        bool opens;
        size_t packets;  // read before the end
        int end;         // error that ends reading
    } cases[] = {
        {"cut inside the last packet", bytes.substr(0, bytes.size() - 2), true, packets.size() - 1, AVERROR_EOF},
        {"cut inside a packet header", bytes.substr(0, bytes.size() - last_size + 10), true, packets.size() - 1,
         AVERROR_EOF},
        {"header only", bytes.substr(0, first_packet), true, 0, AVERROR_EOF},
        {"cut inside the stream records", bytes.substr(0, 40), false, 0, 0},
        {"wrong version", std::string(bytes).replace(8, 1, "\x07"), false, 0, 0},
        {"no streams", std::string(bytes).replace(12, 4, std::string(4, '\0')), false, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("damaged.rawpacket");
        spit(path, c.bytes);
        AVFormatContext* ic = nullptr;
        int ret = ffext_open_input(&ic, path.c_str(), ffext_find_input_format("rawpacket"), nullptr);
        // A refused file must also leave ic null, so there is no context to close before the next
        // case.
        if (!c.opens) {
            EXPECT_LT(ret, 0) << c.name;
            EXPECT_EQ(nullptr, ic) << c.name;
            continue;
        }
        ASSERT_EQ(0, ret) << c.name;
        int err = 0;
        auto got = readAll(ic, &err);
        EXPECT_EQ(c.packets, got.size()) << c.name;
        EXPECT_EQ(c.end, err) << c.name;
        avformat_close_input(&ic);
    }

    // a broken packet sync is an error, not an end
    std::string bad = bytes;
    // The search finds a real packet start, because the mark cannot occur in a sample payload:
    // their bytes rise or fall by one or stay constant, while 'R' to 'P' is a step of two.
    size_t second = bytes.find("RPKT", first_packet + 4);
    bad[second] = 'X';
    const std::string path = dir.file("nosync.rawpacket");
    spit(path, bad);
    AVFormatContext* ic = nullptr;
    // The file header is intact, so the file is still detected and opened; the damage shows when
    // the second packet is read.
    ASSERT_EQ(0, ffext_open_input(&ic, path.c_str(), nullptr, nullptr));
    int err = 0;
    auto got = readAll(ic, &err);
    // The packet before the damage is still delivered. Unlike a cut file, which ends with
    // AVERROR_EOF, a bad mark reports invalid data.
    EXPECT_EQ(1u, got.size());
    EXPECT_EQ(AVERROR_INVALIDDATA, err);
    avformat_close_input(&ic);
}

TEST(Rawpacket, SeekToStartReplaysFromTheFirstKeyFrame)
{
    TempDir dir;
    const std::string path = dir.file("loop.rawpacket");
    auto packets = samplePackets();
    writeRawpacket(path, packets);
    AVFormatContext* ic = nullptr;
    ASSERT_EQ(0, ffext_open_input(&ic, path.c_str(), nullptr, nullptr));
    int err = 0;
    // Reads to the end first, so the seek also has to bring the demuxer back from its end-of-file
    // state.
    readAll(ic, &err);
    ASSERT_EQ(AVERROR_EOF, err);
    // With AVSEEK_FLAG_FRAME the zeros are frame numbers of stream 0, not times; the packets' own
    // timestamps start at kStart. The seek moves the whole file, so packets of the other two
    // streams are expected again as well.
    ASSERT_GE(avformat_seek_file(ic, 0, 0, 0, 0, AVSEEK_FLAG_FRAME), 0);
    auto again = readAll(ic, &err);
    expectSame(packets, again);
    avformat_close_input(&ic);
}

TEST(Rawpacket, MuxerRefusesWhatItCannotCarry)
{
    TempDir dir;
    AVFormatContext* oc = nullptr;
    const std::string path = dir.file("empty.rawpacket");
    // picked by the file's extension
    ASSERT_EQ(0, ffext_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()));
    EXPECT_STREQ("rawpacket", oc->oformat->name);
    ASSERT_GE(avio_open2(&oc->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    // The file is open and the format chosen, so the missing streams are what makes the header
    // fail. No trailer may follow a failed header, so the test goes straight to closing.
    EXPECT_LT(ffext_write_header(oc, nullptr), 0); // no streams
    avio_closep(&oc->pb);
    ffext_free_context(oc);

    EXPECT_EQ(AVERROR(EINVAL), ffext_alloc_output_context2(&oc, nullptr, "no-such-format", path.c_str()));
    EXPECT_EQ(nullptr, ffext_find_input_format("no-such-format"));
    // The lookup covers FFmpeg's own demuxers too, not just rawpacket; a name known to neither
    // gives null.
    EXPECT_NE(nullptr, ffext_find_input_format("wav"));
}

} // namespace
