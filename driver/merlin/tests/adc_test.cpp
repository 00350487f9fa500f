// The front-end object without a card: creation and release, the defaults
// of absent slots, parameters with the RGB calibration, the calibration
// word in the board EEPROM, the interfaces, and the digital-mode
// measurement from timing records (the FPGA's statistics words as a
// receiver reports them).
#include "ksim_gtest.h"

#include <merlin/adc.h>
#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/grab_io.h>
#include <merlin/log.h>
#include <merlin/vgrabber.h>
#include <merlin/videomode.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- a board with an EEPROM behind its io and an FPGA clock

struct FakeIo {
    // Must stay the first member: fakeOf() casts the address of this base straight back to the
    // FakeIo around it.
    grab_io base;
    std::vector<uint8_t> eeprom = std::vector<uint8_t>(256, 0);
    int fail = 0; // result of every access when non-zero
    int reads = 0, writes = 0;
};

// Works only on a grab_io that is the base of a FakeIo. The EEPROM callback is given nothing but
// the grab_io, so this is its way to the bytes and the counters.
FakeIo* fakeOf(grab_io* io)
{
    return reinterpret_cast<FakeIo*>(io);
}

// One slot serves both directions, with read choosing which. The access is counted before the
// failure check, so a test that expects no access can rely on the counters even while fail is set.
int fakeEeprom(grab_io* io, int16_t address, int area, uint8_t* buffer, uint32_t length, int read)
{
    FakeIo* f = fakeOf(io);
    (read ? f->reads : f->writes)++;
    if (f->fail)
        return f->fail;
    // The sign is tested first because the sum is unsigned: address is widened and added to a
    // uint32_t. A four-byte word at 24 ends at 28 and fits; one at 253 would end at 257 and gives
    // -EFAULT.
    if (address < 0 || address + length > f->eeprom.size())
        return -EFAULT;
    if (read)
        memcpy(buffer, &f->eeprom[address], length);
    else
        memcpy(&f->eeprom[address], buffer, length);
    return 0;
}

// Value-initialised, so the slots not named here are null. The two constants built from it differ
// only in whether the board offers EEPROM access at all.
grab_io_type makeIoType(bool eeprom)
{
    grab_io_type t{};
    t.name = "FAKE";
    t.eeprom_access = eeprom ? fakeEeprom : nullptr;
    return t;
}
const grab_io_type kIoType = makeIoType(true);
const grab_io_type kIoTypeNoEeprom = makeIoType(false);

// ---- a chip io whose operations record what they were given

struct Recorder {
    int inits = 0, sets = 0;
    vga_params last{};
    std::vector<uint8_t> block;
    std::vector<uint8_t> record = std::vector<uint8_t>(ADC_DVI_TIMINGS_SIZE, 0);
    // What recTimings() returns. A negative value makes it fail before it touches the caller's
    // buffer.
    int timings_rc = ADC_DVI_TIMINGS_SIZE;
    int frees = 0;
};
// The chip callbacks receive only an adc_io, which has no link to the fixture, so they reach the
// recorder through this pointer. SetUp() aims it at the running test's own recorder.
Recorder* g_rec;

int recInit(adc_io*, vga_params*)
{
    g_rec->inits++;
    return 0;
}

// Copies no more than the smaller of the caller's room and the record, but returns timings_rc
// whatever was copied.
int recTimings(adc_io*, void* buffer, uint32_t size)
{
    if (g_rec->timings_rc < 0)
        return g_rec->timings_rc;
    memcpy(buffer, g_rec->record.data(), std::min<size_t>(size, g_rec->record.size()));
    return g_rec->timings_rc;
}

// Keeps copies, as the caller's parameters and block need not outlive the call. A null block
// becomes an empty vector. The result 7 is arbitrary but neither 0 nor an error, so tests can see
// that it is handed through unchanged.
int recSet(adc_io*, vga_params* p, void* block, uint32_t length)
{
    g_rec->sets++;
    g_rec->last = *p;
    g_rec->block.assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + (block ? length : 0));
    return 7;
}

