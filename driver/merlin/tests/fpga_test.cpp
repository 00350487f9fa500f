// The FPGA object: decompressors, the card models' images, the download of
// an image through the board io, and locked register access.
#include "ksim_gtest.h"
#include "shim.h"

#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/grab_io.h>
#include <merlin/log.h>
#include <merlin/os.h>

#include <zlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Everything a decompressor gives, capacity bytes per call.
Bytes drain(decompressor* d, uint32_t capacity, int* error = nullptr)
{
    Bytes out;
    std::vector<uint8_t> buf(capacity);
    for (;;) {
        // A positive result is the number of bytes delivered, 0 is the end of the stream and a
        // negative one is an error. Bytes delivered before an error are still returned.
        int n = decompress_next(d, buf.data(), capacity);
        if (n < 0) {
            // The caller's variable is written on failure only, so it must be set to 0 beforehand
            // if it is to prove that there was none.
            if (error)
                *error = n;
            break;
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

Bytes deflate(const Bytes& in)
{
    // compress2 takes the capacity in n and leaves the real length there, which is why the buffer
    // is cut to n afterwards.
    uLongf n = compressBound(in.size());
    Bytes out(n);
    compress2(out.data(), &n, in.data(), in.size(), 9);
    out.resize(n);
    return out;
}

// Run-length coding as the decompressor reads it: a pair of equal bytes is
// followed by a count (0 to 255) of further copies.
Bytes rleEncode(const Bytes& in)
{
    Bytes out;
    for (size_t i = 0; i < in.size();) {
        uint8_t b = in[i];
        size_t run = 1;
        // A run ends at 257 bytes, the pair plus the largest count of 255. A run of 258 becomes a
        // full triple followed by a single byte.
        while (i + run < in.size() && in[i + run] == b && run < 257)
            run++;
        out.push_back(b);
        // Even a run of exactly two needs its count, 0, or the decoder would take the next data
        // byte for it. Five 0x41 become 41 41 03.
        if (run >= 2) {
            out.push_back(b);
            out.push_back(uint8_t(run - 2));
        }
        i += run;
    }
    return out;
}

// Base of the fixtures here. It raises the module's global log level for the length of a test and
// checks for leaks at the end, so a test must free whatever it creates, including after an
// injected failure.
class FpgaTest : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        level_ = kslcom_log_level;
        kslcom_log_level = 3;
    }
    void TearDown() override
    {
        kslcom_log_level = level_;
        // The leak check runs before the base class tears down, after the test body has released
        // its objects.
        EXPECT_EQ("", leaks());
        KsimTest::TearDown();
    }
    int level_ = 2;
};

class Decompress : public FpgaTest {};

TEST_F(Decompress, RunLengthCodingInAnyStepSize)
{
    struct {
        Bytes in, out;
    } cases[] = {
        { { 0x41, 0x41, 0x03, 0x42 }, { 0x41, 0x41, 0x41, 0x41, 0x41, 0x42 } },
        { { 0x41, 0x41, 0x00 }, { 0x41, 0x41 } },
        { { 0x01, 0x02, 0x02, 0x00, 0x03 }, { 0x01, 0x02, 0x02, 0x03 } },
        { {}, {} },
        { { 0x07, 0x07, 0xFF }, Bytes(257, 0x07) },
        { { 0x09, 0x09 }, { 0x09, 0x09 } }, // a pair at the end without its count
    };
    for (auto& c : cases) {
        // A capacity of 1 or 3 ends a call in the middle of a run, so the decompressor has to
        // carry the rest of the run over to the next call.
        for (uint32_t capacity : { 1u, 3u, 512u }) {
            decompressor* d = decompress_alloc(FPGA_COMPRESSION_RLE, c.in.data(), uint32_t(c.in.size()));
            ASSERT_TRUE(d);
            EXPECT_STREQ("RLE", decompress_name(d));
            EXPECT_EQ(c.out, drain(d, capacity)) << "capacity " << capacity;
            decompress_free(d);
        }
    }
}

TEST_F(Decompress, StoredAndZlibSegments)
{
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7 / 5);
    // The size passed is one less than the buffer holds, so the last byte must not appear in the
    // output.
    decompressor* plain = decompress_alloc(FPGA_COMPRESSION_NONE, data.data(), 2999);
    ASSERT_TRUE(plain);
    EXPECT_STREQ("uncompressed", decompress_name(plain));
    EXPECT_EQ(Bytes(data.begin(), data.end() - 1), drain(plain, 512));
    decompress_free(plain);

    Bytes z = deflate(data);
    decompressor* d = decompress_alloc(FPGA_COMPRESSION_ZLIB, z.data(), uint32_t(z.size()));
    ASSERT_TRUE(d);
    EXPECT_STREQ("ZLIB", decompress_name(d));
    // With 100 bytes per call the 3000 bytes take 30 calls, so the inflate state has to survive
    // between them.
    EXPECT_EQ(data, drain(d, 100));
    decompress_free(d);

    // A stream cut short just ends; a broken one is an error.
    decompressor* cut = decompress_alloc(FPGA_COMPRESSION_ZLIB, z.data(), uint32_t(z.size() / 2));
    int error = 0;
    Bytes part = drain(cut, 512, &error);
    EXPECT_EQ(0, error);
    EXPECT_LT(part.size(), data.size());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin()));
    decompress_free(cut);
    Bytes broken = z;
    // The low four bits of a zlib stream's first byte name the method, 8 for deflate. 0x12 has 2
    // there, so the header is refused.
    broken[0] = 0x12;
    decompressor* bad = decompress_alloc(FPGA_COMPRESSION_ZLIB, broken.data(), uint32_t(broken.size()));
    drain(bad, 512, &error);
    EXPECT_EQ(-14, error);
    decompress_free(bad);

    EXPECT_FALSE(decompress_alloc(3, data.data(), 1)) << "unknown kind";
    decompress_free(nullptr);
    // Failing the first and then the second allocation covers both steps of creating a zlib
    // decompressor. If the second failure left the first allocation behind, the leak check in
    // TearDown would report it.
    for (long n = 1; n <= 2; n++) {
        ksim_fault_arm(KSIM_FAULT_ALLOC, n);
        EXPECT_FALSE(decompress_alloc(FPGA_COMPRESSION_ZLIB, z.data(), uint32_t(z.size())));
        ksim_fault_disarm();
    }
}

