// Device nodes of boards and grabbers: names, minors and modes, minors
// reused after an unplug, open files and their board references, removal
// while open, read and write, the ioctl marshalling (copies by the code's
// size and direction, faults before and after the handler, the priority
// raise, unknown codes), the sysfs attributes of each node kind, and a
// full minor table.
#include "merlin_fixture.h"
#include "testcard_regs.h"

#include <merlin/agrabber.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>

#include <linux/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The character-device type bits of a file mode, in octal; a node's mode is compared with its type
// and permissions together.
const unsigned kCharDevice = 020000;

std::string trace()
{
    char buf[1024];
    mt_family_trace(buf, sizeof buf);
    return buf;
}

// A failed read comes back as text, for instance "<-2>", so a test can compare an error in the
// same way as a value. rc, if given, receives the raw result.
std::string sysfs(const std::string& node, const char* attr, long* rc = nullptr)
{
    char buf[4096] = "";
    long n = ksim_sysfs_read(("class/merlin/" + node + "/" + attr).c_str(), buf, sizeof buf);
    if (rc)
        *rc = n;
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf);
}

// Returns the number of bytes accepted, or a negative error. The length is passed on its own, so
// an empty text is a write of 0 bytes.
long sysfsWrite(const std::string& node, const char* attr, const std::string& text)
{
    return ksim_sysfs_write(("class/merlin/" + node + "/" + attr).c_str(), text.data(), text.size());
}

bool nodeExists(const char* name)
{
    return ksim_devnode_find(name, nullptr, nullptr) == 0;
}

// The module's nodes: the /dev table without the sound cards' snd/ nodes.
int moduleNodes()
{
    char name[256];
    int n = 0;
    // The walk ends at the first index that has no entry. Sound card nodes are left out because
    // they do not come from the module's minor table.
    for (int i = 0; ksim_devnode_get(i, name, sizeof name, nullptr, nullptr) == 0; i++)
        n += strncmp(name, "snd/", 4) != 0;
    return n;
}

class Nodes : public MerlinTest {
protected:
    void SetUp() override
    {
        MerlinTest::SetUp();
        // At level 3 the module also prints the messages that the default of 2 drops, so the tests
        // can look for them.
        load("loglevel=3");
        mt_family_trace_clear();
    }
};

TEST_F(Nodes, ACardWithAVideoAndAnAudioGrabberGetsThreeNodesOfTheClass)
{
    testcard* c = plug(0x3A00);
    ASSERT_EQ(0, ksim_pci_probe_result(fn(c)));
    EXPECT_TRUE(ksim_class_exists("merlin"));
    EXPECT_EQ(3, moduleNodes());
    // Grabber names count from 8 and board names from 0: minor 0 gives kestrel8, minor 1 gives
    // morvaneaudio9 and minor 2 gives morvaneboard2.
    struct {
        const char* name;
        unsigned minor;
    } nodes[] = { { "kestrel8", 0 }, { "morvaneaudio9", 1 }, { "morvaneboard2", 2 } };
    for (auto& n : nodes) {
        SCOPED_TRACE(n.name);
        uint32_t devt = 0;
        unsigned mode = 0;
        ASSERT_EQ(0, ksim_devnode_find(n.name, &devt, &mode));
        EXPECT_EQ(kCharDevice | 0660, mode);
        // A device number has the major above 20 bits of minor.
        EXPECT_EQ(uint32_t(mt_module_major()) << 20 | n.minor, devt);
    }
    board* b = boardOf(c);
    EXPECT_STREQ("kestrel8", b->video[0]->base.node_name);
    EXPECT_STREQ("morvaneaudio9", b->audio[0]->base.node_name);
    EXPECT_STREQ("morvaneboard2", b->node_name);
}