// The initialiser is positional and must follow the member order of adc_io_type. Tests that need a
// missing slot copy this record and clear the slot in the copy.
const adc_io_type kRecType = { "REC", nullptr, recInit, recTimings, recSet, nullptr, nullptr, 0 };

// Counts the release and then really performs it, so the leak check in TearDown() still holds.
void countingFree(adc_io* io)
{
    g_rec->frees++;
    adc_io_default_free(io);
}

// Sets just these three members; the rest are null or zero, which is how a test gets a front end
// with absent slots.
adc_desc makeDesc(const char* name, uint32_t flags, int (*measure)(adc*, vga_params*))
{
    adc_desc d{};
    d.name = name;
    d.flags = flags;
    d.measure_mode = measure;
    return d;
}
const adc_desc kDigital = makeDesc("DIGITAL", ADC_FLAG_DVI, adc_measure_dvi_mode);

// Wires a board by hand: the fake EEPROM behind its io, an FPGA that supplies the clock for rate
// calculations, and a recorder behind the chip io. The fixture owns the current front end in adc_,
// and log output goes to lines() for the duration of a test.
class Adc : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        g_rec = &rec_;
        io_.base.type = &kIoType;
        io_.base.board = &board_;
        board_.io = &io_.base;
        fpga_.clock_hz = FPGA_CLOCK_HZ;
        board_.fpga = &fpga_;
        // The log level and handler are globals of the process, so they are saved here and put
        // back in TearDown(); otherwise later tests would log into this fixture.
        level_ = kslcom_log_level;
        proc_ = kslcom_log_proc;
        kslcom_log_level = 3;
        kslcom_log_proc = capture;
        lines().clear();
    }
    void TearDown() override
    {
        // Released first, while the recorder, the board and the captured log are still in place:
        // freeing the front end runs countingFree(), which uses g_rec. The leak check comes last,
        // after everything has been given back.
        adc_free(adc_);
        kslcom_log_level = level_;
        kslcom_log_proc = proc_;
        KsimTest::TearDown();
        EXPECT_EQ("", leaks());
    }
    // Static because the log handler is a plain function pointer with no context argument. The
    // list outlives a test, hence the clear() in SetUp().
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void capture(int, const char* text) { lines().push_back(text); }

    // Replaces the fixture's front end and returns it without passing on ownership. The new front
    // end takes over the io, whose release is counted. A test that frees adc_ itself must set it
    // to null, or TearDown() would free it again.
    adc* make(const adc_desc* desc = &kDigital, const adc_io_config* config = nullptr)
    {
        adc_io* io = adc_io_default_create(&board_, &kRecType, config, 0x4C);
        io->free = countingFree;
        adc_free(adc_);
        adc_ = adc_default_create(&grabber_, desc, io);
        return adc_;
    }

    Recorder rec_;
    FakeIo io_;
    fpga fpga_{};
    board board_{};
    vgrabber grabber_{};
    adc* adc_ = nullptr;
    int level_ = 2;
    kslcom_log_proc_t proc_ = nullptr;
};

TEST_F(Adc, CreationConsumesTheIoEvenWhenItFails)
{
    EXPECT_EQ(nullptr, adc_default_create(&grabber_, &kDigital, nullptr));
    adc* a = make();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(&kDigital, a->desc);
    EXPECT_EQ(&grabber_, a->grabber);
    EXPECT_EQ(&board_, a->io->board);
    EXPECT_EQ(0x4C, a->io->addr);

    adc_io* io = adc_io_default_create(&board_, &kRecType, nullptr, 0);
    io->free = countingFree;
    // Armed only once the io exists, so the allocation that fails is one made inside
    // adc_default_create(). The io must then be released there, since the caller has given it up.
    ksim_fault_arm(KSIM_FAULT_ALLOC, 1);
    EXPECT_EQ(nullptr, adc_default_create(&grabber_, &kDigital, io));
    ksim_fault_disarm();
    EXPECT_EQ(1, rec_.frees) << "the io is released";

    adc_free(adc_);
    adc_ = nullptr;
    EXPECT_EQ(2, rec_.frees) << "the front end releases its io";
    adc_free(nullptr);

    // This io keeps its default release function, so it does not add to the count. TearDown()
    // frees it together with adc_.
    adc_io* tio = adc_io_default_create(&board_, &kRecType, nullptr, 0);
    adc_ = adc_TFP403_create(&grabber_, tio);
    ASSERT_NE(nullptr, adc_);
    EXPECT_STREQ("TFP403", adc_->desc->name);
    EXPECT_EQ(0x44u, adc_flags(adc_));
}

