// The public calls: what reaches which slot, the fixed answers of missing
// slots and null handles, allocation and callback records, identity and
// names, and the network-only calls.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "fake_backend.h"
#include "kslcom.h"

namespace {

using Api = fake::Test;

// Adds up the counters of all slots, so that a test can show that a call reached one slot and
// touched no other. The sum is taken counter by counter and is exact only while no other thread is
// using the handle.
int total_calls(fake::State &s)
{
    // The lambda takes each counter by const reference because std::atomic cannot be copied, and
    // load() turns it into a plain int for the sum.
    return std::accumulate(std::begin(s.calls), std::end(s.calls), 0,
                           [](int sum, const std::atomic<int> &n) { return sum + n.load(); });
}

// The record tests compare these sample functions by address to see which member was filled. The
// two size functions differ in signature: one is given a rectangle, the other only two dimensions,
// so each fits a different record.
uint32_t sample_size(void *, const CapkitRect *, int32_t, int32_t, uint32_t) { return 7; }
uint32_t sample_size_by_dims(void *, int32_t, int32_t, uint32_t) { return 8; }
void *sample_alloc(void *, uint32_t) { return nullptr; }
void sample_free(void *, void *) {}
void sample_free_sized(void *, void *, uint32_t) {}
void sample_mode(void *, const CapkitMode *) {}
int sample_frame(void *, CapkitFrame *) { return 0; }
void sample_error(void *, int) {}

// Runs one public call per row and compares two numbers around it: the counter of the expected
// slot and the sum over all slots. Both must rise by exactly one, which also rules out a call that
// asks a second slot on the way.
TEST_F(Api, EachCallReachesItsSlotOnce)
{
    CapkitGrabber *g = open();
    fake::State &s = fake::state(g);
    CapkitMode mode;
    CapkitGrabParams params = {};
    CapkitGrabParamsEx ext;
    CapkitPs2 ps2 = {};
    CapkitModeTable table = {};
    CapkitProperty plain = {5, {}};
    CapkitGrabCallbacks cb = {sample_mode, sample_frame, sample_error};
    CapkitAllocSimple alloc = {sample_alloc, sample_free};
    // The call text only labels a failure through SCOPED_TRACE; slot names the counter that must
    // move when run is invoked.
    struct Row {
        const char *call;
        fake::Slot slot;
        std::function<void()> run;
    };
    // The closures capture by reference, so the records above must outlive the loop. Frames
    // grabbed here go back through capkit_free and not capkit_release_frame, because the release
    // reaches a slot of its own and the sum would then rise by two.
    const std::vector<Row> rows = {
        {"set_alloc_simple", fake::SET_ALLOC_CALLBACKS, [&] { capkit_set_alloc_simple(g, &alloc, g); }},
        {"reopen", fake::REOPEN, [&] { opened.push_back(capkit_reopen(g)); }},
        {"get_board", fake::GET_BOARD, [&] { capkit_get_board(g); }},
        {"is_alive", fake::IS_ALIVE, [&] { capkit_is_alive(g); }},
        {"product_name", fake::PRODUCT_NAME, [&] { capkit_get_product_name(g); }},
        {"bus_name", fake::BUS_NAME, [&] { capkit_get_bus_name(g); }},
        {"caps", fake::PRODUCT_TYPE, [&] { capkit_get_caps(g); }},
        {"video_mode", fake::CURRENT_MODE, [&] { capkit_get_video_mode(g, &mode); }},
        {"detect", fake::DETECT_MODE, [&] { capkit_detect_video_mode(g, &mode); }},
        {"get_params", fake::GET_PARAMS, [&] { capkit_get_params(g, &params); }},
        {"get_params_ex", fake::GET_PARAMS, [&] { capkit_get_params_ex(g, &params, &ext); }},
        {"set_params", fake::SET_PARAMS, [&] { capkit_set_params(g, &params); }},
        {"get_property", fake::GET_PROPERTY, [&] { capkit_get_property(g, &plain); }},
        {"set_property", fake::SET_PROPERTY, [&] { capkit_set_property(g, &plain); }},
        {"get_mode_table", fake::GET_MODE_TABLE, [&] { capkit_free(capkit_get_mode_table(g)); }},
        {"set_mode_table", fake::SET_MODE_TABLE, [&] { capkit_set_mode_table(g, &table); }},
        {"send_ps2", fake::SEND_PS2, [&] { capkit_send_ps2(g, &ps2); }},
        {"set_max_fps", fake::SET_MAX_FPS, [&] { capkit_set_max_fps(g, 25); }},
        {"flush", fake::FLUSH_FRAMES, [&] { capkit_flush_frames(g); }},
        {"start", fake::START, [&] { capkit_start(g, KSLCOM_I420, nullptr); }},
        {"grab_callbacks", fake::SET_GRAB_CALLBACKS, [&] { capkit_set_grab_callbacks(g, &cb, g); }},
        {"grab_callbacks_ex", fake::SET_GRAB_CALLBACKS, [&] { capkit_set_grab_callbacks_ex(g, &cb, g); }},
        {"stop", fake::STOP, [&] { capkit_stop(g); }},
        {"grab", fake::GRAB_FRAME, [&] { capkit_free(capkit_grab_frame(g, 0, nullptr)); }},
        {"grab_ext", fake::GRAB_FRAME_EXT,
         [&] { capkit_free(capkit_grab_frame_ext(g, 0, nullptr, nullptr, 0, 0, nullptr)); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.call);
        // Two slots appear in more than one row (GET_PARAMS and SET_GRAB_CALLBACKS), so the
        // counter is compared with its value just before the call and not with 1.
        int before = s.calls[row.slot];
        int all = total_calls(s);
        row.run();
        EXPECT_EQ(s.calls[row.slot], before + 1);
        EXPECT_EQ(total_calls(s), all + 1);
    }
    // The release has no row in the table because it needs a frame from an earlier grab. Its
    // counter is read after that grab, so only the release can move it.
    CapkitFrame *frame = capkit_grab_frame(g, KSLCOM_YUY2, nullptr);
    int before = s.calls[fake::RELEASE_FRAME];
    capkit_release_frame(g, frame);
    EXPECT_EQ(s.calls[fake::RELEASE_FRAME], before + 1);
    // A null frame is dropped before the backend sees it: the counter stays where the real release
    // left it.
    capkit_release_frame(g, nullptr);
    EXPECT_EQ(s.calls[fake::RELEASE_FRAME], before + 1);
}

// The fake keeps what it was given in its State and answers with known patterns, so both
// directions can be checked: arguments on their way down, and results on their way back to the
// caller.
TEST_F(Api, ArgumentsReachTheBackendUnchanged)
{
    CapkitGrabber *g = open();
    fake::State &s = fake::state(g);

    CapkitRect crop = {8, 4, 640, 480};
    // The format word carries a flag beside the format code. It must arrive with both parts, as
    // the backend needs the flag to know the row order.
    EXPECT_TRUE(capkit_start(g, KSLCOM_I420 | KSLCOM_BOTTOM_UP, &crop));
    EXPECT_EQ(s.start_format, KSLCOM_I420 | KSLCOM_BOTTOM_UP);
    EXPECT_TRUE(s.start_had_crop);
    EXPECT_EQ(s.start_crop.width, 640);
    // A null crop has to arrive as null and not as an empty rectangle, so the flag noted by the
    // previous start must fall again.
    EXPECT_TRUE(capkit_start(g, KSLCOM_I420, nullptr));
    EXPECT_FALSE(s.start_had_crop);

    // 30000 / 1001 is about 29.97, which has a fraction, so a rate rounded to a whole number or
    // passed on as an integer would show here.
    EXPECT_TRUE(capkit_set_max_fps(g, 30000.0 / 1001));
    EXPECT_DOUBLE_EQ(s.max_fps, 30000.0 / 1001);

    CapkitGrabParams params;
    // The whole record is filled with one nonzero pattern, and memcmp then finds a byte that was
    // left behind wherever it sits in the block.
    memset(params.bytes, 0x3C, sizeof(params.bytes));
    EXPECT_TRUE(capkit_set_params(g, &params));
    EXPECT_EQ(memcmp(&s.params_set, &params, sizeof(params)), 0);
    CapkitGrabParamsEx ext = {};
    EXPECT_TRUE(capkit_get_params_ex(g, &params, &ext));
    // The buffer still held 0x3C from the set call, so 0xA5 in byte 31 must have come from the
    // backend. The extended record started as zeros for the same reason.
    EXPECT_EQ(params.bytes[31], 0xA5);
    EXPECT_EQ(ext.values[11], 0x5A5A);

    CapkitPs2 ps2 = {0x0102, 3, {1, 2, 3}};
    EXPECT_TRUE(capkit_send_ps2(g, &ps2));
    EXPECT_EQ(s.ps2.count, 3);
    EXPECT_EQ(s.ps2.data[2], 3);

    // The fake notes the requested format and crop in the frame it returns, so the frame itself
    // tells what reached the slot.
    CapkitFrame *frame = capkit_grab_frame(g, KSLCOM_RGB24, &crop);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->format, (uint32_t)KSLCOM_RGB24);
    EXPECT_EQ(frame->crop.x, 8);
    capkit_release_frame(g, frame);
    CapkitRect target = {0, 0, 320, 240};
    uint64_t value = 0;
    // Here the frame's mode carries back size arguments, so a rate of 320 is not a frame rate. The
    // 64-bit value has a different byte in each position, so a lost or swapped half would be
    // noticed.
    frame = capkit_grab_frame_ext(g, KSLCOM_NV12, &crop, &target, 320, 240, &value);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->mode.width, 320);
    EXPECT_EQ(frame->mode.rate, 320);
    EXPECT_EQ(value, 0x1122334455667788ull);
    capkit_release_frame(g, frame);