// Each registration takes the lowest minor free in both tables.
TEST_F(Nodes, MinorsFreedByAnUnplugAreTakenAgain)
{
    testcard* first = plug(0x3A00);
    // Takes minors 3 and 4, which gives the names kestrel11 (8 + 3) and morvaneboard4.
    testcard* second = plug(0x3B10, 11); // one video grabber, no audio
    ASSERT_EQ(0, ksim_pci_probe_result(fn(second)));
    EXPECT_STREQ("kestrel11", boardOf(second)->video[0]->base.node_name);
    EXPECT_STREQ("morvaneboard4", boardOf(second)->node_name);

    ksim_pci_unplug(fn(first));
    for (const char* gone : { "kestrel8", "morvaneaudio9", "morvaneboard2" })
        EXPECT_FALSE(nodeExists(gone)) << gone;
    EXPECT_EQ(2, moduleNodes());

    // Needs four minors while 0, 1 and 2 are free and 3 and 4 are in use, so its board node skips
    // to 5. The minors of one card need not be adjacent.
    testcard* third = plug(0x3D00, 12); // two video grabbers, one audio
    ASSERT_EQ(0, ksim_pci_probe_result(fn(third)));
    board* b = boardOf(third);
    EXPECT_STREQ("kestrel8", b->video[0]->base.node_name);
    EXPECT_STREQ("kestrel9", b->video[1]->base.node_name);
    EXPECT_STREQ("morvaneaudio10", b->audio[0]->base.node_name) << "minor 2, the first card's board node's";
    EXPECT_STREQ("morvaneboard5", b->node_name) << "minors 3 and 4 are the second card's";
    for (const char* kept : { "kestrel11", "morvaneboard4" })
        EXPECT_TRUE(nodeExists(kept)) << kept;
}

// A global, because the hook is given only the grabber and has nowhere else to report to.
int g_open_hook_calls;
int openHook(grabber*)
{
    g_open_hook_calls++;
    return 0;
}

TEST_F(Nodes, OpenAndReleaseCountBoardReferencesOpenFilesAndModuleReferences)
{
    testcard* c = plug(0x3A00);
    board* b = boardOf(c);
    grabber* video = &b->video[0]->base;
    grabber* audio = &b->audio[0]->base;
    // Set after the probe and before the first open, so the count below covers only the open made
    // here.
    video->open = openHook;
    g_open_hook_calls = 0;
    // Read before anything is opened; the later checks use the difference, whatever the loaded
    // module and its card already hold.
    int modrefs = ksim_module_refcount("merlin");
    {
        Node v("kestrel8"), a("morvaneaudio9"), board_node("morvaneboard2");
        ASSERT_EQ(0, v.openResult());
        ASSERT_EQ(0, a.openResult());
        ASSERT_EQ(0, board_node.openResult());
        // One reference is there without any file, and each of the three open files adds two: 1 +
        // 3 * 2 = 7. Closing the audio node takes it to 5.
        EXPECT_EQ(1 + 3 * 2, mt_board_refcount(b)) << "each file holds its object's and its own";
        EXPECT_EQ(1, video->open_count);
        EXPECT_EQ(1, audio->open_count);
        EXPECT_EQ(1, g_open_hook_calls) << "the grabber's open hook, under its lock";
        EXPECT_EQ(modrefs + 3 * 2, ksim_module_refcount("merlin")) << "the file layer's and the node's";
        // Closes one file early to show that its references go at once. Node clears its pointer on
        // close, so the destructor does not close it again.
        a.close();
        EXPECT_EQ(0, audio->open_count);
        EXPECT_EQ(1 + 2 * 2, mt_board_refcount(b));
    }
    EXPECT_EQ(0, video->open_count);
    EXPECT_EQ(1, mt_board_refcount(b));
    EXPECT_EQ(modrefs, ksim_module_refcount("merlin"));
}