TEST_F(Adc, AbsentSlotsGiveTheirDefaults)
{
    const adc_desc bare = makeDesc("BARE", 0, nullptr);
    adc* a = make(&bare);
    vga_params p{};
    uint32_t v = 5;
    // A front end without the slots and a null front end must answer alike, so both go through the
    // same checks. The results are not uniform: reselect and property support give 0, while the
    // others give errors.
    for (adc* x : { a, static_cast<adc*>(nullptr) }) {
        EXPECT_EQ(-EFAULT, adc_measure_mode(x, &p));
        EXPECT_EQ(-EINVAL, adc_reset(x, 0));
        EXPECT_EQ(0, adc_reselect(x, 1));
        EXPECT_EQ(0u, adc_property_support(x, 3));
        EXPECT_EQ(-EINVAL, adc_property_get(x, 3, &v));
        EXPECT_EQ(-EINVAL, adc_property_set(x, 3, 1));
    }
    EXPECT_EQ(0, adc_io_adjust(a->io));
    EXPECT_EQ(2u, adc_io_pixels_per_clock(a->io)) << "without a configuration record";
    EXPECT_EQ(1u, adc_io_set_output_cs(a->io, 2)) << "no colour-space interface: RGB";
    EXPECT_EQ(9u, adc_io_get_syncs(a->io, 9)) << "no sync interface: the default";
}

// An io whose interfaces are slots inside it, found again from the slot.
struct IfaceIo {
    // First member, so that the adc_io pointer passed to ifaceOf() can be cast to the whole
    // structure.
    adc_io head;
    adc_colorspace_fn colorspace;
    adc_sync_fn sync;
    uint32_t delivered;
};

// The argument is the address of the colorspace slot, not of the io. Subtracting the slot's offset
// leads back to the structure, and adding delivered to the result proves that the right object was
// found.
uint32_t ifaceColorspace(void* i, uint32_t wanted)
{
    auto* io = reinterpret_cast<IfaceIo*>(static_cast<char*>(i) - offsetof(IfaceIo, colorspace));
    return io->delivered + wanted;
}

uint32_t ifaceSync(void*)
{
    return 3;
}

// Returns the address of the slot rather than the function stored in it, because the callee needs
// that address to find its io. A kind other than colour space gets the sync slot.
void* ifaceOf(adc_io* io, uint32_t kind)
{
    auto* x = reinterpret_cast<IfaceIo*>(io);
    return kind == ADC_INTERFACE_COLORSPACE ? static_cast<void*>(&x->colorspace) : static_cast<void*>(&x->sync);
}

TEST_F(Adc, InterfacesAreCalledThroughTheirSlots)
{
    adc_io_type t{};
    t.interface = ifaceOf;
    IfaceIo io{};
    // The io lives on the stack, so it is initialised in place and not created or freed. The call
    // comes before the slots are filled in; the expected 12 is delivered 10 plus the wanted 2.
    adc_io_default_init(&io.head, &board_, &t, nullptr, 0, nullptr);
    io.colorspace = ifaceColorspace;
    io.sync = ifaceSync;
    io.delivered = 10;
    EXPECT_EQ(12u, adc_io_set_output_cs(&io.head, 2));
    EXPECT_EQ(3u, adc_io_get_syncs(&io.head, 0));
}