    // The table belongs to the caller, who must give it back with capkit_free.
    CapkitModeTable *table = capkit_get_mode_table(g);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->standard[0].width, 1920);
    capkit_free(table);

    // The state is changed after the open, so the new mode can only be seen if the call asks the
    // backend again and does not answer from something kept since the open.
    s.mode = {720, 576, 50000};
    CapkitMode mode;
    capkit_get_video_mode(g, &mode);
    EXPECT_EQ(mode.height, 576);
    s.detect_ok = false;
    EXPECT_FALSE(capkit_detect_video_mode(g, &mode));
    s.alive = false;
    EXPECT_FALSE(capkit_is_alive(g));
    EXPECT_FALSE(capkit_flush_frames(g)); // the slot's answer, not the default
}

// Goes through the calls with a null handle. They must answer without following the pointer:
// false, null, zero or CAPKIT_AUTH_FAILED, with capkit_flush_frames as the exception. Callers may
// rely on these answers, so a changed one here is a change of the interface.
TEST_F(Api, NullHandleAnswers)
{
    // The fields start at 1, 2 and 3, so the zeros below show that the call clears the caller's
    // record even though there is nothing to ask.
    CapkitMode mode = {1, 2, 3};
    capkit_get_video_mode(nullptr, &mode);
    EXPECT_EQ(mode.width, 0);
    EXPECT_EQ(mode.rate, 0);
    CapkitGrabParams params;
    CapkitProperty p = {0, {}};
    CapkitModeTable table = {};
    CapkitPs2 ps2 = {};
    // An open that fails gives null, so a caller who does not check the result hands exactly such
    // a handle to the calls that follow.
    EXPECT_EQ(capkit_open_location("foo:bar"), nullptr);
    EXPECT_EQ(capkit_reopen(nullptr), nullptr);
    EXPECT_EQ(capkit_get_serial(nullptr), nullptr);
    EXPECT_EQ(capkit_get_product_name(nullptr), nullptr);
    EXPECT_EQ(capkit_get_bus_name(nullptr), nullptr);
    EXPECT_EQ(capkit_get_caps(nullptr), 0u);
    EXPECT_EQ(capkit_get_capabilities(nullptr), 0u);
    EXPECT_EQ(capkit_get_unique_id(nullptr), nullptr);
    EXPECT_EQ(capkit_get_id_hash(nullptr), 0u);
    EXPECT_EQ(capkit_get_input_name(nullptr), nullptr);
    EXPECT_EQ(capkit_get_display_name(nullptr), nullptr);
    // Two null handles are equal as pointers but are still not the same device, so the null check
    // has to come before any comparison of the pointers.
    EXPECT_FALSE(capkit_same_device(nullptr, nullptr));
    EXPECT_FALSE(capkit_is_alive(nullptr));
    EXPECT_FALSE(capkit_detect_video_mode(nullptr, &mode));
    EXPECT_FALSE(capkit_get_params(nullptr, &params));
    EXPECT_FALSE(capkit_set_params(nullptr, &params));
    EXPECT_EQ(capkit_get_mode_table(nullptr), nullptr);
    EXPECT_FALSE(capkit_set_mode_table(nullptr, &table));
    EXPECT_FALSE(capkit_send_ps2(nullptr, &ps2));
    EXPECT_FALSE(capkit_get_property(nullptr, &p));
    EXPECT_FALSE(capkit_set_property(nullptr, &p));
    EXPECT_FALSE(capkit_set_grab_callbacks(nullptr, nullptr, nullptr));
    EXPECT_FALSE(capkit_start(nullptr, KSLCOM_I420, nullptr));
    EXPECT_FALSE(capkit_set_max_fps(nullptr, 25));
    // This call has no result to check; the test is that it returns.
    capkit_stop(nullptr);
    // The only call in this test that answers true. A real handle whose backend has no flush slot
    // gets the same answer in MissingSlotsGiveTheirFixedAnswers.
    EXPECT_TRUE(capkit_flush_frames(nullptr));
    EXPECT_EQ(capkit_grab_frame(nullptr, KSLCOM_I420, nullptr), nullptr);
    EXPECT_EQ(capkit_grab_frame_ext(nullptr, KSLCOM_I420, nullptr, nullptr, 0, 0, nullptr), nullptr);
    capkit_release_frame(nullptr, nullptr);
    capkit_set_alloc(nullptr, nullptr, nullptr);
    EXPECT_FALSE(capkit_net_is_protected(nullptr));
    // The credentials function is null as well. The handle is refused first, so the function
    // pointer is not called.
    EXPECT_EQ(capkit_net_auth(nullptr, nullptr, nullptr), CAPKIT_AUTH_FAILED);
    EXPECT_EQ(capkit_net_auth_credentials(nullptr, "a", "b"), CAPKIT_AUTH_FAILED);
    EXPECT_FALSE(capkit_net_set_callbacks(nullptr, nullptr, nullptr));
}