// A grabber node open across the card's removal: the node goes, the file
// keeps the board (and its grabbers) and gets -ENODEV; the last close
// releases the board.
TEST_F(Nodes, AGrabberNodeOpenAcrossRemovalGetsEnodevAndReleasesTheBoardLast)
{
    testcard* c = plug(0x3A00);
    Node v("kestrel8");
    ASSERT_EQ(0, v.openResult());
    uint32_t status = 0;
    ASSERT_EQ(0, v.ioctl(KESTREL_IOC_GET_BOARD_STATUS, &status));

    // Cleared just before the removal, so the empty trace expected below speaks for the removal
    // alone.
    mt_family_trace_clear();
    ksim_pci_unplug(fn(c));
    EXPECT_EQ(0, moduleNodes());
    EXPECT_EQ("", trace()) << "nothing is torn down while the file is open";
    int from = ksim_printk_count();
    ksim_file* none = nullptr;
    // Opens by number, since the name is gone. -2 is -ENOENT.
    EXPECT_EQ(-2, ksim_open_devt(uint32_t(mt_module_major()) << 20 | 0, 0, &none)) << "its minor has no node";
    EXPECT_TRUE(logged("MRL: merlin open(0) ERROR\n", from));
    EXPECT_EQ(-19, v.ioctl(KESTREL_IOC_GET_BOARD_STATUS, &status));
    // A null argument would give -14 if a copy were tried, so -19 (-ENODEV) shows that the removal
    // is checked first.
    EXPECT_EQ(-19, v.ioctl(KESTREL_IOC_GET_SN, nullptr)) << "before any copy";
    // The file holds the last references, so the family's teardown appears in the trace only now.
    v.close();
    EXPECT_NE(std::string::npos, trace().find("family free"));
}

struct ReadCall {
    int calls = 0;
    uint32_t count = 0;
    bool locked = false;
} g_read;

// Records how the read arrived and hands out a short text. The length returned includes the
// terminating zero, so "frame" counts as 6 bytes.
long readHook(grabber* g, mem_ptr destination, uint32_t count)
{
    g_read.calls++;
    g_read.count = count;
    // Sampled inside the hook, because the lock's state after the read would say nothing about the
    // call itself.
    g_read.locked = os_lock_owner(g->lock) != nullptr;
    const char text[] = "frame";
    return mem_copyout(text, destination, sizeof text) ? -14 : long(sizeof text);
}

TEST_F(Nodes, ReadGoesToTheGrabbersHookAndWriteFailsOnEveryNode)
{
    testcard* c = plug(0x3A00);
    Node v("kestrel8"), a("morvaneaudio9"), b("morvaneboard2");
    char buf[16] = "";
    // -22 is -EINVAL, for a missing hook here and for the writes below.
    EXPECT_EQ(-22, ksim_read(v.file(), buf, sizeof buf)) << "a grabber without a read hook";
    EXPECT_EQ(-22, ksim_read(b.file(), buf, sizeof buf)) << "board nodes have no read";
    for (const Node* n : { &v, &a, &b })
        EXPECT_EQ(-22, ksim_write(n->file(), "x", 1));

    // Set while the node is already open: the hook is looked up when the read comes, not when the
    // file is opened.
    boardOf(c)->video[0]->base.read = readHook;
    EXPECT_EQ(6, ksim_read(v.file(), buf, sizeof buf));
    EXPECT_STREQ("frame", buf);
    EXPECT_EQ(1, g_read.calls);
    EXPECT_EQ(16u, g_read.count);
    EXPECT_TRUE(g_read.locked) << "under the grabber lock";
}

// Laid out as the node side's attached object: its destroy function first.
struct Attached {
    // Has to stay the first member, since the node side finds the function at the start of the
    // object.
    void (*destroy)(Attached* self);
    int* destroyed;
};

void destroyAttached(Attached* self)
{
    ++*self->destroyed;
}

TEST_F(Nodes, AVideoGrabbersAttachedObjectGoesWithItsNodeSide)
{
    testcard* c = plug(0x3A00);
    // The counter and the object live on this test's stack, so the card has to be unplugged before
    // the test returns. TearDown would come too late and call into memory that is gone.
    int destroyed = 0;
    Attached a{ destroyAttached, &destroyed };
    mt_grabber_set_attached(&boardOf(c)->video[0]->base, &a);
    unplugAll();
    EXPECT_EQ(1, destroyed);
}

// ---- the ioctl marshalling, through a recording handler