TEST_F(Adc, CalibrationScalesAnalogGainsOnly)
{
    struct {
        const char* what;
        // Byte 0 marks the word valid when it is 1; the next three are the factors for gain[0] to
        // gain[2], with 0x80 standing for 1.0. In the scaled case 100 * 0x41 / 0x80 is 50.8 and is
        // cut to 50, 200 * 0xA0 / 0x80 is 250, and 255 * 0xBF / 0x80 is about 380 and is capped at
        // 255.
        uint8_t word[4];
        uint32_t measure_status;
        uint8_t gains[3]; // from 100, 200, 255
    } cases[] = {
        { "no word", { 0, 0, 0, 0 }, 1, { 100, 200, 255 } },
        { "factors 1.0", { 1, 0x80, 0x80, 0x80 }, 1, { 100, 200, 255 } },
        { "scaled and capped", { 1, 0x41, 0xA0, 0xBF }, 1, { 50, 250, 255 } },
        { "a factor of 0x40 is invalid", { 1, 0x40, 0x80, 0x80 }, 1, { 100, 200, 255 } },
        { "a factor of 0xC0 is invalid", { 1, 0x80, 0xC0, 0x80 }, 1, { 100, 200, 255 } },
        { "byte 0 not 1", { 2, 0x41, 0x41, 0x41 }, 1, { 100, 200, 255 } },
        { "digital parameters are never scaled", { 1, 0x41, 0x41, 0x41 }, 2, { 100, 200, 255 } },
    };
    adc* a = make();
    for (auto& c : cases) {
        // Placed directly in the front end, so this test depends on neither the EEPROM nor
        // adc_init().
        memcpy(a->rgb_calib, c.word, 4);
        vga_params p{};
        p.measure_status = c.measure_status;
        p.gain[0] = 100;
        p.gain[1] = 200;
        p.gain[2] = 255;
        p.width = 640;
        EXPECT_EQ(7, adc_setparameters(a, &p)) << c.what;
        EXPECT_EQ(c.gains[0], rec_.last.gain[0]) << c.what;
        EXPECT_EQ(c.gains[1], rec_.last.gain[1]) << c.what;
        EXPECT_EQ(c.gains[2], rec_.last.gain[2]) << c.what;
        EXPECT_EQ(640, rec_.last.width);
        EXPECT_EQ(100, p.gain[0]) << "the caller's record is left alone";
    }
    EXPECT_EQ(-EFAULT, adc_setparameters(nullptr, nullptr));
}

int g_getparams_rc;
// Fills all the room it is offered but may return less. The returned length, not params_size,
// decides how much reaches the chip: 4 of the 6 bytes in the first call.
int fillBlock(adc*, void* buffer, uint32_t size)
{
    memset(buffer, 0xAB, size);
    return g_getparams_rc;
}

TEST_F(Adc, ChipBlockGoesWithTheParameters)
{
    adc_desc d = kDigital;
    d.params_size = 6;
    d.getparams = fillBlock;
    adc* a = make(&d);
    vga_params p{};
    g_getparams_rc = 4;
    EXPECT_EQ(7, adc_set_ioparams(a, &p));
    EXPECT_EQ(std::vector<uint8_t>(4, 0xAB), rec_.block);
    // An error from getparams ends the call before setparameters runs, so sets stays at 1 from the
    // first call.
    g_getparams_rc = -EIO;
    EXPECT_EQ(-EIO, adc_set_ioparams(a, &p));
    EXPECT_EQ(1, rec_.sets) << "not programmed";
    // Takes effect at once because the front end holds a pointer to d, not a copy.
    d.getparams = nullptr;
    EXPECT_EQ(7, adc_set_ioparams(a, &p));
    EXPECT_TRUE(rec_.block.empty()) << "length 0 without getparams";

    adc_io_type noset = kRecType;
    noset.setparameters = nullptr;
    // An io type without setparameters means there is nothing to program and gives 0, while an io
    // without a type is an error. The normal type is put back at the end because noset ends with
    // this test and the release still needs the io.
    a->io->type = &noset;
    EXPECT_EQ(0, adc_set_ioparams(a, &p));
    a->io->type = nullptr;
    EXPECT_EQ(-EFAULT, adc_set_ioparams(a, &p));
    a->io->type = &kRecType;
}