// Opens real handles whose optional slots are empty and checks what the public layer answers on
// its own. The answers are mostly those of a null handle, but not all: a handle without an alive
// slot counts as alive.
TEST_F(Api, MissingSlotsGiveTheirFixedAnswers)
{
    // The fields of dev describe the next device to be opened, so they must be set before open()
    // and a later change does not reach handles that already exist.
    dev.bare = true;
    // Both handles get this serial, so their unique ids match and the comparison further down has
    // something to find equal.
    dev.serial = "SAME";
    CapkitGrabber *g = open();
    CapkitGrabber *twin = open();
    fake::State &s = fake::state(g);
    CapkitGrabParams params;
    CapkitGrabParamsEx ext;
    CapkitProperty p = {CAPKIT_PROPERTY_PRODUCT_NAME, {}};
    CapkitModeTable table = {};
    CapkitPs2 ps2 = {};
    CapkitAllocSimple alloc = {sample_alloc, sample_free};
    CapkitGrabCallbacks cb = {sample_mode, sample_frame, sample_error};
    // Starts at a value that is not zero, so that the failing grab below would be caught if it
    // wrote to or cleared the caller's variable.
    uint64_t value = 42;

    EXPECT_EQ(capkit_reopen(g), nullptr);
    EXPECT_EQ(capkit_get_board(g), nullptr);
    // Without a slot to ask, the handle is taken to be alive; only a null handle or the slot
    // itself can say no.
    EXPECT_TRUE(capkit_is_alive(g));
    EXPECT_TRUE(capkit_same_device(g, twin)); // unique ids compared
    EXPECT_FALSE(capkit_get_params_ex(g, &params, &ext));
    EXPECT_FALSE(capkit_set_params(g, &params));
    EXPECT_FALSE(capkit_get_property(g, &p));
    EXPECT_FALSE(capkit_set_property(g, &p));
    EXPECT_EQ(capkit_get_capabilities(g), 0u);
    EXPECT_EQ(capkit_get_mode_table(g), nullptr);
    EXPECT_FALSE(capkit_set_mode_table(g, &table));
    EXPECT_FALSE(capkit_send_ps2(g, &ps2));
    EXPECT_FALSE(capkit_set_max_fps(g, 25));
    EXPECT_TRUE(capkit_flush_frames(g));
    EXPECT_FALSE(capkit_start(g, KSLCOM_I420, nullptr));
    EXPECT_FALSE(capkit_set_grab_callbacks(g, &cb, nullptr));
    capkit_stop(g);
    capkit_set_alloc_simple(g, &alloc, nullptr);
    EXPECT_EQ(capkit_grab_frame_ext(g, KSLCOM_I420, nullptr, nullptr, 0, 0, &value), nullptr);
    EXPECT_EQ(value, 42u);
    // Proves that the answers above were made in the public layer: no counter of this handle
    // moved, not even for the calls without a result.
    EXPECT_EQ(total_calls(s), 0);
}