struct IoctlCall {
    int calls = 0;
    unsigned cmd = 0;
    uint32_t size = 0;
    // A copy of the payload as it arrived, kept because the reply may overwrite the buffer.
    std::vector<uint8_t> in;
    int nice = 0;
    // Stays -1 unless boardHook runs; then it holds the mark that was passed, 1 for a board node
    // and 0 for a grabber.
    int board_node = -1;
    std::vector<uint8_t> reply; // written over the payload's start
    int result = 0;
} g_call;

// The payload is saved before the reply goes over it, so a test can check both directions in one
// call. The reply is cut to the payload's size, and the bytes after it stay as they came in.
void record(unsigned cmd, void* payload, uint32_t size)
{
    g_call.calls++;
    g_call.cmd = cmd;
    g_call.size = size;
    g_call.in.assign(static_cast<uint8_t*>(payload), static_cast<uint8_t*>(payload) + size);
    g_call.nice = ksim_task_nice();
    if (!g_call.reply.empty())
        std::memcpy(payload, g_call.reply.data(), std::min<size_t>(size, g_call.reply.size()));
}

// Stands in for a grabber's handler. The result is whatever the test has put in g_call, so
// success, failure and positive values can be followed to the caller.
int grabberHook(grabber*, unsigned cmd, void* payload, uint32_t size)
{
    record(cmd, payload, size);
    return g_call.result;
}

int boardHook(board*, int board_node, unsigned cmd, void* payload, uint32_t size)
{
    record(cmd, payload, size);
    g_call.board_node = board_node;
    return g_call.result;
}

// Puts the recording handler in place of the first video grabber's own, so the tests see what the
// node layer passes on without the real handler acting on it.
class Marshalling : public Nodes {
protected:
    void SetUp() override
    {
        Nodes::SetUp();
        card_ = plug(0x3A00);
        board_ = boardOf(card_);
        // Kept so that TearDown can put the real handler back before the card is removed.
        saved_ = board_->video[0]->base.ioctl;
        board_->video[0]->base.ioctl = grabberHook;
        g_call = IoctlCall();
        page_ = sysconf(_SC_PAGESIZE);
        // Two pages side by side, so a test can protect one and let a record run over the border
        // or begin right at it.
        pages_ = static_cast<uint8_t*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(MAP_FAILED, (void*)pages_);
    }
    void TearDown() override
    {
        board_->video[0]->base.ioctl = saved_;
        munmap(pages_, 2 * page_);
        Nodes::TearDown();
    }
    testcard* card_ = nullptr;
    board* board_ = nullptr;
    int (*saved_)(grabber*, unsigned, void*, uint32_t) = nullptr;
    long page_ = 0;
    uint8_t* pages_ = nullptr;
};

TEST_F(Marshalling, PayloadsAreCopiedByTheCodesSizeAndDirection)
{
    Node v("kestrel8");
    // Two codes whose payloads differ by one byte, 52 and 53. The same checks run for both, so a
    // change in how the payload is held between these sizes must not show to the caller.
    const unsigned stack52 = _IOWR('V', 99, uint8_t[52]), heap53 = _IOWR('V', 99, uint8_t[53]);
    for (unsigned cmd : { stack52, heap53 }) {
        SCOPED_TRACE(_IOC_SIZE(cmd));
        uint32_t size = _IOC_SIZE(cmd);
        // Four bytes more than the code's size, filled with 0xEE, to catch a copy back that goes
        // too far.
        std::vector<uint8_t> user(size + 4, 0xEE);
        for (uint32_t i = 0; i < size; i++)
            user[i] = uint8_t(i + 1);
        g_call = IoctlCall();
        // The reply covers only the first two bytes. The third must come back as the 3 the caller
        // sent in, which shows that the payload is one buffer for both directions.
        g_call.reply = { 0xA1, 0xA2 };
        // A positive result has to reach the caller unchanged, as well as 0 and errors.
        g_call.result = 7;
        EXPECT_EQ(7, v.ioctl(cmd, user.data()));
        EXPECT_EQ(cmd, g_call.cmd);
        ASSERT_EQ(size, g_call.size);
        for (uint32_t i = 0; i < size; i++)
            ASSERT_EQ(uint8_t(i + 1), g_call.in[i]) << i;
        EXPECT_EQ(0xA1, user[0]);
        EXPECT_EQ(0xA2, user[1]);
        EXPECT_EQ(3, user[2]) << "copied back as the handler left it";
        EXPECT_EQ(0xEE, user[size]) << "nothing beyond the code's size";
    }

    g_call = IoctlCall();
    EXPECT_EQ(0, v.ioctl(KESTREL_IOC_AUDIO_STOP, nullptr)) << "no size, no direction: nothing copied";
    EXPECT_EQ(1, g_call.calls);
    EXPECT_EQ(0u, g_call.size);

    // Without the write bit the handler sees zeros, whatever the caller had.
    std::vector<uint8_t> out(32, 0xCC);
    g_call = IoctlCall();
    g_call.reply = { 'S', 'N' };
    // A failing result on purpose: for this code the record is copied out even though the call
    // returns an error.
    g_call.result = -5;
    EXPECT_EQ(-5, v.ioctl(KESTREL_IOC_GET_SN, out.data()));
    EXPECT_EQ(std::vector<uint8_t>(32, 0), g_call.in);
    EXPECT_EQ('S', out[0]) << "a failing read request still hands its record back";
    EXPECT_EQ('N', out[1]);
    // The buffer held 0xCC before the call, so zeros in bytes 2 to 31 show that the whole record
    // was copied out and that it had been cleared first.
    EXPECT_EQ(std::vector<uint8_t>(30, 0), std::vector<uint8_t>(out.begin() + 2, out.end()))
        << "what the handler did not write reads as zero";
}