TEST_F(Adc, CalibrationWordLivesInTheBoardEeprom)
{
    adc* a = make();
    vga_params p{};
    const uint8_t stored[4] = { 1, 0x70, 0x80, 0x90 };
    memcpy(&io_.eeprom[24], stored, 4);

    adc_init(a, &p);
    EXPECT_EQ(1, rec_.inits);
    EXPECT_EQ(0, io_.reads) << "no address, no read";
    // The low 16 bits of 0x10000 are 0, which counts as no address, so this must behave like the
    // untouched default.
    a->calib_addr = 0x10000;
    adc_init(a, &p);
    EXPECT_EQ(0, io_.reads) << "only the low 16 bits count";

    a->calib_addr = 24;
    adc_init(a, &p);
    EXPECT_EQ(0, memcmp(stored, a->rgb_calib, 4));
    // The stored word is now marked 2 and carries a different factor. The earlier 0x70 must
    // survive, which shows that the word is checked before it replaces the one in use.
    io_.eeprom[24] = 2;
    io_.eeprom[25] = 0x41;
    adc_init(a, &p);
    EXPECT_EQ(0x70, a->rgb_calib[1]) << "a word not marked valid is not taken";

    io_.fail = -EIO;
    adc_init(a, &p);
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ("error -5 reading RGB calibration data from EEPROM offset 24\n", lines().back());
    EXPECT_EQ(0x70, a->rgb_calib[1]);

    // The word in use changes only after the EEPROM has accepted the new one, so a failed write
    // leaves both as they were.
    EXPECT_EQ(-EIO, adc_write_rgb_calib(a, 0x80808001u));
    EXPECT_EQ("error -5 writing RGB calibration data to EEPROM address 24\n", lines().back());
    EXPECT_EQ(0x70, a->rgb_calib[1]) << "kept";
    io_.fail = 0;
    // The value is stored low byte first: 0x90A0B001 becomes 01 B0 A0 90, so the valid mark is its
    // lowest byte.
    EXPECT_EQ(0, adc_write_rgb_calib(a, 0x90A0B001u));
    const uint8_t written[4] = { 0x01, 0xB0, 0xA0, 0x90 };
    EXPECT_EQ(0, memcmp(written, &io_.eeprom[24], 4));
    EXPECT_EQ(0, memcmp(written, a->rgb_calib, 4));

    int writes = io_.writes;
    a->calib_addr = 0;
    EXPECT_EQ(-EINVAL, adc_write_rgb_calib(a, 1));
    EXPECT_EQ(writes, io_.writes) << "nothing written without an address";
    a->calib_addr = 24;
    // With an address but no eeprom_access slot, the write gives -EINVAL and the read logs the
    // same error as -22.
    io_.base.type = &kIoTypeNoEeprom;
    EXPECT_EQ(-EINVAL, adc_write_rgb_calib(a, 1));
    adc_init(a, &p);
    EXPECT_EQ("error -22 reading RGB calibration data from EEPROM offset 24\n", lines().back());
}

// ---- digital modes

struct Timings {
    // As the cases below show: w[0] is ticks per 1024 pixel clocks, w[1] clocks a line, w[2]
    // lines, w[3] and w[4] the horizontal and vertical start, w[5] and w[6] the active size, and
    // w[7] and w[8] the vertical sync positions of the two fields.
    uint16_t w[10];
    uint8_t sync, flags;
};

// Lays the words out low byte first whatever the host's byte order, followed by the sync and flags
// bytes.
std::vector<uint8_t> recordOf(const Timings& t)
{
    std::vector<uint8_t> r(ADC_DVI_TIMINGS_SIZE);
    for (int i = 0; i < 10; i++) {
        r[2 * i] = uint8_t(t.w[i]);
        r[2 * i + 1] = uint8_t(t.w[i] >> 8);
    }
    r[ADC_DVI_SYNC] = t.sync;
    r[ADC_DVI_FLAGS] = t.flags;
    return r;
}

// 1080p60 as the FPGA counts it at two pixels per clock: 1024 pixel clocks
// take 229 ticks of 33.33 MHz; 1100 clocks a line, 1125 lines.
const Timings k1080p = { { 229, 1100, 1125, 96, 42, 960, 1080, 0, 0, 42 }, 1, 0 };