// The public interface has four shapes of allocation record, and the backend sees one internal
// record with room for each kind of function. Each step starts from what the step before it left,
// so the checks for null also show that members of the earlier record do not stay behind.
TEST_F(Api, AllocationRecordsMapOntoTheHandlesRecord)
{
    CapkitGrabber *g = open();
    fake::State &s = fake::state(g);
    // Only the address of this variable matters; its value is never read here.
    int user;

    CapkitAllocCallbacks full = {sample_alloc, sample_free, sample_size};
    capkit_set_alloc(g, &full, &user);
    EXPECT_FALSE(s.alloc_defaults);
    EXPECT_EQ(s.alloc.alloc, sample_alloc);
    EXPECT_EQ(s.alloc.size_by_dims, nullptr);
    EXPECT_EQ(s.alloc.size, sample_size);
    EXPECT_EQ(s.alloc.free, sample_free);
    EXPECT_EQ(s.alloc.free_sized, nullptr);
    EXPECT_EQ(s.alloc_user, &user);

    // This shape has no size function, so the sample_size stored by the step above must be gone.
    // If it stayed, the backend would go on calling a function whose owner has replaced the
    // record.
    CapkitAllocSimple simple = {sample_alloc, sample_free};
    capkit_set_alloc_simple(g, &simple, &user);
    EXPECT_EQ(s.alloc.size, nullptr);
    EXPECT_EQ(s.alloc.free, sample_free);

    CapkitAllocByDims dims = {sample_alloc, sample_free, sample_size_by_dims};
    capkit_set_alloc_by_dims(g, &dims, &user);
    EXPECT_EQ(s.alloc.size_by_dims, sample_size_by_dims);
    EXPECT_EQ(s.alloc.size, nullptr);

    // The free function of this shape also takes the size and has another signature, so it goes
    // into free_sized, and the plain free member of the step before must become null.
    CapkitAllocSizedFree sized = {sample_alloc, sample_free_sized, sample_size};
    capkit_set_alloc_sized_free(g, &sized, &user);
    EXPECT_EQ(s.alloc.free, nullptr);
    EXPECT_EQ(s.alloc.free_sized, sample_free_sized);
    EXPECT_EQ(s.alloc.size, sample_size);

    // Without both first members the backend's defaults come back.
    const std::vector<std::function<void()>> to_defaults = {
        [&] { capkit_set_alloc(g, nullptr, &user); },
        [&] { CapkitAllocCallbacks c = {sample_alloc, nullptr, sample_size}; capkit_set_alloc(g, &c, &user); },
        [&] { CapkitAllocCallbacks c = {nullptr, sample_free, sample_size}; capkit_set_alloc(g, &c, &user); },
        [&] { CapkitAllocSimple c = {sample_alloc, nullptr}; capkit_set_alloc_simple(g, &c, &user); },
        [&] { CapkitAllocByDims c = {nullptr, sample_free, sample_size_by_dims}; capkit_set_alloc_by_dims(g, &c, &user); },
        [&] { CapkitAllocSizedFree c = {sample_alloc, nullptr, sample_size}; capkit_set_alloc_sized_free(g, &c, &user); },
    };
    for (size_t i = 0; i < to_defaults.size(); i++) {
        SCOPED_TRACE(i);
        // A working record goes in first, so that alloc_defaults is false again. Otherwise the
        // true left by the previous case would let the next one pass without doing anything.
        capkit_set_alloc_simple(g, &simple, &user);
        ASSERT_FALSE(s.alloc_defaults);
        to_defaults[i]();
        EXPECT_TRUE(s.alloc_defaults);
    }
}