TEST_F(Marshalling, AShortOrUnmappedRecordFaultsBeforeTheHandlerAndAReadOnlyOneAfter)
{
    Node v("kestrel8");
    // The second page is made unreadable while the first stays usable, so a record that starts 100
    // bytes before the border is only partly there.
    ASSERT_EQ(0, mprotect(pages_ + page_, page_, PROT_NONE));
    struct {
        const char* what;
        unsigned cmd;
        const void* arg;
    } before[] = {
        { "short: the record runs into an unmapped page", KESTREL_IOC_SET_PROPERTY, pages_ + page_ - 100 },
        { "unmapped", KESTREL_IOC_GET_PROPERTY, pages_ + page_ },
        { "null", KESTREL_IOC_I2C, nullptr },
        { "a kernel address", KESTREL_IOC_SENDPS2, reinterpret_cast<const void*>(0xffff880000001000ul) },
    };
    for (auto& c : before) {
        SCOPED_TRACE(c.what);
        g_call = IoctlCall();
        EXPECT_EQ(-14, v.ioctl(c.cmd, c.arg));
        // A failed copy in must keep the handler from running at all, or it would act on a record
        // that is incomplete.
        EXPECT_EQ(0, g_call.calls) << "the handler never ran";
    }

    // With the first page readable only, the copy in succeeds and the copy out fails. The caller
    // gets -14 although the handler has already done its work, so an error does not mean that
    // nothing happened.
    ASSERT_EQ(0, mprotect(pages_, page_, PROT_READ));
    g_call = IoctlCall();
    g_call.result = 0;
    EXPECT_EQ(-14, v.ioctl(KESTREL_IOC_GET_PROPERTY, pages_)) << "read-only: in, but not back out";
    EXPECT_EQ(1, g_call.calls) << "the handler ran first";
    g_call = IoctlCall();
    EXPECT_EQ(0, v.ioctl(KESTREL_IOC_SET_PROPERTY, pages_)) << "a write-only code never copies back";
    EXPECT_EQ(1, g_call.calls);
}