TEST_F(Adc, DigitalModesFromTimingRecords)
{
    // Takes the timings by value, so k1080p stays as it is and each case shows only its own
    // difference.
    auto with = [](Timings t, auto change) {
        change(t);
        return t;
    };
    struct {
        const char* what;
        Timings t;
        int rc;
        // vfreq is in tenths of a hertz. For 1080p60, 1024 * 33.33 MHz / 229 is about 149 MHz;
        // divided by 2200 * 1125 that gives 60.2 Hz, so 602. Horizontal counts double at two
        // pixels per clock: 960 becomes 1920 and 96 becomes 192. The start line is one less than
        // w[4], but at least 1.
        int width, height, vfreq, hstart, vstart, fields;
    } cases[] = {
        { "1080p60", k1080p, 1, 1920, 1080, 602, 192, 41, 1 },
        { "the upper bits of each word are not counted",
          with(k1080p, [](Timings& t) { for (auto& w : t.w) w |= 0xF000; }), 1, 1920, 1080, 602, 192, 41, 1 },
        { "two pixels a clock at the receiver", with(k1080p, [](Timings& t) { t.flags = 0x8; }), 1, 1920, 1080,
          1204, 192, 41, 1 },
        { "vertical sync half a line later in the second field",
          with(k1080p, [](Timings& t) { t.w[2] = 562; t.w[6] = 540; t.w[7] = 100; t.w[8] = 650; }), 1, 1920,
          1080, 1205, 192, 41, 2 },
        { "a start line of 1 or 0 gives 1", with(k1080p, [](Timings& t) { t.w[4] = 0; }), 1, 1920, 1080, 602,
          192, 1, 1 },
        { "no sync", with(k1080p, [](Timings& t) { t.sync = 0; }), -ENOMEDIUM, 0, 0, 0, 0, 0, 0 },
        { "no active lines", with(k1080p, [](Timings& t) { t.w[6] = 0; }), -ENOMEDIUM, 0, 0, 0, 0, 0, 0 },
        { "no line length", with(k1080p, [](Timings& t) { t.w[1] = 0x1000; }), -ENOMEDIUM, 0, 0, 0, 0, 0, 0 },
        // What the synthetic source reports for its 640x480 picture at 25 Hz.
        { "the placeholder picture's timings", { { 2222, 640, 480, 0, 0, 320, 480, 0, 0, 0 }, 1, 0 }, 1, 640,
          480, 250, 0, 1, 1 },
    };
    adc* a = make();
    for (auto& c : cases) {
        vga_params p{};
        // A width that fits no case makes every good record count as a change and shows that a
        // failed one clears the mode. The threshold does not belong to the measurement and must
        // come through both.
        p.width = 1;
        p.vsync_threshold = 44;
        std::vector<uint8_t> r = recordOf(c.t);
        adc_convert_dvi_timings(r.data());
        EXPECT_EQ(c.rc, adc_compute_dvi_parameters(a, &p, r.data())) << c.what;
        EXPECT_EQ(c.width, p.width) << c.what;
        EXPECT_EQ(c.height, p.height) << c.what;
        EXPECT_EQ(uint32_t(c.vfreq * 100), p.mode.refresh) << c.what;
        EXPECT_EQ(c.hstart, p.hstart) << c.what;
        EXPECT_EQ(c.vstart, p.vstart) << c.what;
        EXPECT_EQ(c.fields, p.vinterlace) << c.what;
        EXPECT_EQ(44, p.vsync_threshold) << c.what;
        if (c.rc == 1) {
            EXPECT_EQ(c.width, p.source_width) << c.what;
            EXPECT_EQ(2 * (c.t.w[1] & 0xFFF), p.htotal) << c.what;
            // The two values differ in bit 0x20, which is set for a mode of two fields.
            EXPECT_EQ(c.fields == 2 ? 0xF5u : 0xD5u, p.mode.flags) << c.what;
        }
    }

    // 2200 clocks a line, the fields' syncs at 100 and 1200: interlaced.
    vga_params p{};
    // The first position, 2300, lies beyond the 2200-clock line and wraps to 100. The second is
    // 1200, so the two are 1100 clocks apart, half a line. With w[8] at 100 below, they coincide
    // after wrapping.
    Timings t = with(k1080p, [](Timings& x) { x.w[1] = 2200; x.w[7] = 2300; x.w[8] = 1200; x.w[6] = 540; });
    std::vector<uint8_t> r = recordOf(t);
    ASSERT_EQ(1, adc_compute_dvi_parameters(a, &p, r.data()));
    EXPECT_EQ(2, p.vinterlace);
    t.w[8] = 100;
    r = recordOf(t);
    ASSERT_EQ(1, adc_compute_dvi_parameters(a, &p, r.data()));
    EXPECT_EQ(1, p.vinterlace) << "equal positions: progressive";
}