// ---- the card models' images

struct ImageRow {
    // What is expected of one built-in image: image is its size in bytes once inflated, stored its
    // compressed size, and file the name without the .bin ending.
    const fpga_firmware* record;
    const char* file;
    uint32_t image, stored;
};

// The sizes are exact, so replacing a firmware image means updating its row as well.
const ImageRow kImages[] = {
    { &fpga_firmware_merlin, "merlin", 638840, 198669 },    { &fpga_firmware_harrier, "harrier", 1484684, 316816 },
    { &fpga_firmware_harrier2, "harrier2", 2276100, 999754 }, { &fpga_firmware_lanner, "lanner", 2123816, 1101201 },
    { &fpga_firmware_saker, "saker", 1629872, 793885 },      { &fpga_firmware_kite, "kite", 4921892, 2365814 },
};

Bytes inflateAll(const uint8_t* data, size_t size, size_t expect)
{
    // The 16 spare bytes let an image slightly longer than expected inflate fully, so that it
    // shows up as a wrong size.
    Bytes out(expect + 16);
    uLongf n = out.size();
    EXPECT_EQ(Z_OK, uncompress(out.data(), &n, data, size));
    out.resize(n);
    return out;
}

class Images : public FpgaTest {};

TEST_F(Images, EachIsOneZlibSegmentOfTheStoredSizeBesideTheModule)
{
    for (auto& row : kImages) {
        const fpga_firmware* f = row.record;
        ASSERT_EQ(1u, f->segment_count) << row.file;
        const fpga_firmware_seg& seg = f->segments[0];
        EXPECT_EQ(uint32_t(FPGA_COMPRESSION_ZLIB), seg.compression);
        EXPECT_EQ(row.stored, seg.stored_size) << row.file;
        // The segment's bit count describes the inflated image, not the stored bytes: for the
        // first row 638840 * 8 = 5110720.
        EXPECT_EQ(row.image * 8, seg.bits) << row.file;
        EXPECT_EQ(row.image, f->image_size);
        EXPECT_EQ(8u, f->bits_per_byte);

        std::ifstream in(std::string(MERLIN_FIRMWARE_DIR) + "/" + row.file + ".bin", std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(Bytes(seg.data, seg.data + seg.stored_size), file) << "the firmware file is the record's data";

        // zlib's own uncompress gives the reference that the module's two decompressors are then
        // compared with.
        Bytes image = inflateAll(seg.data, seg.stored_size, row.image);
        EXPECT_EQ(row.image, image.size()) << row.file;
        decompressor* d = decompress_alloc(seg.compression, seg.data, seg.stored_size);
        EXPECT_EQ(image, drain(d, 512)) << row.file << " through the module's inflate";
        decompress_free(d);
        Bytes rle = rleEncode(image);
        d = decompress_alloc(FPGA_COMPRESSION_RLE, rle.data(), uint32_t(rle.size()));
        EXPECT_EQ(image, drain(d, 512)) << row.file << " run-length coded";
        decompress_free(d);
    }
}

// ---- the download, through an io that records what it is sent

struct Recorder {
    grab_io io{};
    grab_io_type type{};
    int starts = 0, ends = 0;
    uint32_t started_with = 0;
    std::vector<std::pair<uint32_t, uint32_t>> packets; // bytes, bits
    Bytes data;
    // The index of -1 matches no packet, so nothing fails unless a test sets it.
    int fail_packet = -1, fail_result = 0; // packet index and what it returns
    int start_result = 0, end_result = 0;
};

Recorder* recorderOf(grab_io* io)
{
    // The cast is valid only while io is the first member of Recorder, which SetUp asserts at
    // compile time.
    return reinterpret_cast<Recorder*>(io);
}

int recStart(grab_io* io, uint32_t size)
{
    recorderOf(io)->starts++;
    recorderOf(io)->started_with = size;
    return recorderOf(io)->start_result;
}

int recPacket(grab_io* io, const uint8_t* buf, uint32_t bytes, uint32_t bits)
{
    Recorder* r = recorderOf(io);
    // The index is the number of packets recorded so far, so a test that wants to fail packet 0
    // after an earlier download must clear the list first.
    int index = int(r->packets.size());
    r->packets.push_back({ bytes, bits });
    // A failing packet is listed in packets, but its bytes are not added to data.
    if (index == r->fail_packet)
        return r->fail_result;
    r->data.insert(r->data.end(), buf, buf + bytes);
    return int(bytes);
}

int recEnd(grab_io* io)
{
    recorderOf(io)->ends++;
    return recorderOf(io)->end_result;
}

class Download : public FpgaTest {
protected:
    void SetUp() override
    {
        FpgaTest::SetUp();
        static_assert(offsetof(Recorder, io) == 0, "the io comes first");
        rec_.type.name = "REC";
        rec_.type.fpga_prog_start = recStart;
        rec_.type.fpga_prog_pkt = recPacket;
        rec_.type.fpga_prog_end = recEnd;
        rec_.io.type = &rec_.type;
        data_.resize(1000);
        for (size_t i = 0; i < data_.size(); i++)
            data_[i] = uint8_t(i);
        // The segment is 7995 bits long, five short of 1000 full bytes, so the last packet has a
        // bit count that is not a multiple of 8.
        seg_ = { 999 * 8 + 3, 0, data_.data(), 1000, FPGA_COMPRESSION_NONE };
        // image_ points at seg_, so a test that assigns a new value to seg_ changes what
        // download() sends.
        image_ = { &seg_, 1, 8, 1000 };
    }
    int download() { return kslcom_grab_io_fpga_download(&rec_.io, &image_); }
    Recorder rec_;
    Bytes data_;
    fpga_firmware_seg seg_{};
    fpga_firmware image_{};
};

TEST_F(Download, TheLastPacketCarriesTheExactBitCount)
{
    EXPECT_EQ(0, download());
    EXPECT_EQ(1, rec_.starts);
    EXPECT_EQ(1000u, rec_.started_with) << "the image size in bytes";
    ASSERT_EQ(2u, rec_.packets.size());
    EXPECT_EQ(std::make_pair(512u, 4096u), rec_.packets[0]);
    // After the first 4096 bits, 7995 - 4096 = 3899 remain.
    EXPECT_EQ(std::make_pair(488u, 3899u), rec_.packets[1]) << "ceiling(3899 / 8) bytes, 3899 bits";
    EXPECT_EQ(data_, rec_.data);
    EXPECT_EQ(1, rec_.ends);
}

TEST_F(Download, SegmentsInTurnAndAStreamShorterThanDeclared)
{
    Bytes a(700, 0xAA), b(300, 0xBB);
    Bytes za = deflate(a);
    fpga_firmware_seg segs[3] = {
        { 5000 * 8, 0, za.data(), uint32_t(za.size()), FPGA_COMPRESSION_ZLIB }, // declares more than it holds
        { 0, 0, b.data(), 300, FPGA_COMPRESSION_NONE },                          // 0 bits: nothing sent
        { 300 * 8, 0, b.data(), 300, FPGA_COMPRESSION_NONE },
    };
    fpga_firmware image = { segs, 3, 8, 1000 };
    EXPECT_EQ(0, kslcom_grab_io_fpga_download(&rec_.io, &image));
    Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(want, rec_.data);
    // The first segment gives 512 and 188 bytes and then runs dry, the empty one gives nothing,
    // and the last gives 300. Data of two segments never shares a packet.
    ASSERT_EQ(3u, rec_.packets.size());
    EXPECT_EQ(188u, rec_.packets[1].first) << "what the stream had";
}

TEST_F(Download, FailuresAreReportedAndEndTheProgramming)
{
    // Taking the message count first limits the log search to what is printed from here on.
    int from = ksim_printk_count();
    rec_.fail_packet = 1;
    rec_.fail_result = 100;
    EXPECT_EQ(-5, download()) << "a short packet";
    // bytecnt is what had been sent before the failure, and send is the packet that failed, in
    // bytes and bits.
    EXPECT_TRUE(logged("MRL: kslcom_fpga_send_seg[0] result=100 bytecnt=512 send=(488,3899)\n", from));
    EXPECT_EQ(1, rec_.ends);

    rec_.packets.clear();
    rec_.data.clear();
    rec_.ends = 0;
    rec_.fail_packet = 0;
    rec_.fail_result = -110;
    rec_.end_result = -19;
    EXPECT_EQ(-110, download()) << "the first error, not the end's";
    EXPECT_EQ(1, rec_.ends);

    // end_result is still -19 from above, and with the packets going through it is now the only
    // error.
    rec_.fail_packet = -1;
    EXPECT_EQ(-19, download()) << "the end's error";
    rec_.end_result = 0;
    rec_.start_result = -16;
    // The recorder is not cleared here, so the checks compare with the counts from before the
    // call.
    int packets = int(rec_.packets.size()), ends = rec_.ends;
    EXPECT_EQ(-16, download());
    EXPECT_EQ(packets, int(rec_.packets.size())) << "nothing sent after a failed start";
    EXPECT_EQ(ends, rec_.ends);
    rec_.start_result = 0;

    // The first allocation of a download is the transfer buffer and the second, failed further
    // down, the decompressor. Programming has already started by then, so the end operation must
    // still run.
    ksim_fault_arm(KSIM_FAULT_ALLOC, 1);
    EXPECT_EQ(-12, download()) << "no transfer buffer";
    ksim_fault_disarm();
    EXPECT_EQ(ends + 1, rec_.ends) << "ended all the same";

    ksim_fault_arm(KSIM_FAULT_ALLOC, 2);
    from = ksim_printk_count();
    EXPECT_EQ(-12, download()) << "no decompressor";
    ksim_fault_disarm();
    EXPECT_TRUE(logged("MRL: kslcom_fpga_send_seg[0]: decompression init error\n", from));

    Bytes broken = deflate(data_);
    broken[0] = 0x12;
    seg_ = { 1000 * 8, 0, broken.data(), uint32_t(broken.size()), FPGA_COMPRESSION_ZLIB };
    EXPECT_EQ(-14, download());
    EXPECT_TRUE(logged("MRL: kslcom_fpga_send_seg[0]: decompression error\n", from));
}

TEST_F(Download, MissingOperationsAndImages)
{
    EXPECT_EQ(-22, kslcom_grab_io_fpga_download(&rec_.io, nullptr));
    image_.bits_per_byte = 0;
    EXPECT_EQ(-22, download()) << "bits per byte of 0 would never end";
    // Neither a missing image nor a zero bits per byte gets as far as starting the programming.
    EXPECT_EQ(0, rec_.starts);
    image_.bits_per_byte = 8;

    rec_.type.fpga_prog_end = nullptr;
    EXPECT_EQ(-22, download()) << "without an end nothing is finished";
    EXPECT_EQ(2u, rec_.packets.size()) << "though everything was sent";
    rec_.type.fpga_prog_end = recEnd;
    rec_.type.fpga_prog_pkt = nullptr;
    int from = ksim_printk_count();
    EXPECT_EQ(-22, download());
    EXPECT_TRUE(logged("MRL: kslcom_fpga_send_seg[0] result=-22 bytecnt=0 send=(512,4096)\n", from));
    rec_.type.fpga_prog_start = nullptr;
    int starts = rec_.starts;
    EXPECT_EQ(-22, download());
    EXPECT_EQ(starts, rec_.starts);
}

TEST_F(Download, TheBoardsDownloadMarksTheFpgaLoaded)
{
    board* b = mt_fake_board(nullptr);
    EXPECT_EQ(-22, kslcom_fpga_download(b, &image_)) << "no FPGA";
    EXPECT_EQ(-22, kslcom_fpga_download(nullptr, &image_));
    // The access type can be empty because the download goes through the board's io and not
    // through FPGA registers.
    static const fpga_access_type no_registers{};
    b->fpga = fpga_default_create(&image_, FPGA_CLOCK_HZ, fpga_access_simple_create(&no_registers));
    ASSERT_TRUE(b->fpga);
    EXPECT_EQ(FPGA_CLOCK_HZ, b->fpga->clock_hz);
    b->io = &rec_.io;
    rec_.end_result = -5;
    EXPECT_EQ(-5, kslcom_fpga_download(b, nullptr));
    // The mark is set only after the end operation succeeds, even though the data had gone out in
    // full.
    EXPECT_EQ(0u, b->fpga->loaded);
    rec_.end_result = 0;
    EXPECT_EQ(0, kslcom_fpga_download(b, nullptr)) << "its own image";
    EXPECT_EQ(1u, b->fpga->loaded);
    // The recorder holds the data of the failed download as well, so only the last 1000 bytes
    // belong to this one.
    EXPECT_EQ(data_, Bytes(rec_.data.end() - 1000, rec_.data.end()));
    fpga_delete(b->fpga);
    mt_fake_board_free(b);
}

// ---- the object and register access

struct AccessLog {
    board* b = nullptr;
    int calls = 0;
    bool locked = false;
};
AccessLog g_access;

int logReadb(fpga*, board* b, uint32_t reg)
{
    g_access.calls++;
    g_access.locked = os_have_io_lock(b);
    // The result depends on the register, so the test sees both that the number arrived and that
    // the value came back: 0x42 gives 0x18.
    return int(reg & 0xFF) ^ 0x5A;
}

int logWriteb(fpga*, board* b, uint32_t reg, uint8_t v)
{
    g_access.calls++;
    g_access.locked = os_have_io_lock(b);
    return 0;
}

int logWrite(fpga*, board* b, uint32_t reg, const uint8_t* buf, uint32_t n)
{
    g_access.calls++;
    return int(n);
}

// The second entry, the block read, is left null on purpose: the test expects -22 for it.
const fpga_access_type kLogAccess = { logReadb, nullptr, logWriteb, logWrite };

int g_scaler_frees, g_access_frees;

// Stands in for the scaler's free function. It counts the call and really deletes the object,
// which the test makes with new.
void countScalerFree(fpga_scaler* s)
{
    g_scaler_frees++;
    delete s;
}

void countAccessFree(fpga_access* a)
{
    g_access_frees++;
    delete a;
}

class Registers : public FpgaTest {};

TEST_F(Registers, AccessRunsUnderTheBoardLockAndRefusesWhatItCannotReach)
{
    board* b = mt_fake_board(nullptr);
    EXPECT_EQ(-22, fpga_readb(nullptr, 1));
    EXPECT_EQ(-22, fpga_readb(b, 1)) << "no FPGA";
    b->fpga = fpga_default_create(nullptr, FPGA_CLOCK_HZ, fpga_access_simple_create(&kLogAccess));
    ASSERT_TRUE(b->fpga);
    g_access = AccessLog{};
    EXPECT_EQ(0x42 ^ 0x5A, fpga_readb(b, 0x42));
    EXPECT_TRUE(g_access.locked);
    EXPECT_EQ(0, fpga_writeb(b, 0xC1, 1));
    EXPECT_TRUE(g_access.locked);
    uint8_t buf[4] = {};
    EXPECT_EQ(-22, fpga_read(b, 0, buf, 4)) << "the access type has no read";
    EXPECT_EQ(4, fpga_write(b, 0, buf, 4)) << "the access type's result";
    // One byte read, one byte write and one block write reached the methods. The refused block
    // read did not.
    EXPECT_EQ(3, g_access.calls);

    mt_board_set_status(b, 0x40);
    EXPECT_EQ(-19, fpga_readb(b, 0x42));
    mt_board_set_status(b, 0x2);
    EXPECT_EQ(-19, fpga_writeb(b, 0x42, 0));
    EXPECT_EQ(3, g_access.calls) << "refused before the access";
    // The status must be cleared again, or the check below would get -19 instead of the -22 for
    // missing access methods.
    mt_board_set_status(b, 0);

    // Without access methods nothing waits for the lock another task holds.
    fpga_access* saved = b->fpga->access;
    b->fpga->access = nullptr;
    os_board_lock(b);
    // The read runs in a second thread while this one holds the board lock. Finishing within the
    // five seconds shows that it returned without taking the lock.
    auto other = std::async(std::launch::async, [b] { return fpga_readb(b, 1); });
    EXPECT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(-22, other.get());
    os_board_unlock(b);
    // The access object goes back before the delete, since the FPGA object is what frees it.
    b->fpga->access = saved;
    fpga_delete(b->fpga);
    mt_fake_board_free(b);
}

TEST_F(Registers, TheObjectOwnsItsAccessAndScaler)
{
    static const fpga_access_type t{};
    EXPECT_FALSE(fpga_access_simple_create(nullptr));
    EXPECT_FALSE(fpga_scaler_simple_create(nullptr));
    g_scaler_frees = g_access_frees = 0;
    fpga_scaler* s = new fpga_scaler{ nullptr, countScalerFree };
    // The create call takes over its arguments even when it fails, so the caller must not free the
    // scaler afterwards.
    EXPECT_FALSE(fpga_default_create2(nullptr, 1, nullptr, s)) << "no access: the scaler goes too";
    EXPECT_EQ(1, g_scaler_frees);

    // Here both arguments are valid and the allocation inside the create call fails. Each must be
    // freed exactly once, which brings the counts to 1 and 2.
    ksim_fault_arm(KSIM_FAULT_ALLOC, 1);
    EXPECT_FALSE(fpga_default_create2(nullptr, 1, new fpga_access{ &t, countAccessFree },
                                      new fpga_scaler{ nullptr, countScalerFree }));
    ksim_fault_disarm();
    EXPECT_EQ(1, g_access_frees);
    EXPECT_EQ(2, g_scaler_frees);

    fpga* f = fpga_default_create2(&fpga_firmware_kite, 5, new fpga_access{ &t, countAccessFree },
                                   new fpga_scaler{ nullptr, countScalerFree });
    ASSERT_TRUE(f);
    EXPECT_EQ(&fpga_firmware_kite, f->firmware);
    EXPECT_EQ(0u, f->loaded);
    // Deleting the object frees its access and scaler through their own free functions, once each.
    fpga_delete(f);
    fpga_delete(nullptr);
    EXPECT_EQ(2, g_access_frees);
    EXPECT_EQ(3, g_scaler_frees);

    const uint8_t raw[] = { 1, 2, 3 };
    fpga_firmware* built = fpga_firmware_alloc(raw, 3, FPGA_COMPRESSION_RLE);
    ASSERT_TRUE(built);
    // The bit count is simply the 3 stored bytes times 8, although the data is marked as
    // run-length coded. The image size is left at 0.
    EXPECT_EQ(24u, built->segments[0].bits);
    EXPECT_EQ(3u, built->segments[0].stored_size);
    EXPECT_NE(raw, built->segments[0].data) << "a copy";
    EXPECT_EQ(0, std::memcmp(raw, built->segments[0].data, 3));
    EXPECT_EQ(0u, built->image_size);
    fpga_firmware_free(built);
    fpga_firmware_free(nullptr);
}

} // namespace