TEST_F(Marshalling, GrabberIoctlsRunAtNiceMinus20AndBoardIoctlsAtTheCallers)
{
    Node v("kestrel8"), b("morvaneboard2");
    uint32_t word = 0;
    // The caller's own value, needed twice: to see that the raise is undone and that board ioctls
    // run without one.
    int before = ksim_task_nice();
    EXPECT_EQ(0, v.ioctl(KESTREL_IOC_GET_BOARD_STATUS, &word));
    // The handler recorded this while it ran; -20 is the highest priority a nice value can give.
    EXPECT_EQ(-20, g_call.nice);
    EXPECT_EQ(before, ksim_task_nice()) << "restored after the call";
    EXPECT_EQ(0, ksim_compat_ioctl(v.file(), KESTREL_IOC_GET_BOARD_STATUS, (unsigned long)&word));
    // g_call was not reset after the first call, so 2 means one call for each of the two paths.
    EXPECT_EQ(2, g_call.calls) << "compat_ioctl is the same path";

    // The board's handler is replaced for one call only and put back before the checks.
    auto saved = board_->ioctl;
    board_->ioctl = boardHook;
    g_call = IoctlCall();
    EXPECT_EQ(0, b.ioctl(KESTREL_IOC_GET_BOARD_STATUS, &word));
    board_->ioctl = saved;
    EXPECT_EQ(1, g_call.board_node) << "board nodes go to the board with the board-node mark";
    EXPECT_EQ(before, g_call.nice);
}

TEST_F(Nodes, UnknownCodesAndBoardOnlyCodesOnGrabberNodesAreNotTty)
{
    testcard* c = plug(0x3A00);
    board* b = boardOf(c);
    Node v("kestrel8"), a("morvaneaudio9"), bn("morvaneboard2");
    uint32_t word = 0;
    for (const Node* n : { &v, &a, &bn })
        EXPECT_EQ(-25, n->ioctl(_IOR('V', 99, uint32_t), &word)) << "-ENOIOCTLCMD reaches the caller as -ENOTTY";
    // These codes exist, but only the board node accepts them, as the last call shows. A grabber
    // node must refuse them and not pass them to the board.
    for (unsigned cmd : { KESTREL_IOC_GET_VIDEO_GRABBER_COUNT, KESTREL_IOC_GET_AUDIO_GRABBER_COUNT,
                          KESTREL_IOC_UPGRADE_START }) {
        EXPECT_EQ(-25, v.ioctl(cmd, &word)) << std::hex << cmd;
        EXPECT_EQ(-25, a.ioctl(cmd, &word)) << std::hex << cmd;
    }
    EXPECT_EQ(0, bn.ioctl(KESTREL_IOC_GET_VIDEO_GRABBER_COUNT, &word));

    // A grabber passes what it does not know to the board, marked as not
    // from the board node.
    auto saved = b->ioctl;
    // The grabber keeps its own handler in this test, so the call takes the real way from the
    // grabber to the board, and only the last step is recorded.
    b->ioctl = boardHook;
    g_call = IoctlCall();
    EXPECT_EQ(0, v.ioctl(KESTREL_IOC_GET_BOARD_STATUS, &word));
    b->ioctl = saved;
    EXPECT_EQ(0, g_call.board_node);
}

// ---- sysfs

TEST_F(Nodes, AttributesIdentifyEveryNode)
{
    testcard* c = plug(0x3A00);
    board* b = boardOf(c);
    // The ids come from the serial number that plug() gives the first card, 1000, with the
    // grabber's kind and index added. A board node has no capabilities and shows an empty line.
    struct {
        const char* node;
        const char* id;
        const char* capabilities;
    } rows[] = {
        { "kestrel8", "SIM001000.video0\n", "0x00008112\n" },     // a DVI input's, the descriptor's 0x10, the board's 0x100
        { "morvaneaudio9", "SIM001000.audio0\n", "0x00000900\n" }, // audio grabbers have 0x800
        { "morvaneboard2", "SIM001000\n", "\n" },
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.node);
        EXPECT_EQ(r.id, sysfs(r.node, "id"));
        EXPECT_EQ("Morvane Merlin\n", sysfs(r.node, "product"));
        EXPECT_EQ(r.capabilities, sysfs(r.node, "capabilities"));
    }
    // The attribute does not exist on a grabber node, so the read gives -2 (-ENOENT) and not an
    // empty value.
    EXPECT_EQ("<-2>", sysfs("kestrel8", "irq_mask")) << "board nodes only";

    // 0x8112 with 0x2000 and the 0x40 it brings along makes 0xA152. The field is changed after the
    // probe, so the attribute must be worked out at each read.
    b->video[0]->base.caps |= 0x2000;
    EXPECT_EQ("0x0000A152\n", sysfs("kestrel8", "capabilities")) << "adjustable sync thresholds add 0x40";
    // With its id empty, the grabber falls back to the board's id without a suffix.
    b->video[0]->base.id[0] = 0;
    EXPECT_EQ("SIM001000\n", sysfs("kestrel8", "id")) << "a grabber without an id";
}

