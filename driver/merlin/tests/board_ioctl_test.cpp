// The board's ioctls and properties and the grabber-level ones, on a
// probed test card through its nodes: serial, status, counts and names,
// EEPROM reads, writes and edits against the EEPROM model, BAR registers
// against the register model, upgrade requests, board and grabber
// properties, I2C and PS/2 requests; short payloads; access rights with
// and without the capabilities.
#include "eeprom_range.h"
#include "merlin_fixture.h"
#include "testcard_regs.h"

#include <ksim/hw/eeprom24.h>
#include <linux/capability.h>
#include <merlin/adc.h>
#include <merlin/agrabber.h>
#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Whether text has the shape of pattern: '9' a digit, 'A' an upper-case
// letter, 'a' a lower-case one, '_' a digit or a blank, anything else itself.
bool shaped(const char* text, const char* pattern)
{
    // The loop is driven by the pattern, so a text that ends early meets its NUL here, matches
    // none of the classes or literals, and returns false before anything past the NUL is read.
    for (; *pattern; text++, pattern++) {
        char c = *text;
        bool digit = c >= '0' && c <= '9';
        switch (*pattern) {
        case '9':
            if (!digit)
                return false;
            break;
        case 'A':
            if (c < 'A' || c > 'Z')
                return false;
            break;
        case 'a':
            if (c < 'a' || c > 'z')
                return false;
            break;
        case '_':
            if (!digit && c != ' ')
                return false;
            break;
        default:
            if (c != *pattern)
                return false;
        }
    }
    // The text must end where the pattern does: "12:34:567" passes every step of "99:99:99" and
    // fails only here.
    return *text == 0;
}

// One bit per capability. Each of the other two masks clears a single bit, so a refusal under it
// shows which capability the request needs, and a success shows that this one is not needed.
const unsigned long long kAllCaps = ~0ULL;
const unsigned long long kNoAdmin = ~(1ULL << CAP_SYS_ADMIN);
const unsigned long long kNoRawIo = ~(1ULL << CAP_SYS_RAWIO);

// Fixture with one probed 0x3A00 card. Tests send requests through the card's nodes and check the
// results against the models behind it, so the driver is never the only witness of what it did.
class BoardIoctl : public MerlinTest {
protected:
    void SetUp() override
    {
        // The order matters: the base fixture comes first, the module must be loaded before a card
        // can probe, and the board exists only after the probe. The log level 3 given here is the
        // value the property test reads back.
        MerlinTest::SetUp();
        load("loglevel=3");
        ksim_clock_set_rate(100); // EEPROM writes pause 10 ms a page
        card_ = plug(0x3A00);
        ASSERT_EQ(0, ksim_pci_probe_result(fn(card_)));
        b_ = boardOf(card_);
        // This points at the model's own bytes, not a copy: tests fill and inspect the EEPROM
        // through it without going through the driver.
        eeprom_ = ksim_eeprom24_data(testcard_eeprom(card_));
    }
    void TearDown() override
    {
        // A failed ASSERT leaves a test body at once, possibly with capabilities still dropped, so
        // they are restored here, before the base fixture tears the card down.
        ksim_task_set_caps(kAllCaps);
        ksim_clock_set_rate(1);
        MerlinTest::TearDown();
    }
    // Reads one property. The id travels in the same record that brings back the value, and the
    // record is zeroed first so that an earlier answer cannot satisfy a later check.
    static long getProperty(const Node& n, uint32_t id, CapkitProperty* out)
    {
        std::memset(out, 0, sizeof *out);
        out->id = id;
        return n.ioctl(KESTREL_IOC_GET_PROPERTY, out);
    }
    // Returns a snapshot by value, to be compared with a later one after the driver has run.
    std::vector<uint8_t> eeprom() const { return std::vector<uint8_t>(eeprom_, eeprom_ + 256); }
    void fillEeprom()
    {
        // Each offset gets a value of its own (0 holds 0x5A, 4 holds 0x5E), so a byte that was
        // moved or written at the wrong place shows up in a comparison.
        for (int i = 0; i < 256; i++)
            eeprom_[i] = uint8_t(i ^ 0x5A);
    }
    // These belong to the card plugged in SetUp. A test that unplugs every card must not use them
    // afterwards.
    testcard* card_ = nullptr;
    board* b_ = nullptr;
    uint8_t* eeprom_ = nullptr;
};