// The plain call and its _ex form take the same record type but differ in what they pass on, and a
// null record removes the callbacks.
TEST_F(Api, GrabCallbackRecords)
{
    CapkitGrabber *g = open();
    fake::State &s = fake::state(g);
    int user;
    CapkitGrabCallbacks cb = {sample_mode, sample_frame, sample_error};
    EXPECT_TRUE(capkit_set_grab_callbacks(g, &cb, &user));
    EXPECT_EQ(s.callbacks.mode_changed, sample_mode);
    EXPECT_EQ(s.callbacks.frame, sample_frame);
    // The record does hold an error function, yet the plain call drops it. A caller who wants
    // errors reported must use capkit_set_grab_callbacks_ex, as the next step shows.
    EXPECT_EQ(s.callbacks.error, nullptr);
    EXPECT_EQ(s.callbacks_user, &user);
    EXPECT_TRUE(capkit_set_grab_callbacks_ex(g, &cb, &user));
    EXPECT_EQ(s.callbacks.error, sample_error);
    // Removing the callbacks succeeds and is noted apart from setting a record whose members are
    // null.
    EXPECT_TRUE(capkit_set_grab_callbacks(g, nullptr, &user));
    EXPECT_TRUE(s.callbacks_cleared);
}

// The value packs two things: the lower 16 bits are 7 in each row, while the upper half runs from
// 1 to 6 with the kind of the grabber.
TEST_F(Api, CapsCarryProductTypeAndKind)
{
    const std::vector<std::pair<uint32_t, uint32_t>> kinds = {
        {CAPKIT_KIND_USB, 0x10007}, {CAPKIT_KIND_NETWORK, 0x20007}, {CAPKIT_KIND_NETWORK2, 0x30007},
        {CAPKIT_KIND_FILE, 0x40007}, {CAPKIT_KIND_PCI, 0x50007},     {CAPKIT_KIND_BUILTIN, 0x60007},
    };
    for (auto [kind, caps] : kinds) {
        // The kind is read from dev when the handle is opened, so each row needs its own open.
        dev.kind = kind;
        CapkitGrabber *g = open();
        EXPECT_EQ(capkit_get_caps(g), caps);
        // The macro must undo the packing and give back the very constant the device was opened
        // with.
        EXPECT_EQ(CAPKIT_KIND(capkit_get_caps(g)), kind);
    }
}