TEST_F(Adc, DigitalModeFlagsAndLimits)
{
    adc* a = make();
    vga_params p{};
    std::vector<uint8_t> r = recordOf(k1080p);

    EXPECT_EQ(1, adc_compute_dvi_parameters(a, &p, r.data()));
    // The result is 1 when the mode differs from what p already holds and 0 when it is the same,
    // so p has to be carried from call to call.
    EXPECT_EQ(0, adc_compute_dvi_parameters(a, &p, r.data())) << "the same mode";

    // A change of colour format updates the flags in p but does not count as a new mode. Both
    // marks must go away again when the receiver reports RGB.
    r[ADC_DVI_FLAGS] = ADC_DVI_YCBCR;
    EXPECT_EQ(0, adc_compute_dvi_parameters(a, &p, r.data()));
    EXPECT_EQ(GP_FLAG_YCRCB_SEEN, p.gp_flags & GP_FLAG_YCRCB_SEEN);
    EXPECT_EQ(0x4, p.output_flags & 0x4);
    r[ADC_DVI_FLAGS] = 0;
    adc_compute_dvi_parameters(a, &p, r.data());
    EXPECT_EQ(0u, p.gp_flags & GP_FLAG_YCRCB_SEEN);
    EXPECT_EQ(0, p.output_flags & 0x4);

    // Both links: twice the rate, the state bit, and capturable only by a
    // dual-link grabber or board.
    r[ADC_DVI_SYNC] = 3;
    ASSERT_EQ(1, adc_compute_dvi_parameters(a, &p, r.data()));
    EXPECT_EQ(120400u, p.mode.refresh);
    // Bit 0x8 reports both links and bit 0x4 is withheld, as neither grabber nor board is
    // dual-link yet: 0xD5 becomes 0xD9. With either one capable it is 0xDD.
    EXPECT_EQ((0xD5u | 0x8u) & ~0x4u, p.mode.flags);
    grabber_.base.caps = 0x4;
    p = vga_params{};
    adc_compute_dvi_parameters(a, &p, r.data());
    EXPECT_EQ(0xDDu, p.mode.flags);
    grabber_.base.caps = 0;
    board_.flags = 0x4;
    p = vga_params{};
    adc_compute_dvi_parameters(a, &p, r.data());
    EXPECT_EQ(0xDDu, p.mode.flags);

    // A flag-0x40 front end takes timings without a sync report.
    r[ADC_DVI_SYNC] = 0;
    EXPECT_EQ(-ENOMEDIUM, adc_compute_dvi_parameters(a, &p, r.data()));
    // The failed call before this cleared the mode in p, so the same record now counts as a change
    // and gives 1.
    a->desc = &adc_TFP403_desc;
    EXPECT_EQ(1, adc_compute_dvi_parameters(a, &p, r.data()));
    a->desc = &kDigital;

    board_.fpga = nullptr;
    r[ADC_DVI_SYNC] = 1;
    EXPECT_EQ(-ENOMEDIUM, adc_compute_dvi_parameters(a, &p, r.data())) << "no FPGA clock, no rate";
    board_.fpga = &fpga_;

    const adc_io_config none = { 0, 1, 0, 0 };
    a->io->config = &none;
    EXPECT_EQ(-EINVAL, adc_compute_dvi_parameters(a, &p, r.data())) << "no pixels per clock";
}