TEST_F(BoardIoctl, SerialStatusCountsAndGrabberNames)
{
    Node board("morvaneboard2"), video("kestrel8");
    KestrelSerial sn;
    // The 0xAA fill makes the zero check below mean something: the text takes 9 bytes and its NUL,
    // and the remaining 22 of the 32 must have been cleared by the driver.
    std::memset(&sn, 0xAA, sizeof sn);
    ASSERT_EQ(0, board.ioctl(KESTREL_IOC_GET_SN, &sn));
    EXPECT_STREQ("SIM001000", sn.text);
    EXPECT_EQ(std::string(22, '\0'), std::string(sn.text + 10, 22)) << "zero-filled after the text";
    std::memset(&sn, 0xAA, sizeof sn);
    ASSERT_EQ(0, video.ioctl(KESTREL_IOC_GET_SN, &sn)) << "on every node";
    EXPECT_STREQ("SIM001000", sn.text);

    // Starting from all ones shows that the status of 0 was written by the driver and not simply
    // left over.
    uint32_t word = 0xFFFFFFFF;
    EXPECT_EQ(0, video.ioctl(KESTREL_IOC_GET_BOARD_STATUS, &word));
    EXPECT_EQ(0u, word);
    EXPECT_EQ(0, board.ioctl(KESTREL_IOC_GET_VIDEO_GRABBER_COUNT, &word));
    EXPECT_EQ(1u, word);
    EXPECT_EQ(0, board.ioctl(KESTREL_IOC_GET_AUDIO_GRABBER_COUNT, &word));
    EXPECT_EQ(1u, word);

    // The index is signed here only to write -1 plainly; it is sent as 0xFFFFFFFF. With one
    // grabber of each kind, 0 is the only good index and 1, the count itself, is the first bad
    // one.
    struct {
        unsigned cmd;
        int32_t index;
        long rc;
        const char* name;
    } names[] = {
        { KESTREL_IOC_GET_VIDEO_GRABBER_NAME, 0, 0, "kestrel8" },
        { KESTREL_IOC_GET_AUDIO_GRABBER_NAME, 0, 0, "morvaneaudio9" },
        { KESTREL_IOC_GET_VIDEO_GRABBER_NAME, -1, -22, nullptr },
        { KESTREL_IOC_GET_VIDEO_GRABBER_NAME, 1, -22, nullptr }, // the count
        { KESTREL_IOC_GET_AUDIO_GRABBER_NAME, 1, -22, nullptr },
    };
    for (auto& n : names) {
        SCOPED_TRACE(n.index);
        KestrelGrabberName rec;
        // With a non-zero fill, a zero in the last name byte can only come from the driver.
        std::memset(&rec, 0x55, sizeof rec);
        rec.index = uint32_t(n.index);
        EXPECT_EQ(n.rc, board.ioctl(n.cmd, &rec));
        if (n.name) {
            EXPECT_STREQ(n.name, rec.name);
            EXPECT_EQ(0, rec.name[31]);
        }
    }
}

// The handlers check the payload size against their record: -EINVAL
// before anything is done.
TEST_F(BoardIoctl, EveryHandlerRefusesAShortPayload)
{
    uint8_t buf[512] = {};
    // Used here only as a counter of PS/2 sends: the same call after the loops must return the
    // same number.
    int sends = mt_family_ps2(buf, 0);
    const unsigned board_codes[] = {
        KESTREL_IOC_GET_SN, KESTREL_IOC_GET_BOARD_STATUS, KESTREL_IOC_EEPROM_READ_32, KESTREL_IOC_EEPROM_READ,
        KESTREL_IOC_EEPROM_WRITE_32, KESTREL_IOC_EEPROM_WRITE, KESTREL_IOC_GET_PROPERTY, KESTREL_IOC_SET_PROPERTY,
        KESTREL_IOC_EEPROM_ACCESS, KESTREL_IOC_BAR_ACCESS, KESTREL_IOC_GET_AUDIO_GRABBER_COUNT,
        KESTREL_IOC_GET_VIDEO_GRABBER_COUNT, KESTREL_IOC_GET_AUDIO_GRABBER_NAME, KESTREL_IOC_GET_VIDEO_GRABBER_NAME,
        KESTREL_IOC_UPGRADE_START, KESTREL_IOC_UPGRADE_PROGRESS,
    };
    // The handlers are called directly because this way the test picks the payload size. It passes
    // one byte less than the size encoded in the command, the closest miss there is.
    for (unsigned cmd : board_codes)
        EXPECT_EQ(-22, pci_board_ioctl(b_, 1, cmd, buf, KESTREL_IOC_SIZE(cmd) - 1)) << std::hex << cmd;
    const unsigned grabber_codes[] = { KESTREL_IOC_SENDPS2, KESTREL_IOC_I2C, KESTREL_IOC_GET_PROPERTY,
                                       KESTREL_IOC_SET_PROPERTY };
    // The property commands appear in both lists because the grabber handler has to make its own
    // size check before it passes a key on to the board.
    for (unsigned cmd : grabber_codes)
        EXPECT_EQ(-22, grabber_common_ioctl(&b_->video[0]->base, cmd, buf, KESTREL_IOC_SIZE(cmd) - 1))
            << std::hex << cmd;
    EXPECT_EQ(sends, mt_family_ps2(buf, 0)) << "nothing reached the io";
}

// ---- EEPROM reads and writes of the user area

TEST_F(BoardIoctl, EepromReadAndWriteInBothRecordForms)
{
    Node board("morvaneboard2"), video("kestrel8");
    fillEeprom();
    // The 32-bit record has room for only a 32-bit user address, so the target buffer must lie
    // below 4 GB. An ordinary stack or heap buffer on a 64-bit system would have its address cut.
    auto* low = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(MAP_FAILED, (void*)low);
    ASSERT_LT(uintptr_t(low), 1ull << 32);

    uint8_t data[20];
    for (int i = 0; i < 20; i++)
        data[i] = uint8_t(0xC0 + i);
    // Offset 5 and length 20 cover bytes 5 to 24, so neither end falls on a multiple of 8. Bytes 4
    // and 25, the neighbours on both sides, must keep the fill pattern.
    KestrelEeprom wr = { 5, 20, {} };
    uint64_t address = uintptr_t(data);
    // The record holds the user pointer as raw bytes, so the address is copied in rather than
    // assigned.
    std::memcpy(wr.buffer, &address, 8);
    ASSERT_EQ(0, board.ioctl(KESTREL_IOC_EEPROM_WRITE, &wr));
    EXPECT_EQ(0, std::memcmp(data, eeprom_ + 5, 20));
    EXPECT_EQ(uint8_t(4 ^ 0x5A), eeprom_[4]);
    EXPECT_EQ(uint8_t(25 ^ 0x5A), eeprom_[25]);

    // Reading 24 bytes from 3 spans 3 to 26, which takes in the 20 bytes just written and two
    // untouched ones on each side.
    KestrelEeprom32 rd = { 3, 24, uint32_t(uintptr_t(low)) };
    std::memset(low, 0, 64);
    ASSERT_EQ(0, video.ioctl(KESTREL_IOC_EEPROM_READ_32, &rd)) << "on a grabber node too";
    EXPECT_EQ(0, std::memcmp(eeprom_ + 3, low, 24));
    EXPECT_EQ(0, low[24]) << "no more than the length";

    munmap(low, 4096);
    // A mapped page without any access rights gives an address where both copying in and copying
    // out must fault, so read and write each return -EFAULT (-14).
    void* none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, none);
    KestrelEeprom bad = { 0, 4, {} };
    address = uintptr_t(none);
    std::memcpy(bad.buffer, &address, 8);
    EXPECT_EQ(-14, board.ioctl(KESTREL_IOC_EEPROM_READ, &bad));
    EXPECT_EQ(-14, board.ioctl(KESTREL_IOC_EEPROM_WRITE, &bad));
    munmap(none, 4096);
    // 250 + 16 is 266, past the 256 bytes. These requests refuse such a range outright, whereas
    // EEPROM_ACCESS cuts the same range to 6 bytes.
    KestrelEeprom past = { 250, 16, {} };
    address = uintptr_t(data);
    std::memcpy(past.buffer, &address, 8);
    EXPECT_EQ(-14, board.ioctl(KESTREL_IOC_EEPROM_READ, &past)) << "the io refuses a range past the EEPROM";
}