TEST_F(Nodes, TheInterruptMaskIsReadAndSetThroughTheBoardNode)
{
    testcard* c = plug(0x3A00);
    EXPECT_EQ("00000003\n", sysfs("morvaneboard2", "irq_mask"));
    // The value is read as hexadecimal with an optional newline, and the result is the number of
    // bytes taken, newline included.
    EXPECT_EQ(2, sysfsWrite("morvaneboard2", "irq_mask", "1\n"));
    EXPECT_EQ(1u, testcard_enabled(c));
    EXPECT_EQ("00000001\n", sysfs("morvaneboard2", "irq_mask"));
    EXPECT_EQ(0, sysfsWrite("morvaneboard2", "irq_mask", "")) << "an empty write is accepted";
    EXPECT_EQ(-22, sysfsWrite("morvaneboard2", "irq_mask", "zz"));
    EXPECT_EQ(-22, sysfsWrite("morvaneboard2", "irq_mask", "1ffffffffffffffff")) << "beyond 64 bits";
    // Neither the empty write nor the two refused ones may change the mask.
    EXPECT_EQ(1u, testcard_enabled(c));
    // 0x100000003 fits in 64 bits, so it is accepted and cut to 3. The result is 9, the length of
    // the text.
    EXPECT_EQ(9, sysfsWrite("morvaneboard2", "irq_mask", "100000003")) << "the low 32 bits";
    EXPECT_EQ(3u, testcard_enabled(c));

    // The first card holds minors 0 to 2 and this one takes 3 to 6 with two video grabbers, one
    // audio grabber and the board, hence morvaneboard6.
    plug(0x3D00, 11); // a family without mask operations
    EXPECT_EQ("error -22\n", sysfs("morvaneboard6", "irq_mask"));
    EXPECT_EQ(-22, sysfsWrite("morvaneboard6", "irq_mask", "ff"));
}

// 64 cards of four nodes each fill the 256 minors; the next card is left
// without nodes and stays in service, and an unplug frees minors again.
TEST_F(Nodes, WithEveryMinorInUseTheNextCardHasNoNodes)
{
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(0, ksim_pci_probe_result(fn(plug(0x3D00, 20)))) << i;
    // 64 * 4 = 256, the size of the module's character-device region.
    EXPECT_EQ(256, moduleNodes());
    int from = ksim_printk_count();
    testcard* extra = plug(0x3D00, 20);
    // Running out of minors is not a probe error: the card is bound and only its node names stay
    // empty.
    EXPECT_EQ(0, ksim_pci_probe_result(fn(extra)));
    EXPECT_TRUE(logged("MRL: failed to register grabber: too many devices\n", from));
    EXPECT_TRUE(logged("MRL: failed to register board: too many devices\n", from));
    board* b = boardOf(extra);
    EXPECT_STREQ("", b->video[0]->base.node_name);
    EXPECT_STREQ("", b->node_name);
    EXPECT_EQ(256, moduleNodes());
    ksim_pci_unplug(fn(extra));
    EXPECT_EQ(256, moduleNodes()) << "a board without a node (minor -1) leaves the tables alone";

    // Frees minors 0 to 3, the only free ones now. The next card's names, kestrel8 for minor 0 and
    // morvaneboard2 for minor 2, show that the search starts at the bottom again.
    ksim_pci_unplug(fn(cards_[0].get()));
    testcard* later = plug(0x3E00, 21);
    EXPECT_STREQ("kestrel8", boardOf(later)->video[0]->base.node_name);
    EXPECT_STREQ("morvaneboard2", boardOf(later)->node_name);
}

} // namespace