// A 4K downscaler that reduces modes above 1920x1080 and is told so.
uint32_t g_update_flags;
// Returns 1 when it has changed the mode. Both dimensions must exceed the limit, so 1920x1080
// itself passes untouched.
int reduceMode(fpga_scaler*, vgrabber*, fpga_scaler_mode* m)
{
    if (m->width <= 1920 || m->height <= 1080)
        return 0;
    m->width = 1920;
    m->height = 1080;
    return 1;
}
void noteUpdate(fpga_scaler*, vgrabber*, uint32_t flags, vga_params*)
{
    g_update_flags = flags;
}
const fpga_scaler_type kScaler4k = { reduceMode, noteUpdate, nullptr };

TEST_F(Adc, DownscalerReducesLargeModesKeepingTheSourceSize)
{
    fpga_scaler scaler{ &kScaler4k, nullptr };
    fpga_.scaler = &scaler;
    adc* a = make();
    vga_params p{};
    Timings t = k1080p;
    t.w[0] = 115; // twice the pixel clock
    t.w[1] = 2200;
    t.w[5] = 1920;
    t.w[6] = 2160;
    t.w[2] = 2250;
    std::vector<uint8_t> r = recordOf(t);
    // Neither of the two expected values, so each check also proves that the scaler was told.
    g_update_flags = 9;
    ASSERT_EQ(1, adc_compute_dvi_parameters(a, &p, r.data()));
    EXPECT_EQ(1920, p.width);
    EXPECT_EQ(1080, p.height);
    EXPECT_EQ(3840, p.source_width);
    EXPECT_EQ(2160, p.source_height);
    EXPECT_EQ(1u, g_update_flags);
    t = k1080p;
    r = recordOf(t);
    // The reduced size was 1920x1080 as well, yet this counts as a new mode: the source size and
    // the rate differ, about 30 Hz before and 60.2 Hz now.
    ASSERT_EQ(1, adc_compute_dvi_parameters(a, &p, r.data()));
    EXPECT_EQ(0u, g_update_flags) << "a mode it leaves alone";
    // The scaler is a local of this test, so the FPGA must not keep pointing at it.
    fpga_.scaler = nullptr;
}

TEST_F(Adc, MeasurementKeepsItsRecordInTheRawArea)
{
    adc* a = make();
    vga_params p{};
    rec_.record = recordOf(k1080p);
    // raw_length says how much of the raw area is in use, and each measurement appends its record
    // there. The first takes 22 bytes; the second finds room for 12 and stops at 34; the third
    // finds none.
    p.raw_length = 0;
    ASSERT_EQ(1, adc_measure_mode(a, &p));
    EXPECT_EQ(ADC_MODE_DIGITAL, p.measure_status);
    EXPECT_EQ(60200u, p.vfreq);
    EXPECT_EQ(22, p.raw_length);
    EXPECT_EQ(0, memcmp(rec_.record.data(), p.raw, 22));
    rec_.record[ADC_DVI_FLAGS] = ADC_DVI_ENCRYPTED;
    // Encryption shows up in measure_status only; the mode is unchanged, so the result is 0.
    EXPECT_EQ(0, adc_measure_mode(a, &p));
    EXPECT_EQ(ADC_MODE_DIGITAL | ADC_MODE_ENCRYPTED, p.measure_status);
    EXPECT_EQ(34, p.raw_length) << "cut to the room left";
    EXPECT_EQ(0, memcmp(rec_.record.data(), p.raw + 22, 12));
    adc_measure_mode(a, &p);
    EXPECT_EQ(34, p.raw_length);
    p.raw_length = 9999; // a record handed in from outside
    adc_measure_mode(a, &p);
    EXPECT_EQ(9999, p.raw_length) << "nothing written past the area";

    rec_.timings_rc = -EIO;
    // A value no measurement in this test produces, to show that a failed read leaves the earlier
    // status alone.
    p.measure_status = 5;
    EXPECT_EQ(-EIO, adc_measure_mode(a, &p));
    EXPECT_EQ(5u, p.measure_status);
    adc_io_type notimings = kRecType;
    notimings.get_timings = nullptr;
    a->io->type = &notimings;
    EXPECT_EQ(-EFAULT, adc_measure_mode(a, &p));
    a->io->type = &kRecType;
}

} // namespace