TEST_F(BoardIoctl, EepromWritesNeedSysAdminAndReadsDoNot)
{
    Node board("morvaneboard2");
    fillEeprom();
    const auto before = eeprom();
    uint8_t data[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    uint64_t address = uintptr_t(data);
    KestrelEeprom rec = { 8, 8, {} };
    std::memcpy(rec.buffer, &address, 8);

    ksim_task_set_caps(kNoAdmin);
    EXPECT_EQ(-1, board.ioctl(KESTREL_IOC_EEPROM_WRITE, &rec)) << "the serial lives at 8 on some cards";
    // The buffer address is 0, so getting -EPERM (-1) instead of -EFAULT also shows that the
    // capability is checked before the user's data is fetched.
    KestrelEeprom32 rec32 = { 8, 8, 0 };
    EXPECT_EQ(-1, board.ioctl(KESTREL_IOC_EEPROM_WRITE_32, &rec32));
    // Operations 1, 2 and 3 are write, insert and delete, the three that change the EEPROM.
    for (uint32_t op : { 1u, 2u, 3u }) {
        KestrelEepromAccess access = {};
        access.address = 0;
        access.length = 16;
        access.operation = op;
        EXPECT_EQ(-1, board.ioctl(KESTREL_IOC_EEPROM_ACCESS, &access)) << op;
    }
    CapkitProperty user = {};
    user.id = BOARD_KEY_USER_DATA;
    EXPECT_EQ(-1, board.ioctl(KESTREL_IOC_SET_PROPERTY, &user));
    EXPECT_EQ(before, eeprom()) << "nothing was written";

    // Still without CAP_SYS_ADMIN. The record points at data, so the read replaces 1 to 8 with the
    // fill pattern at offset 8, which starts 0x52, 0x53.
    EXPECT_EQ(0, board.ioctl(KESTREL_IOC_EEPROM_READ, &rec));
    EXPECT_EQ(0, std::memcmp(data, eeprom_ + 8, 8));
    // The zeroed record leaves operation at 0, a read, so the same command that was refused above
    // is now allowed: the check depends on the operation, not on the command.
    KestrelEepromAccess read = {};
    read.length = 4;
    EXPECT_EQ(0, board.ioctl(KESTREL_IOC_EEPROM_ACCESS, &read));
    EXPECT_EQ(0, getProperty(board, BOARD_KEY_USER_DATA, &user));

    ksim_task_set_caps(kAllCaps);
    EXPECT_EQ(0, board.ioctl(KESTREL_IOC_EEPROM_WRITE, &rec));
    EXPECT_EQ(0, std::memcmp(data, eeprom_ + 8, 8));
}

// Raw chip writes, the calibration word and the module's log level change
// what every user of the card gets: refused without CAP_SYS_ADMIN before
// anything is touched, while the reads stay open.
TEST_F(BoardIoctl, ChipWritesTheCalibrationAndTheLogLevelNeedSysAdmin)
{
    Node board("morvaneboard2"), video("kestrel8"), audio("morvaneaudio9");
    fillEeprom();
    adc* front = b_->video[0]->adc;
    ASSERT_NE(nullptr, front);
    // With a non-zero address, setting the calibration also writes it to EEPROM bytes 24 to 27,
    // which the test checks at its end. The field is put back to 0 before the test returns.
    front->calib_addr = 24; // an input that keeps its calibration in the EEPROM
    uint8_t* chip = testcard_chip_regs(card_);
    const std::vector<uint8_t> chip_before(chip, chip + 256);
    const auto before = eeprom();
    char level_before[8];
    ksim_param_get("merlin", "loglevel", level_before, sizeof level_before);

    // The first field is the direction, 0 for a write and 1 for a read, followed by the chip's
    // address, the first register, the length and the data. Address 0x56 reaches the same EEPROM
    // that eeprom_ points at.
    KestrelI2c to_chip = { 0, 0x4C, 0x10, 3, { 0xDE, 0xAD, 0x42 } };
    KestrelI2c to_eeprom = { 0, 0x56, 0xF0, 4, { 1, 2, 3, 4 } };
    KestrelI2c serial = { 0, 0x56, 0x08, 4, { 0x39, 0x30, 0, 0 } };
    uint32_t calib = 0x80808001u;
    CapkitProperty level = {};
    level.id = BOARD_KEY_LOG_LEVEL;
    level.value.u32 = 7;
    // The table is run twice, first without CAP_SYS_ADMIN and then with it. The second pass must
    // succeed, which proves that the refusals came from the missing capability and not from a
    // malformed payload.
    const struct {
        const char* what;
        const Node* node;
        unsigned cmd;
        const void* payload;
    } writes[] = {
        { "I2C write to a chip", &video, KESTREL_IOC_I2C, &to_chip },
        { "I2C write to the EEPROM", &video, KESTREL_IOC_I2C, &to_eeprom },
        { "I2C write to the serial, audio node", &audio, KESTREL_IOC_I2C, &serial },
        { "RGB calibration", &video, KESTREL_IOC_SET_RGBCALIB, &calib },
        { "log level, board node", &board, KESTREL_IOC_SET_PROPERTY, &level },
        { "log level, grabber node", &video, KESTREL_IOC_SET_PROPERTY, &level },
    };

    ksim_task_set_caps(kNoAdmin);
    for (auto& w : writes)
        EXPECT_EQ(-EPERM, w.node->ioctl(w.cmd, w.payload)) << w.what;
    // The return codes alone would not show a write made before the refusal, so the chip
    // registers, the EEPROM and the module parameter are each compared with their earlier state.
    EXPECT_EQ(chip_before, std::vector<uint8_t>(chip, chip + 256)) << "no chip register changed";
    EXPECT_EQ(before, eeprom()) << "no EEPROM byte changed";
    char level_now[8];
    ksim_param_get("merlin", "loglevel", level_now, sizeof level_now);
    EXPECT_STREQ(level_before, level_now);

    // The capability is still missing here: same chip and register as the refused write, with only
    // the direction changed.
    KestrelI2c read = { 1, 0x4C, 0x10, 3, {} };
    EXPECT_EQ(0, video.ioctl(KESTREL_IOC_I2C, &read)) << "reads stay open";
    EXPECT_EQ(0, std::memcmp(read.data, chip + 0x10, 3));
    uint32_t word = 0;
    EXPECT_EQ(0, video.ioctl(KESTREL_IOC_GET_RGBCALIB, &word));
    CapkitProperty got;
    EXPECT_EQ(0, getProperty(board, BOARD_KEY_LOG_LEVEL, &got));

    ksim_task_set_caps(kAllCaps);
    // The order of the rows is kept, with a pause after each, because an EEPROM does not answer
    // while it is storing the previous write.
    for (auto& w : writes) {
        EXPECT_EQ(0, w.node->ioctl(w.cmd, w.payload)) << w.what;
        ksim_clock_advance(20000000); // the EEPROM's write cycle
    }
    EXPECT_EQ(0, std::memcmp(chip + 0x10, to_chip.data, 3));
    EXPECT_EQ(0, std::memcmp(eeprom_ + 0xF0, to_eeprom.data, 4));
    // The word is stored with its lowest byte first: 0x80808001 lies as 01 80 80 80. The top byte
    // is cast before the shift because 0x80 << 24 does not fit a signed int.
    EXPECT_EQ(0x80808001u, uint32_t(eeprom_[24] | eeprom_[25] << 8 | eeprom_[26] << 16 | uint32_t(eeprom_[27]) << 24));
    ksim_param_get("merlin", "loglevel", level_now, sizeof level_now);
    EXPECT_STREQ("7", level_now);
    front->calib_addr = 0;
}

TEST_F(BoardIoctl, EepromRangesPastTheEndAreRefusedAndItsWritesNeedSysAdmin)
{
    Node board("morvaneboard2"), video("kestrel8");
    fillEeprom();
    expectEepromRangesKept(board);
    expectEepromWritesNeedSysAdmin(board, video);
}

// ---- EEPROM access: the whole EEPROM, clamped to it

struct AccessCase {
    // One request and what must come back. The out_ fields are the range the driver reports in the
    // record, and expected() uses them as the range that was really changed.
    const char* what;
    uint32_t address, length, operation;
    long rc;
    uint32_t out_address, out_length; // as clamped
};

// The EEPROM after an operation, computed apart from the driver.
std::vector<uint8_t> expected(std::vector<uint8_t> e, const AccessCase& c, const uint8_t* data)
{
    // Working from the clamped range keeps every iterator below inside the 256 bytes. A refused
    // request or an empty range must leave the EEPROM as it was.
    uint32_t a = c.out_address, n = c.out_length;
    if (c.rc || !n)
        return e;
    switch (c.operation) {
    case 1:
        std::copy(data, data + n, e.begin() + a);
        break;
    case 2:
        // Bytes from the address on move up and the resize drops what went past the end. Inserting
        // 7 at 100 puts the old byte 100 at 107 and loses the old bytes 249 to 255.
        e.insert(e.begin() + a, data, data + n);
        e.resize(256);
        break;
    case 3:
        // The bytes behind the gap move down and the freed end reads as erased, 0xFF. Deleting 16
        // at 100 puts the old byte 116 at 100 and fills 240 to 255.
        e.erase(e.begin() + a, e.begin() + a + n);
        e.resize(256, 0xFF);
        break;
    }
    return e;
}

TEST_F(BoardIoctl, EepromAccessReadsWritesInsertsAndDeletesWithinTheEeprom)
{
    Node board("morvaneboard2");
    // The address is cut to 256 first, then the length to what is left behind it: 300 becomes 256
    // with length 0, and 10 with 1000 becomes 246. In the wrapping row, 16 + 0xFFFFFFF8 is 8 in 32
    // bits, so a limit check on the plain sum would let it through.
    const AccessCase cases[] = {
        { "read", 16, 32, 0, 0, 16, 32 },
        { "an address past the end reads nothing", 300, 10, 0, 0, 256, 0 },
        { "a length past the end", 10, 1000, 0, 0, 10, 246 },
        { "a length past the end, then the 256-byte record", 0, 1000, 0, 0, 0, 256 },
        { "address + length wrapping in 32 bits", 16, 0xFFFFFFF8u, 0, 0, 16, 240 },
        { "write", 8, 4, 1, 0, 8, 4 },
        { "write clamped", 250, 16, 1, 0, 250, 6 },
        { "insert at 0: everything moves up, the end is lost", 0, 16, 2, 0, 0, 16 },
        { "insert with nothing behind", 240, 16, 2, 0, 240, 16 },
        { "insert in the middle", 100, 7, 2, 0, 100, 7 },
        { "delete at the end", 240, 16, 3, 0, 240, 16 },
        { "delete in the middle", 100, 16, 3, 0, 100, 16 },
        { "delete wrapping in 32 bits", 200, 0xFFFFFFFFu, 3, 0, 200, 56 },
        { "another operation", 0, 4, 7, -22, 0, 4 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the same pattern; otherwise the inserts and deletes of one row
        // would shift what the next one sees.
        fillEeprom();
        const auto before = eeprom();
        KestrelEepromAccess r = {};
        r.address = c.address;
        r.length = c.length;
        r.operation = c.operation;
        for (int i = 0; i < 256; i++)
            r.data[i] = uint8_t(0xA0 + i);
        // A read overwrites the record's data, so the bytes that were sent are kept apart for
        // expected().
        uint8_t data[256];
        std::memcpy(data, r.data, sizeof data);
        // Counting write cycles catches what comparing contents cannot: a write that stores the
        // values already there.
        long writes = ksim_eeprom24_write_cycles(testcard_eeprom(card_));
        int from = ksim_printk_count();

        ASSERT_EQ(c.rc, board.ioctl(KESTREL_IOC_EEPROM_ACCESS, &r));
        EXPECT_EQ(c.out_address, r.address);
        EXPECT_EQ(c.out_length, r.length);
        EXPECT_EQ(expected(before, c, data), eeprom());
        if (c.operation == 0 && c.rc == 0) {
            EXPECT_EQ(0, std::memcmp(r.data, before.data() + c.out_address, c.out_length));
        }
        if (c.operation == 0 || c.rc) {
            EXPECT_EQ(writes, ksim_eeprom24_write_cycles(testcard_eeprom(card_))) << "nothing written";
        }
        if (c.rc) {
            EXPECT_TRUE(logged("MRL: Invalid EEPROM op 7\n", from));
        }
    }
}

// ---- raw BAR registers

TEST_F(BoardIoctl, BarAccessReadsAndWritesRegistersOfEveryWidth)
{
    Node board("morvaneboard2"), video("kestrel8");
    // The fields are the BAR, the write flag, the offset, the width in bytes and the value. The
    // low half of the answer, 0x3A00, is the device number this card was plugged with.
    KestrelBarAccess r = { 0, 0, TC_ID, 4, 0 };
    ASSERT_EQ(0, board.ioctl(KESTREL_IOC_BAR_ACCESS, &r));
    EXPECT_EQ(0x55553A00u, r.value);

    // The value carries more bits than the narrow registers hold, and back is what remains:
    // 0xABCD1234 written with width 2 comes back as 0x1234.
    struct {
        uint32_t offset, width, value, back;
    } writes[] = {
        { TC_SCRATCH, 4, 0x12345678, 0x12345678 },
        { TC_SCRATCH16, 2, 0xABCD1234, 0x1234 },
        { TC_SCRATCH8, 1, 0xFFFFFF9C, 0x9C },
    };
    for (auto& w : writes) {
        KestrelBarAccess wr = { 0, 1, w.offset, w.width, w.value };
        ASSERT_EQ(0, video.ioctl(KESTREL_IOC_BAR_ACCESS, &wr)) << w.width;
        EXPECT_EQ(w.back, wr.value) << "read back, zero-extended";
        // Read through the other node, with the value preset to all ones, so the upper bits of a
        // narrow read must have been cleared by the driver.
        KestrelBarAccess rd = { 0, 0, w.offset, w.width, 0xFFFFFFFF };
        ASSERT_EQ(0, board.ioctl(KESTREL_IOC_BAR_ACCESS, &rd));
        EXPECT_EQ(w.back, rd.value);
    }
}

TEST_F(BoardIoctl, BarAccessRefusesBadRequestsBeforeTouchingTheCard)
{
    Node board("morvaneboard2");
    // Each row breaks one rule and is otherwise plausible. For the wrapping one, 0xFFFFFFFC + 4 is
    // 0 in 32 bits, which would look like a range inside the BAR if the sum were not taken wider.
    struct {
        const char* what;
        KestrelBarAccess r;
        long rc;
    } cases[] = {
        { "width 3", { 0, 0, TC_SCRATCH, 3, 0 }, -22 },
        { "width 0", { 0, 0, TC_SCRATCH, 0, 0 }, -22 },
        { "a BAR the family does not map", { 4, 0, 0, 4, 0 }, -22 },
        { "past the end", { 0, 0, TESTCARD_BAR0_SIZE, 4, 0 }, -22 },
        { "offset + width wrapping in 32 bits", { 0, 1, 0xFFFFFFFCu, 4, 0 }, -22 },
        { "misaligned", { 0, 0, TC_SCRATCH + 2, 4, 0 }, -22 },
        { "misaligned halfword", { 0, 1, TC_SCRATCH16 + 1, 2, 0 }, -22 },
    };
    // Cleared right before the loop, so that the count afterwards covers these requests alone and
    // not the accesses made by the probe.
    ksim_pci_log_clear(fn(card_));
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rc, board.ioctl(KESTREL_IOC_BAR_ACCESS, &c.r));
    }
    EXPECT_EQ(0, ksim_pci_log_count(fn(card_))) << "no register access";

    // The two capabilities are independent here: without CAP_SYS_RAWIO even a read is refused,
    // while the lack of CAP_SYS_ADMIN does not matter.
    ksim_task_set_caps(kNoRawIo);
    KestrelBarAccess r = { 0, 0, TC_ID, 4, 0 };
    EXPECT_EQ(-1, board.ioctl(KESTREL_IOC_BAR_ACCESS, &r)) << "raw I/O needs CAP_SYS_RAWIO";
    ksim_task_set_caps(kNoAdmin);
    EXPECT_EQ(0, board.ioctl(KESTREL_IOC_BAR_ACCESS, &r));
}