// The size is width times height times the bits per pixel of the format, divided by eight, and 0
// stands for a size that cannot be given.
TEST(ImageSize, BitsPerPixelRule)
{
    struct Row {
        int32_t w, h;
        uint32_t format;
        uint32_t size;
    };
    // 1920 x 1080 at 12 bits is 3110400 bytes. An odd height is not rounded up: 1920 x 1081 gives
    // 3113280, and the flag in that row changes nothing. Three pixels of 4 bits are 12 bits, which
    // round down to 1 byte.
    const std::vector<Row> rows = {
        {1920, 1080, KSLCOM_I420, 3110400},
        {1920, 1081, KSLCOM_I420 | KSLCOM_BOTTOM_UP, 3113280},
        {1920, 1080, KSLCOM_YUY2, 4147200},
        {640, 480, KSLCOM_ARGB32, 1228800},
        {3, 1, KSLCOM_RGB4, 1},
        {640, 480, 0x1200, 0},            // no bits per pixel
        {-640, 480, KSLCOM_RGB24, 0},     // negative size
        {65536, 65536, KSLCOM_RGB24, 0},  // beyond 32 bits, not wrapped
        {0, 480, KSLCOM_RGB24, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        // The handle is null throughout, so the size can be worked out before a grabber is open.
        EXPECT_EQ(capkit_image_size(nullptr, r.w, r.h, r.format), r.size);
    }
}

// Width and height must match exactly, while rates may differ by less than 500. From 60000, both
// 60499 and 59501 still count as equal; 60500 is exactly 500 away and does not.
TEST(ModeEqual, RatesWithinTolerance)
{
    CapkitMode a = {1920, 1080, 60000};
    CapkitMode b = a;
    b.rate = 60499;
    EXPECT_TRUE(capkit_mode_equal(&a, &b));
    b.rate = 59501;
    EXPECT_TRUE(capkit_mode_equal(&a, &b));
    b.rate = 60500;
    EXPECT_FALSE(capkit_mode_equal(&a, &b));
    // The rate goes back to the exact value first, so that the height alone decides the last
    // check.
    b.rate = 60000;
    b.height = 1081;
    EXPECT_FALSE(capkit_mode_equal(&a, &b));
}

// ---- Identity and names ---------------------------------------------------

TEST_F(Api, UniqueIdOfAMultiGrabberDevice)
{
    // With the multi-grabber capability the id is the serial, a dot and the grabber name, since
    // several grabbers of one device share the serial and would otherwise get the same id.
    dev.properties[CAPKIT_PROPERTY_CAPABILITIES] = fake::u32_value(CAPKIT_CAP_MULTI_GRABBER);
    dev.properties[CAPKIT_PROPERTY_GRABBER_NAME] = fake::text_value("video1");
    CapkitGrabber *g = open();
    EXPECT_STREQ(capkit_get_unique_id(g), "SER1.video1");
    // The hash covers the full id with the grabber name, so two grabbers of one device do not
    // share it just because of the serial.
    EXPECT_EQ(capkit_get_id_hash(g), capkit_string_hash("SER1.video1"));

    dev.properties[CAPKIT_PROPERTY_CAPABILITIES] = fake::u32_value(CAPKIT_CAP_INPUT_VGA);
    EXPECT_STREQ(capkit_get_unique_id(open()), "SER1"); // the name only counts with 0x400

    // The opposite case: the capability is there but the name is not. The id falls back to the
    // serial alone, without a trailing dot.
    dev.properties.erase(CAPKIT_PROPERTY_GRABBER_NAME);
    dev.properties[CAPKIT_PROPERTY_CAPABILITIES] = fake::u32_value(CAPKIT_CAP_MULTI_GRABBER);
    EXPECT_STREQ(capkit_get_unique_id(open()), "SER1");
}

// The id has room for 63 characters and the closing NUL. "SER1." takes 5, so a name of 58 just
// fits and one of 59 makes 64 characters and gives null. A cut id could equal that of another
// grabber whose name differs only at the end.
TEST_F(Api, UniqueIdThatDoesNotFitIsNotCut)
{
    dev.properties[CAPKIT_PROPERTY_CAPABILITIES] = fake::u32_value(CAPKIT_CAP_MULTI_GRABBER);
    dev.properties[CAPKIT_PROPERTY_GRABBER_NAME] = fake::text_value(std::string(58, 'n'));
    EXPECT_STREQ(capkit_get_unique_id(open()), ("SER1." + std::string(58, 'n')).c_str()); // 63
    dev.properties[CAPKIT_PROPERTY_GRABBER_NAME] = fake::text_value(std::string(59, 'n'));
    EXPECT_EQ(capkit_get_unique_id(open()), nullptr);
}

// The hash starts at 0 and for each byte takes h * 31 + byte, so "ab" gives 97 * 31 + 98 = 3105. A
// null text gives 0 and is not followed.
TEST(StringHash, Values)
{
    EXPECT_EQ(capkit_string_hash(nullptr), 0u);
    EXPECT_EQ(capkit_string_hash(""), 0u);
    EXPECT_EQ(capkit_string_hash("a"), 97u);
    EXPECT_EQ(capkit_string_hash("ab"), 97u * 31 + 98);
    // Bytes count as signed chars; the sum wraps at 32 bits.
    EXPECT_EQ(capkit_string_hash("\xff"), 0xFFFFFFFFu);
    // Works out the hash a second time by the rule itself. The cast through signed char keeps the
    // result the same on platforms where plain char is unsigned, and the unsigned sum wraps
    // without undefined behaviour.
    uint32_t h = 0;
    for (char c : std::string("a long text that wraps the 32-bit sum"))
        h = h * 31 + (uint32_t)(int32_t)(signed char)c;
    EXPECT_EQ(capkit_string_hash("a long text that wraps the 32-bit sum"), h);
}

// A handle's hash is never 0 in this test even where the text hash is: it becomes 1, which keeps 0
// for the answer to a null handle.
TEST_F(Api, IdHashOfZeroIsStoredAsOne)
{
    dev.serial = "";
    CapkitGrabber *g = open();
    EXPECT_EQ(capkit_get_id_hash(g), 1u);
    // Asked again, because the first call stores its result and the stored value has to be the
    // corrected one as well.
    EXPECT_EQ(capkit_get_id_hash(g), 1u);
}

// The name comes from the input name property if the device has one, and is otherwise derived from
// the capability bits.
TEST_F(Api, InputNameFromPropertyOrCapabilities)
{
    struct Row {
        uint32_t caps;
        const char *name;
    };
    // Bits 0x01 and 0x02 together give the combined name, and either one alone gives "VGA". Bit
    // 0x4000 counts last: 0x4200 is named after 0x200, and 0x4001 after 0x01.
    const std::vector<Row> rows = {
        {0x03, "VGA/DVI"},
        {0x01, "VGA"},
        {0x02, "VGA"},
        {0x200, "S-Video/Composite"},
        {0x4000, "SDI"},
        {0x4200, "S-Video/Composite"},
        {0x4001, "VGA"},
        {0x400, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.caps);
        // The name is kept in the handle once it has been found, so each row sets the capabilities
        // first and opens a new handle.
        dev.properties[CAPKIT_PROPERTY_CAPABILITIES] = fake::u32_value(r.caps);
        EXPECT_STREQ(capkit_get_input_name(open()), r.name);
    }
    // The capabilities of the last row are still set, but the property takes precedence over them.
    dev.properties[CAPKIT_PROPERTY_INPUT_NAME] = fake::text_value("HDMI 2");
    CapkitGrabber *g = open();
    EXPECT_STREQ(capkit_get_input_name(g), "HDMI 2");
    EXPECT_STREQ(capkit_get_input_name(g), "HDMI 2");
    // Two questions cost one property read, as the second is answered from the text kept in the
    // handle.
    EXPECT_EQ(fake::state(g).property_reads[CAPKIT_PROPERTY_INPUT_NAME], 1);
}

TEST_F(Api, DisplayNameCarriesTheInputOnMultiGrabberDevices)
{
    // The fixture's other fields keep their defaults; the display name is built from the product
    // name and, for multi-grabber devices, the input name in brackets.
    dev.product_name = "Quad Card";
    dev.properties[CAPKIT_PROPERTY_INPUT_NAME] = fake::text_value("DVI 3");
    dev.properties[CAPKIT_PROPERTY_CAPABILITIES] = fake::u32_value(CAPKIT_CAP_MULTI_GRABBER);
    CapkitGrabber *g = open();
    EXPECT_STREQ(capkit_get_display_name(g), "Quad Card (DVI 3)");
    EXPECT_STREQ(capkit_get_display_name(g), "Quad Card (DVI 3)");
    EXPECT_EQ(fake::state(g).calls[fake::PRODUCT_NAME], 1); // cached

    // The input name is still set, so only the missing capability can keep it out of the display
    // name.
    dev.properties[CAPKIT_PROPERTY_CAPABILITIES] = fake::u32_value(CAPKIT_CAP_INPUT_VGA);
    EXPECT_STREQ(capkit_get_display_name(open()), "Quad Card");

    dev.properties[CAPKIT_PROPERTY_INPUT_NAME] = fake::text_value("");
    dev.properties[CAPKIT_PROPERTY_CAPABILITIES] = fake::u32_value(CAPKIT_CAP_MULTI_GRABBER);
    EXPECT_STREQ(capkit_get_display_name(open()), "Quad Card");
}

// Takes the comparison through its stages: the same handle, two handles of one backend, handles of
// different backends, and a backend without a slot for the question.
TEST_F(Api, SameDevice)
{
    dev.name = "one";
    CapkitGrabber *a = open();
    CapkitGrabber *a2 = open();
    // Only the name changes and the serial stays the same, so a and b would count as one device by
    // unique id. The false below therefore shows that the backend's answer decides.
    dev.name = "two";
    CapkitGrabber *b = open();
    EXPECT_TRUE(capkit_same_device(a, a));
    EXPECT_TRUE(capkit_same_device(a, a2)); // the backend's own test
    EXPECT_FALSE(capkit_same_device(a, b));
    // Three comparisons raise the counter by only two, as a handle compared with itself needs no
    // question to the backend.
    EXPECT_EQ(fake::state(a).calls[fake::SAME_DEVICE], 2);
    EXPECT_FALSE(capkit_same_device(a, nullptr));

    dev.network = true; // another backend: never the same device
    CapkitGrabber *n = open();
    EXPECT_FALSE(capkit_same_device(a, n));

    dev.network = false;
    dev.bare = true; // no slot: unique ids compared
    dev.serial = "X1";
    // The name is still "two" for these three handles, so the serial alone tells them apart.
    CapkitGrabber *x1 = open();
    CapkitGrabber *x1b = open();
    dev.serial = "X2";
    CapkitGrabber *x2 = open();
    EXPECT_TRUE(capkit_same_device(x1, x1b));
    EXPECT_FALSE(capkit_same_device(x1, x2));
}

// ---- Network-only calls ---------------------------------------------------

class Net : public fake::Test {
protected:
    void SetUp() override
    {
        // The base setup runs first, so that it cannot overwrite the two fields set after it.
        fake::Test::SetUp();
        dev.network = true;
        dev.kind = CAPKIT_KIND_NETWORK;
    }
};

TEST_F(Net, OtherKindsAreNotNetworkGrabbers)
{
    // The kind set by SetUp still says network. Only the backend has changed, so the refusals
    // below show that the calls go by the backend and not by the reported kind.
    dev.network = false;
    CapkitGrabber *g = open();
    // The state would answer yes if it were asked, so a false below means that the call stopped
    // before reaching it.
    fake::state(g).net_protected = true;
    CapkitNetCallbacks cb = {};
    EXPECT_FALSE(capkit_net_is_protected(g));
    EXPECT_EQ(capkit_net_auth_credentials(g, "u", "p"), CAPKIT_AUTH_FAILED);
    EXPECT_FALSE(capkit_net_set_callbacks(g, &cb, nullptr));
}

// The fake accepts one pair of texts and logs each pair it is offered as user/password. The log
// shows not only the result of a login but also how often, and with what, it was tried.
TEST_F(Net, LoginWithGivenCredentials)
{
    CapkitGrabber *g = open();
    fake::State &s = fake::state(g);
    s.net_protected = true;
    s.net_user = "admin";
    s.net_password = "secret";
    EXPECT_TRUE(capkit_net_is_protected(g));
    EXPECT_EQ(capkit_net_auth_credentials(g, "admin", "secret"), CAPKIT_AUTH_GRANTED);
    // Refused: the worker asks again and the given texts are not offered twice.
    s.offered.clear();
    EXPECT_EQ(capkit_net_auth_credentials(g, "admin", "wrong"), CAPKIT_AUTH_REFUSED);
    EXPECT_EQ(s.offered, (std::vector<std::string>{"admin/wrong"}));
    // Texts that do not fit the buffers are refused, not cut.
    s.offered.clear();
    // The user buffer takes 31 characters and a NUL, so 32 are one too many. The password limit
    // tested next is 63 in the same way.
    EXPECT_EQ(capkit_net_auth_credentials(g, std::string(32, 'u').c_str(), "secret"),
              CAPKIT_AUTH_REFUSED);
    EXPECT_EQ(capkit_net_auth_credentials(g, "admin", std::string(64, 'p').c_str()),
              CAPKIT_AUTH_REFUSED);
    // Neither attempt got as far as the fake, not even with a shortened text.
    EXPECT_TRUE(s.offered.empty());
    // The longest texts that fit, 31 and 63 characters, must pass whole; the fake now expects
    // exactly these.
    s.net_user = std::string(31, 'u');
    s.net_password = std::string(63, 'p');
    EXPECT_EQ(capkit_net_auth_credentials(g, s.net_user.c_str(), s.net_password.c_str()),
              CAPKIT_AUTH_GRANTED);
    // This pair matches nothing, yet the answer is not a refusal, because the login ends before
    // the texts matter.
    s.login_not_needed = true;
    EXPECT_EQ(capkit_net_auth_credentials(g, "x", "y"), CAPKIT_AUTH_NOT_NEEDED);
}

// A credentials function that returns 0 declines to supply a login. It leaves both buffers
// unwritten, so their contents must not be used after such an answer.
int give_up(void *, char *, size_t, char *, size_t)
{
    return 0;
}

TEST_F(Net, LoginWithACallback)
{
    CapkitGrabber *g = open();
    EXPECT_EQ(capkit_net_auth(g, give_up, nullptr), CAPKIT_AUTH_GAVE_UP); // reported as it is
}

TEST_F(Net, Callbacks)
{
    CapkitGrabber *g = open();
    fake::State &s = fake::state(g);
    // One member is null, so a record may be filled in part. The lambda captures nothing and can
    // therefore turn into a plain function pointer.
    CapkitNetCallbacks cb = {nullptr, [](void *, int) {}};
    EXPECT_TRUE(capkit_net_set_callbacks(g, &cb, nullptr));
    EXPECT_EQ(s.net_callbacks.connection_lost, cb.connection_lost);
    // A null record is a valid request that removes the callbacks, so it answers true like setting
    // them.
    EXPECT_TRUE(capkit_net_set_callbacks(g, nullptr, nullptr));
    EXPECT_TRUE(s.net_callbacks_cleared);
}

} // namespace