// ---- upgrade requests

TEST_F(BoardIoctl, UpgradeStartNeedsSysAdminAndAFamilyThatUpgrades)
{
    // The fixture's own card belongs to a family without upgrades, so a second card of another
    // model is plugged. Its node is opened by the name its board reports rather than by a fixed
    // one.
    testcard* flash = plug(0x3D00, 11);
    board* fb = boardOf(flash);
    Node node(fb->node_name), here("morvaneboard2"), video("kestrel8");
    uint32_t count = 0xFFFFFFFF;
    EXPECT_EQ(-22, here.ioctl(KESTREL_IOC_UPGRADE_START, &count)) << "no upgrade on this family";
    KestrelUpgradeProgress p = {};
    EXPECT_EQ(-22, here.ioctl(KESTREL_IOC_UPGRADE_PROGRESS, &p));
    EXPECT_EQ(-25, video.ioctl(KESTREL_IOC_UPGRADE_START, &count)) << "board nodes only";

    ksim_task_set_caps(kNoAdmin);
    EXPECT_EQ(-1, node.ioctl(KESTREL_IOC_UPGRADE_START, &count));
    // A zero status after the refusal shows that the capability was checked before the upgrade was
    // set going.
    EXPECT_EQ(0u, fb->status) << "not started";
    EXPECT_EQ(0, node.ioctl(KESTREL_IOC_UPGRADE_PROGRESS, &p)) << "progress is open";

    ksim_task_set_caps(kAllCaps);
    // count still holds all ones from above, so the 0 expected next must have been written by this
    // call.
    ASSERT_EQ(0, node.ioctl(KESTREL_IOC_UPGRADE_START, &count));
    EXPECT_EQ(0u, count) << "the hook's count";
    ASSERT_EQ(0, node.ioctl(KESTREL_IOC_UPGRADE_PROGRESS, &p));
    EXPECT_EQ(uint32_t(BOARD_STATUS_UPGRADE_RUNNING), p.status);
    EXPECT_EQ(fpga_firmware_harrier2.image_size, p.total);
    // The log position is taken after the successful start, so only a message caused by the second
    // request can match. That request gets -EBUSY (-16) because the first upgrade is still
    // running.
    int from = ksim_printk_count();
    EXPECT_EQ(-16, node.ioctl(KESTREL_IOC_UPGRADE_START, &count)) << "already running";
    char serial[32];
    mt_board_serial(fb, serial, sizeof serial);
    EXPECT_TRUE(logged(("MRL: KESTREL_IOC_UPGRADE_START [" + std::string(serial) + "] error -16\n").c_str(), from));
}

// ---- properties

TEST_F(BoardIoctl, BoardPropertiesOnTheBoardNode)
{
    Node board("morvaneboard2");
    fillEeprom();
    CapkitProperty p;
    // Some properties span several 32-bit words, such as the driver version with four, so each row
    // lists the words to compare from the start of the value.
    struct {
        uint32_t id;
        std::vector<uint32_t> words;
    } numbers[] = {
        { BOARD_KEY_PRODUCT_TYPE, { 19 } },
        { BOARD_KEY_DRIVER_VERSION, { 3, 31, 1, 0 } },
        { BOARD_KEY_IO_KIND, { 2 } },
        { BOARD_KEY_LOG_LEVEL, { 3 } },
        { BOARD_KEY_36, { 3 } },
        { BOARD_KEY_EEPROM_SIZE, { 256 } },
    };
    for (auto& n : numbers) {
        ASSERT_EQ(0, getProperty(board, n.id, &p)) << n.id;
        for (size_t i = 0; i < n.words.size(); i++)
            EXPECT_EQ(n.words[i], p.value.words[i]) << n.id << " word " << i;
    }
    ASSERT_EQ(0, getProperty(board, BOARD_KEY_PRODUCT_ID, &p));
    EXPECT_EQ(0x3A00, p.value.u16);

    struct {
        uint32_t id;
        const char* text;
    } texts[] = {
        { BOARD_KEY_PRODUCT_NAME, "Morvane Merlin" },
        { BOARD_KEY_SERIAL, "SIM001000" },
        { BOARD_KEY_NODE_NAME, "morvaneboard2" },
    };
    for (auto& t : texts) {
        ASSERT_EQ(0, getProperty(board, t.id, &p)) << t.id;
        EXPECT_STREQ(t.text, p.value.text);
    }
    // The build date and time change with each build, so only their shape can be checked. A day
    // below ten is padded with a blank, which '_' in the pattern admits.
    ASSERT_EQ(0, getProperty(board, BOARD_KEY_BUILD_DATE, &p));
    EXPECT_TRUE(shaped(p.value.text, "Aaa _9 9999")) << p.value.text;
    ASSERT_EQ(0, getProperty(board, BOARD_KEY_BUILD_TIME, &p));
    EXPECT_TRUE(shaped(p.value.text, "99:99:99")) << p.value.text;

    ASSERT_EQ(0, getProperty(board, BOARD_KEY_USER_DATA, &p));
    EXPECT_EQ(0, std::memcmp(eeprom_ + 36, p.value.bytes, 8)) << "8 bytes of the user area at 36";

    ASSERT_EQ(0, getProperty(board, BOARD_KEY_UNIQUE_ID, &p));
    uint64_t id = testcard_unique_id(card_, 0);
    // Byte 0 takes the top 8 bits (shift 56) and byte 7 the lowest (shift 0), whatever the byte
    // order of the machine.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(uint8_t(id >> (56 - 8 * i)), p.value.bytes[i]) << "most significant bit first, byte " << i;

    for (uint32_t unknown : { 2u, 41u, 10005u })
        EXPECT_EQ(-22, getProperty(board, unknown, &p)) << unknown;
}

TEST_F(BoardIoctl, SettingBoardProperties)
{
    Node board("morvaneboard2");
    fillEeprom();
    CapkitProperty p = {};
    p.id = BOARD_KEY_USER_DATA;
    for (int i = 0; i < 8; i++)
        p.value.bytes[i] = uint8_t(0x10 + i);
    // A ninth byte is offered on purpose. The user data ends at EEPROM offset 43, so offset 44
    // must still hold its pattern value, 0x76.
    p.value.bytes[8] = 0x99;
    ASSERT_EQ(0, board.ioctl(KESTREL_IOC_SET_PROPERTY, &p));
    EXPECT_EQ(0, std::memcmp(eeprom_ + 36, p.value.bytes, 8));
    EXPECT_EQ(uint8_t(44 ^ 0x5A), eeprom_[44]) << "8 bytes only";

    p = {};
    p.id = BOARD_KEY_LOG_LEVEL;
    p.value.u32 = 1;
    ASSERT_EQ(0, board.ioctl(KESTREL_IOC_SET_PROPERTY, &p));
    // The level is read back from the module parameter and not through the property, which shows
    // that the setting reached the module itself.
    char level[8];
    ksim_param_get("merlin", "loglevel", level, sizeof level);
    EXPECT_STREQ("1", level);

    // Keys that can be read but not set get the same -EINVAL as the ids 10004 and 12345.
    for (uint32_t id : { uint32_t(BOARD_KEY_PRODUCT_ID), uint32_t(BOARD_KEY_SERIAL), 10004u, 12345u }) {
        p = {};
        p.id = id;
        EXPECT_EQ(-22, board.ioctl(KESTREL_IOC_SET_PROPERTY, &p)) << id;
    }
}

TEST_F(BoardIoctl, EveryModelHasItsProductTypeAndNameAndOnlySomeAUniqueId)
{
    // The fixture's card goes first, so that each model below is tested as the only card present.
    unplugAll();
    struct {
        uint16_t device;
        uint32_t type;
        const char* name;
        bool unique_id;
    } models[] = {
        { 0x3A00, 19, "Morvane Merlin", true },       { 0x4000, 19, "Morvane Merlin", true },
        { 0x3B00, 21, "Morvane Harrier", true },      { 0x3B10, 24, "Morvane Harrier Std", false },
        { 0x3D00, 26, "Morvane Harrier Gen2", true }, { 0x3E00, 29, "Morvane Lanner", false },
        { 0x3F00, 32, "Morvane Kite", false },        { 0x6000, 33, "Morvane Saker", false },
    };
    for (auto& m : models) {
        SCOPED_TRACE(m.name);
        testcard* c = plug(m.device);
        board* b = boardOf(c);
        ASSERT_TRUE(b);
        Node n(b->node_name);
        CapkitProperty p;
        ASSERT_EQ(0, getProperty(n, BOARD_KEY_PRODUCT_TYPE, &p));
        EXPECT_EQ(m.type, p.value.u32);
        ASSERT_EQ(0, getProperty(n, BOARD_KEY_PRODUCT_NAME, &p));
        EXPECT_STREQ(m.name, p.value.text);
        EXPECT_EQ(m.unique_id ? 0 : -22, getProperty(n, BOARD_KEY_UNIQUE_ID, &p));
        // The node is closed before its card is unplugged, so no open file is left on a board that
        // goes away.
        n.close();
        unplugAll();
    }
}

// Grabber nodes answer their own keys and pass the rest to the board.
TEST_F(BoardIoctl, GrabberPropertiesAndTheBoardsBehindThem)
{
    Node video("kestrel8"), audio("morvaneaudio9");
    grabber* g = &b_->video[0]->base;
    CapkitProperty p;
    struct {
        const Node* node;
        uint32_t id;
        uint32_t word;
    } words[] = {
        { &video, GRABBER_KEY_CAPS, 0x8112 },  { &video, GRABBER_KEY_FLAG_8, 0 },
        { &video, GRABBER_KEY_FLAG_10, 1 },    { &audio, GRABBER_KEY_CAPS, 0x900 },
        { &video, BOARD_KEY_PRODUCT_TYPE, 19 }, { &audio, BOARD_KEY_EEPROM_SIZE, 256 },
    };
    for (auto& w : words) {
        ASSERT_EQ(0, getProperty(*w.node, w.id, &p)) << w.id;
        EXPECT_EQ(w.word, p.value.u32) << w.id;
    }
    ASSERT_EQ(0, getProperty(video, GRABBER_KEY_ID, &p));
    EXPECT_STREQ("video0", p.value.text);
    ASSERT_EQ(0, getProperty(video, GRABBER_KEY_LABEL, &p));
    EXPECT_STREQ("Input 1", p.value.text);
    ASSERT_EQ(0, getProperty(audio, GRABBER_KEY_LABEL, &p));
    EXPECT_STREQ("Line in", p.value.text);
    ASSERT_EQ(0, getProperty(video, BOARD_KEY_NODE_NAME, &p));
    EXPECT_STREQ("morvaneboard2", p.value.text) << "the board's node, from a grabber node";

    // 0x8112 with 0x1008 added is 0x911A, yet 0x915A is expected: the answer gains 0x40 when
    // 0x1000 is set. Bit 8 also turns the FLAG_8 property from 0 to 1.
    g->caps |= 0x1008;
    ASSERT_EQ(0, getProperty(video, GRABBER_KEY_CAPS, &p));
    EXPECT_EQ(0x915Au, p.value.u32) << "0x40 with 0x1000";
    ASSERT_EQ(0, getProperty(video, GRABBER_KEY_FLAG_8, &p));
    EXPECT_EQ(1u, p.value.u32);
    g->id[0] = 0;
    // getProperty would zero the record and hide a missing terminator, so this request is made by
    // hand on a record full of 'A'. An empty id must still come back as an empty string.
    std::memset(&p, 0x41, sizeof p);
    p.id = GRABBER_KEY_ID;
    ASSERT_EQ(0, video.ioctl(KESTREL_IOC_GET_PROPERTY, &p));
    EXPECT_STREQ("", p.value.text);

    p = {};
    p.id = BOARD_KEY_LOG_LEVEL;
    p.value.u32 = 2;
    EXPECT_EQ(0, video.ioctl(KESTREL_IOC_SET_PROPERTY, &p)) << "set through the board";
    p.id = GRABBER_KEY_CAPS;
    EXPECT_EQ(-22, video.ioctl(KESTREL_IOC_SET_PROPERTY, &p)) << "grabber keys are not set";
    // The hook is taken away only for this one request and put back at once. The key is one that
    // was set successfully just above, so the missing hook alone explains the -EINVAL.
    auto saved = b_->set_property;
    b_->set_property = nullptr;
    p.id = BOARD_KEY_LOG_LEVEL;
    EXPECT_EQ(-22, video.ioctl(KESTREL_IOC_SET_PROPERTY, &p)) << "a board without a set_property hook";
    b_->set_property = saved;
}

TEST_F(BoardIoctl, AGrabbersNameTextHasItsProductSerialAndId)
{
    grabber* g = &b_->video[0]->base;
    char out[64];
    grabber_format_name(g, out, sizeof out);
    EXPECT_STREQ("Morvane Merlin #SIM001000.video0", out);
    // A size of 12 leaves room for 11 characters and the NUL, which ends the text after "Morvane
    // Mer".
    grabber_format_name(g, out, 12);
    EXPECT_STREQ("Morvane Mer", out) << "cut, and NUL-terminated";
    // With an empty id the dot in front of it goes too, leaving no trailing separator.
    g->id[0] = 0;
    grabber_format_name(g, out, sizeof out);
    EXPECT_STREQ("Morvane Merlin #SIM001000", out);
}

// ---- I2C and PS/2 on grabber nodes

int g_selects;
// Takes the place of the grabber's select hook and counts its calls. Returning 0 reports success,
// so the request carries on to the chip.
int countSelect(grabber*)
{
    g_selects++;
    return 0;
}

TEST_F(BoardIoctl, I2cRequestsReachTheCardsChipsAndSelectTheGrabberFirst)
{
    Node video("kestrel8");
    b_->video[0]->base.select = countSelect;
    // The counter is a global and outlives a test, so it is reset here before the first request.
    g_selects = 0;
    KestrelI2c w = { 0, 0x4C, 0x10, 3, { 0xDE, 0xAD, 0x42 } };
    ASSERT_EQ(0, video.ioctl(KESTREL_IOC_I2C, &w));
    EXPECT_EQ(0, std::memcmp(testcard_chip_regs(card_) + 0x10, w.data, 3));
    EXPECT_EQ(1, g_selects);
    KestrelI2c r = { 1, 0x4C, 0x10, 3, {} };
    ASSERT_EQ(0, video.ioctl(KESTREL_IOC_I2C, &r));
    EXPECT_EQ(0, std::memcmp(r.data, w.data, 3));
    EXPECT_EQ(2, g_selects);

    // -EIO (-5) shows that the request did go out on the bus, while the unchanged count shows that
    // it went without a select.
    KestrelI2c other = { 1, 0x60, 0, 1, {} };
    EXPECT_EQ(-5, video.ioctl(KESTREL_IOC_I2C, &other)) << "nothing answers at 0x60";
    EXPECT_EQ(2, g_selects) << "0x60 is reached without selecting the grabber";
    // 65 bytes is refused with -EINVAL, and the count stays at 2, so the length is checked before
    // the grabber is selected.
    KestrelI2c longer = { 1, 0x4C, 0, 65, {} };
    EXPECT_EQ(-22, video.ioctl(KESTREL_IOC_I2C, &longer));
    EXPECT_EQ(2, g_selects);

    // The request is the read that succeeded above, so the blocked status alone causes the -ENODEV
    // (-19). The status and the hook are both put back before teardown.
    mt_board_set_status(b_, BOARD_STATUS_BLOCKED);
    EXPECT_EQ(-19, video.ioctl(KESTREL_IOC_I2C, &r)) << "a blocked board refuses the io";
    mt_board_set_status(b_, 0);
    b_->video[0]->base.select = nullptr;
}

TEST_F(BoardIoctl, Ps2RequestsPassToTheBoardIoUnchanged)
{
    Node video("kestrel8");
    uint8_t last[68];
    // The sends counted so far, used as a base because other tests may already have sent some.
    int sends = mt_family_ps2(last, sizeof last);
    CapkitPs2 none = { 0x0102, 0, { 9 } };
    EXPECT_EQ(0, video.ioctl(KESTREL_IOC_SENDPS2, &none));
    EXPECT_EQ(sends, mt_family_ps2(last, sizeof last)) << "count 0 does not reach the io";
    CapkitPs2 longer = { 0x0102, 65, {} };
    EXPECT_EQ(-22, video.ioctl(KESTREL_IOC_SENDPS2, &longer));
    CapkitPs2 keys = { 0x0201, 3, { 0x1C, 0xF0, 0x1C } };
    EXPECT_EQ(0, video.ioctl(KESTREL_IOC_SENDPS2, &keys));
    // Exactly one more than the base: neither the empty request nor the one of 65 bytes was
    // counted.
    EXPECT_EQ(sends + 1, mt_family_ps2(last, sizeof last));
    // All 68 bytes are compared, including the unused data behind the three keys, so the io must
    // have received the record as it was sent.
    EXPECT_EQ(0, std::memcmp(&keys, last, sizeof last));
}

} // namespace
