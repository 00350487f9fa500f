// The audio codec framework: format helpers, input names, control-name
// lists, the codec object, the locked io and the control-table io over a
// recording target io.
#include "audio_fixture.h"

#include <merlin/agrabber.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

TEST(Aformat, TheDefaultIsTheFirstExactMatchElseTheBestScoreEarliestFirst)
{
    // The list is built so that the index returned tells the rules apart. Case 3 puts the exact
    // entry last at index 2, so a scan that stopped at the first good score would return 0. Case 5
    // repeats an entry that scores 0 in case 4, yet alone it is chosen.
    struct Case {
        std::vector<aformat> list;
        int want;
    } cases[] = {
        { { { 1, 44100, 3 }, { 2, 32000, 7 } }, 0 },               // score 3 against 1
        { { { 2, 44100, 7 }, { 1, 48000, 7 } }, 1 },               // 2 against 1
        { { { 2, 48000, 7 }, { 1, 44100, 3 }, { 2, 48000, 3 } }, 2 }, // the exact one wins over earlier scores
        { { { 1, 44100, 7 }, { 1, 32000, 11 } }, -1 },             // every score 0
        { { { 1, 44100, 7 } }, 0 },                                // one entry, whatever it is
        { { { 2, 44100, 7 }, { 2, 32000, 11 } }, 0 },              // a tie goes to the earliest
        { {}, -1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, aformat_pick_default(c.list.data(), int(c.list.size()))) << c.list.size() << " entries";
    // The count of 3 is deliberately not 0, so the null pointer itself must be checked before any
    // entry is read.
    EXPECT_EQ(-1, aformat_pick_default(nullptr, 3));
}

TEST(Aformat, SampleBitsByCode)
{
    // The position in the table is the format code. Codes 0 and 19 bracket the known range 1 to
    // 18, and both must give 0 bits rather than a neighbour's width.
    const int want[] = { 0, 8, 8, 16, 16, 16, 16, 24, 24, 24, 24, 32, 32, 32, 32, 32, 32, 64, 64, 0 };
    for (uint32_t code = 0; code < sizeof want / sizeof want[0]; code++)
        EXPECT_EQ(want[code], aformat_bits_per_sample(code)) << "code " << code;
    EXPECT_EQ(0, aformat_bits_per_sample(0xFFFFFFFFu));
}

TEST(Aformat, EqualityAndSearch)
{
    // Entries 1 and 2 are identical so that the search below can show which of two matches it
    // returns, while entry 0 differs from the wanted format in its rate alone.
    const aformat list[] = { { 2, 48000, 3 }, { 2, 44100, 3 }, { 2, 44100, 3 } };
    aformat f{ 2, 44100, 3 };
    EXPECT_TRUE(aformat_equal(&list[1], &f));
    EXPECT_TRUE(aformat_equal(&f, &f));
    EXPECT_FALSE(aformat_equal(&list[0], &f));
    EXPECT_FALSE(aformat_equal(nullptr, &f));
    EXPECT_EQ(1, aformat_find(&f, list, 3)) << "the first equal entry";
    // A count of 1 limits the search to entry 0, so the match at index 1 must not be found.
    EXPECT_EQ(-1, aformat_find(&f, list, 1));
    EXPECT_EQ(-1, aformat_find(&f, list, 0));
    EXPECT_EQ(-1, aformat_find(nullptr, list, 3));
}

TEST(AcodecInputs, NamesByKindAndNoneOutsideTheList)
{
    const uint32_t kinds[] = { 0, 1, 2, 3, 4, 5, 6 };
    acodec codec{};
    codec.inputs = kinds;
    codec.input_count = 7;
    const char* want[] = { "Line", "Balanced", "Microphone", "HDMI", "SDI", "Unbalanced", "<none>" };
    for (int i = 0; i < 7; i++)
        EXPECT_STREQ(want[i], acodec_input_name(&codec, i));
    EXPECT_STREQ("<none>", acodec_input_name(&codec, -1));
    EXPECT_STREQ("<none>", acodec_input_name(nullptr, 0));

    // In this list index and kind differ: index 1 gives Microphone and index 2 Balanced, the
    // reverse of the kinds above. The name must therefore be looked up through the inputs array,
    // not by the index itself.
    codec.inputs = ainputs_tlv320.kinds;
    codec.input_count = ainputs_tlv320.count;
    EXPECT_STREQ("Line", acodec_input_name(&codec, 0));
    EXPECT_STREQ("Microphone", acodec_input_name(&codec, 1));
    EXPECT_STREQ("Balanced", acodec_input_name(&codec, 2));
    codec.inputs = ainputs_osprey.kinds;
    codec.input_count = ainputs_osprey.count;
    EXPECT_STREQ("SDI", acodec_input_name(&codec, 0));
    EXPECT_STREQ("<none>", acodec_input_name(&codec, 5)) << "input 5 of a one-input codec";
}

class AcodecIds : public AudioBoard {};

TEST_F(AcodecIds, CountConcatenateFree)
{
    const char* a[] = { "A", "B", nullptr };
    const char* b[] = { "C", nullptr };
    const char* empty[] = { nullptr };
    EXPECT_EQ(2, acodec_ids_count(a));
    EXPECT_EQ(0, acodec_ids_count(empty));
    EXPECT_EQ(0, acodec_ids_count(nullptr));

    // The result is A, B, C and a closing null. Index 2 is the first entry of the second list, so
    // checking it shows that the first list's terminator was not copied into the middle.
    const char** ab = acodec_ids_concat(a, b);
    ASSERT_TRUE(ab);
    ASSERT_EQ(3, acodec_ids_count(ab));
    EXPECT_STREQ("A", ab[0]);
    EXPECT_STREQ("C", ab[2]);
    acodec_ids_free(ab);
    const char** none = acodec_ids_concat(nullptr, nullptr);
    ASSERT_TRUE(none) << "an empty list, not null";
    EXPECT_EQ(0, acodec_ids_count(none));
    acodec_ids_free(none);
    // The next allocation is made to fail, and the concatenation must then answer null. That is
    // distinct from the empty list it returns for two null inputs.
    ksim_fault_arm(KSIM_FAULT_ALLOC, 1);
    EXPECT_FALSE(acodec_ids_concat(a, b));
}

// ---- a target io that records how it was called

int g_selects;
// These counters live outside the fake because the fake is already deleted when a test reads them.
int g_freed;

// The head must stay the first member, because fake() casts an acodec_io pointer straight back to
// the whole object. Each fake has its own type table, so a test can remove or add a slot without
// affecting other fakes.
struct FakeIo {
    acodec_io head{};
    acodec_io_type type{};
    board* b = nullptr;
    // The last two count calls that broke a rule, made without the io lock or without a fresh
    // selection. They must still be 0 after a good run.
    int calls = 0, unlocked = 0, unselected = 0;
    int last = -1;   // channel, input or index of the last call
    int value = 0;   // its value
    uint64_t word = 0;
    int idsCalls = 0;
    // What the fake's init returns. A test changes it to see whether the wrapper passes failures
    // and positive results on.
    int initResult = 0;
    bool initAddsVolume = false;
};

FakeIo* fake(acodec_io* io)
{
    return reinterpret_cast<FakeIo*>(io);
}

// The value of g_selects at the previous recorded call. If it has not moved by the next one,
// nothing selected the grabber in between.
int selectsSeen;

// Shared bookkeeping behind the fake's slots. Its own result of 0 is usually dropped: the slots
// call it on the left of a comma and return a number of their own.
int note(acodec_io* io, int last, int value = 0)
{
    FakeIo* f = fake(io);
    f->calls++;
    f->unlocked += !os_have_io_lock(f->b);
    // For example, the first call finds g_selects at 1 against 0 seen and adds nothing. A second
    // call that still finds 1 was not preceded by a select and adds 1.
    f->unselected += g_selects == selectsSeen;
    selectsSeen = g_selects;
    // As if another input of the board were used next: the next call must
    // select this one again.
    f->b->audio_selected = nullptr;
    f->last = last;
    f->value = value;
    return 0;
}

// A named function rather than a lambda, because both fillAll and the fake's init install it.
int fakeVolume(acodec_io* io, int ch, int v)
{
    note(io, ch, v);
    return 7;
}

const char* const kParentIds[] = { "Parent Switch", nullptr };

// Every slot, each answering something of its own.
void fillAll(acodec_io_type& t)
{
    t.name = "FAKE";
    // Init changes the fake itself, as a target may do when it learns what hardware it has. A
    // wrapper built earlier has to look at the caps and the slots again afterwards.
    t.init = [](acodec_io* io) {
        FakeIo* f = fake(io);
        note(io, 0);
        // Differs from the 0x1 set at creation, so a wrapper that kept its old copy is noticed.
        f->head.caps = 0x5;
        if (f->initAddsVolume)
            f->type.set_volume = fakeVolume;
        return f->initResult;
    };
    // The results 4 to 13 are all different, so a return value proves which slot was reached and
    // that the wrapper did not alter it.
    t.get_jack_state = [](acodec_io* io, int input) { return note(io, input), 9; };
    t.get_formats = [](acodec_io* io, aformat** list) { return note(io, 0), 4; };
    // The rate is stored as the call's value, which lets a test check that the caller's format
    // arrived. A null format records 0.
    t.set_format = [](acodec_io* io, const aformat* f) { return note(io, 0, f ? int(f->rate) : 0), 5; };
    t.set_input = [](acodec_io* io, int index) { return note(io, index), 6; };
    t.set_volume = fakeVolume;
    t.set_mute = [](acodec_io* io, int ch, int on) { return note(io, ch, on), 8; };
    t.detect_mode = [](acodec_io* io, int input, amode* m) { return note(io, input), 10; };
    t.control_ids = [](acodec_io* io) -> const char* const* {
        // Counted apart from the other calls, since the wrappers are expected to ask for the names
        // once and keep the answer.
        fake(io)->idsCalls++;
        note(io, 0);
        return kParentIds;
    };
    t.control_info = [](acodec_io* io, int index, acodec_control_info* info) { return note(io, index), 11; };
    t.control_get = [](acodec_io* io, int index, uint64_t* v) { return note(io, index), 12; };
    t.control_set = [](acodec_io* io, int index, uint64_t v) {
        // Kept separately because note() takes an int and would lose the upper half of a 64-bit
        // control value.
        fake(io)->word = v;
        return note(io, index), 13;
    };
}

// Owned by whichever io wraps it; its free only counts.
FakeIo* newFake(board* b, bool all)
{
    // Allocated with new and deleted by its own free hook, so a test must hand it to a wrapper or
    // free it through acodec_io_free.
    auto* f = new FakeIo;
    f->b = b;
    f->head.type = &f->type;
    // Target, address 0x42 and caps 0x1 are recognisable values which a wrapper has to copy into
    // its own head.
    f->head.target = b;
    f->head.address = 0x42;
    f->head.caps = 0x1;
    f->head.free = [](acodec_io* io) {
        g_freed++;
        delete fake(io);
    };
    f->type.name = "FAKE";
    // Without this the type table holds a name and nothing else, which is how the tests get a
    // target lacking every slot.
    if (all)
        fillAll(f->type);
    return f;
}

// Supplies a grabber tied to the fixture's board, whose select hook counts its calls. The count is
// what note() compares to detect a call made without selection.
class LockedIo : public AudioBoard {
protected:
    void SetUp() override
    {
        // The base set-up runs first because board_ is copied into the grabber below.
        AudioBoard::SetUp();
        // Globals outlive a test, so counts left by an earlier one would upset both the selection
        // check and the free count.
        g_selects = g_freed = selectsSeen = 0;
        grabber_.base.board = board_;
        grabber_.select = [](agrabber*) { return ++g_selects, 0; };
    }
    agrabber grabber_{};
};

TEST_F(LockedIo, OffersTheTargetsOptionalSlotsExactly)
{
    FakeIo* bare = newFake(board_, false);
    std::unique_ptr<acodec_io, IoDeleter> a(acodec_io_lock_create(&grabber_, &bare->head));
    ASSERT_TRUE(a);
    const acodec_io_type* t = a->type;
    EXPECT_STREQ("FAKE", t->name);
    // These four exist even though the target has none of them. The locked io answers them itself
    // with defaults when the target cannot.
    EXPECT_TRUE(t->init && t->get_formats && t->set_format && t->set_input) << "always there";
    // An optional slot left null tells callers that the feature is missing, so the wrapper must
    // not offer a slot its target lacks.
    EXPECT_FALSE(t->get_jack_state || t->set_volume || t->set_mute || t->detect_mode || t->control_ids ||
                 t->control_info || t->control_get || t->control_set);
    EXPECT_EQ(board_, a->target);
    EXPECT_EQ(0x42, a->address);
    EXPECT_EQ(1u, a->caps);
    // The lookup gives the wrapped io for a locked io and null for another kind, so it can also be
    // used to tell the two apart.
    EXPECT_EQ(&bare->head, acodec_io_lock_target(a.get()));
    EXPECT_FALSE(acodec_io_lock_target(&bare->head)) << "not a locked io";

    FakeIo* full = newFake(board_, true);
    std::unique_ptr<acodec_io, IoDeleter> b(acodec_io_lock_create(&grabber_, &full->head));
    t = b->type;
    EXPECT_TRUE(t->get_jack_state && t->set_volume && t->set_mute && t->detect_mode && t->control_ids &&
                t->control_info && t->control_get && t->control_set);
    // The locks are dropped by hand so that the frees can be counted before the test ends. Each
    // wrapper owns one fake, hence 2.
    a.reset();
    b.reset();
    EXPECT_EQ(2, g_freed) << "the locked io frees its target";
}

TEST_F(LockedIo, EveryCallRunsUnderTheBoardLockWithTheGrabberSelectedFirst)
{
    FakeIo* f = newFake(board_, true);
    std::unique_ptr<acodec_io, IoDeleter> io(acodec_io_lock_create(&grabber_, &f->head));
    aformat fmt{ 2, 48000, 3 };
    amode mode{};
    acodec_control_info info{};
    uint64_t word = 0;

    // Each call must return the fake's own number for that slot. Because note() clears the board's
    // selected audio input every time, one selection at the start would not satisfy the later
    // calls.
    EXPECT_EQ(0, acodec_io_init(io.get()));
    EXPECT_EQ(9, acodec_io_get_jack_state(io.get(), 1));
    EXPECT_EQ(4, acodec_io_get_formats(io.get(), nullptr));
    EXPECT_EQ(5, acodec_io_set_format(io.get(), &fmt));
    EXPECT_EQ(48000, f->value);
    EXPECT_EQ(6, acodec_io_set_input(io.get(), 2));
    EXPECT_EQ(7, acodec_io_set_volume(io.get(), 1, 1500));
    EXPECT_EQ(1, f->last);
    EXPECT_EQ(1500, f->value);
    EXPECT_EQ(8, acodec_io_set_mute(io.get(), 0, 1));
    EXPECT_EQ(10, acodec_io_detect_mode(io.get(), 0, &mode));
    EXPECT_EQ(11, acodec_io_control_info(io.get(), 0, &info));
    EXPECT_EQ(12, acodec_io_control_get(io.get(), 0, &word));
    // The value has bit 32 set as well as bit 0. Passed through a 32-bit type it would arrive as
    // 1.
    EXPECT_EQ(13, acodec_io_control_set(io.get(), 3, 0x100000001ull));
    EXPECT_EQ(0x100000001ull, f->word) << "all 64 bits of the value";
    EXPECT_EQ(3, f->last);
    // One for each of the eleven wrapped calls above; the control names are covered by a test of
    // their own.
    EXPECT_EQ(11, f->calls);
    EXPECT_EQ(0, f->unlocked);
    EXPECT_EQ(0, f->unselected) << "the grabber is selected before each call";
    EXPECT_FALSE(os_have_io_lock(board_));

    // The status is checked before the target is reached: both refused calls below return -19, and
    // the call count stays at 11 afterwards.
    mt_board_set_status(board_, 0x40);
    EXPECT_EQ(-19, acodec_io_set_volume(io.get(), 0, 500)) << "a blocked board";
    mt_board_set_status(board_, 0x2);
    EXPECT_EQ(-19, acodec_io_set_format(io.get(), &fmt)) << "an unusable board";
    mt_board_set_status(board_, 0);
    EXPECT_EQ(11, f->calls);
}

TEST_F(LockedIo, AbsentSlotsAndAbsentTargetGiveTheDefaults)
{
    FakeIo* bare = newFake(board_, false);
    std::unique_ptr<acodec_io, IoDeleter> io(acodec_io_lock_create(&grabber_, &bare->head));
    aformat fmt{ 2, 48000, 3 };
    amode mode{};
    uint64_t word = 0;

    // A target without init has nothing to set up, so this is success. A missing target, further
    // down, is an error instead.
    EXPECT_EQ(0, acodec_io_init(io.get())) << "no init";
    EXPECT_EQ(ACODEC_JACK_UNKNOWN, acodec_io_get_jack_state(io.get(), 0));
    EXPECT_EQ(-14, acodec_io_get_formats(io.get(), nullptr));
    EXPECT_EQ(-14, acodec_io_set_format(io.get(), &fmt));
    // With no set_input the io behaves as if it had one fixed input: choosing input 0 succeeds and
    // any other index is invalid.
    EXPECT_EQ(0, acodec_io_set_input(io.get(), 0));
    EXPECT_EQ(-22, acodec_io_set_input(io.get(), 1));
    // Asking for the state that already holds is accepted, here volume 0 and mute off. A request
    // for a change that cannot be carried out gives -22.
    EXPECT_EQ(0, acodec_io_set_volume(io.get(), 0, 0));
    EXPECT_EQ(-22, acodec_io_set_volume(io.get(), 0, 500)) << "no set_volume: only volume 0";
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 1, 0));
    EXPECT_EQ(-22, acodec_io_set_mute(io.get(), 1, 1));
    EXPECT_EQ(-14, acodec_io_detect_mode(io.get(), 0, &mode));
    EXPECT_FALSE(acodec_io_control_ids(io.get()));
    EXPECT_EQ(-22, acodec_io_control_get(io.get(), 0, &word));
    EXPECT_EQ(0, bare->calls);

    // A null target still yields an io, with an empty name, whose calls fail with -14. Callers
    // need no separate null check at creation.
    std::unique_ptr<acodec_io, IoDeleter> empty(acodec_io_lock_create(&grabber_, nullptr));
    ASSERT_TRUE(empty);
    EXPECT_STREQ("", acodec_io_name(empty.get()));
    EXPECT_EQ(-14, acodec_io_init(empty.get()));
    EXPECT_EQ(-14, acodec_io_get_formats(empty.get(), nullptr));
    EXPECT_EQ(-14, acodec_io_set_format(empty.get(), &fmt));
    EXPECT_EQ(-14, acodec_io_set_input(empty.get(), 0));

    // The helpers accept a null io as well, answering with an error code, and the free does
    // nothing.
    EXPECT_EQ(-14, acodec_io_init(nullptr));
    EXPECT_EQ(-14, acodec_io_set_volume(nullptr, 0, 0));
    EXPECT_EQ(-22, acodec_io_control_set(nullptr, 0, 0));
    acodec_io_free(nullptr);
}

TEST_F(LockedIo, InitTakesTheTargetsCapsAndTheSlotsItCompleted)
{
    FakeIo* f = newFake(board_, true);
    // Removed before the wrapper is created, so the wrapper starts without the slot and can gain
    // it through init alone.
    f->type.set_volume = nullptr;
    f->initAddsVolume = true;
    std::unique_ptr<acodec_io, IoDeleter> io(acodec_io_lock_create(&grabber_, &f->head));
    EXPECT_FALSE(io->type->set_volume);
    EXPECT_EQ(0, acodec_io_init(io.get()));
    // The caps move from 0x1 to 0x5, the value the fake writes during its init.
    EXPECT_EQ(5u, io->caps);
    EXPECT_TRUE(io->type->set_volume) << "set up by the target's init";
    EXPECT_EQ(7, acodec_io_set_volume(io.get(), 0, 500));

    FakeIo* g = newFake(board_, true);
    g->type.set_volume = nullptr;
    g->initAddsVolume = true;
    // The fake still adds its volume slot and changes its caps before it reports -5, so the two
    // kinds of update can be told apart below.
    g->initResult = -5;
    std::unique_ptr<acodec_io, IoDeleter> failing(acodec_io_lock_create(&grabber_, &g->head));
    EXPECT_EQ(-5, acodec_io_init(failing.get()));
    EXPECT_EQ(5u, failing->caps) << "the caps are taken also from a failed init";
    EXPECT_FALSE(failing->type->set_volume) << "but not the slots";
}

TEST_F(LockedIo, ControlNamesAreCopiedOnce)
{
    FakeIo* f = newFake(board_, true);
    std::unique_ptr<acodec_io, IoDeleter> io(acodec_io_lock_create(&grabber_, &f->head));
    const char* const* a = acodec_io_control_ids(io.get());
    // The second request must return the same array without asking the target again, so callers
    // may keep the pointer while the io lives.
    const char* const* b = acodec_io_control_ids(io.get());
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_NE(static_cast<const void*>(kParentIds), static_cast<const void*>(a)) << "a copy";
    EXPECT_STREQ("Parent Switch", a[0]);
    EXPECT_FALSE(a[1]);
    EXPECT_EQ(1, f->idsCalls);
    EXPECT_EQ(0, f->unlocked);
}

// ---- the control-table io

struct TableContext {
    // Index starts at -1, which is not a valid control, so a handler that was never called cannot
    // look like one called for control 0.
    int calls = 0, index = -1;
    uint64_t word = 0;
};

const char* const kTableIds[] = { "Pad Capture Switch", nullptr };

// A table with one control. Its handlers receive the context pointer given at creation, and its
// name "X" is appended to the parent's after a plus sign.
const acodec_control_table kTable = {
    "X",
    kTableIds,
    [](void* c, int index, acodec_control_info* info) {
        auto* t = static_cast<TableContext*>(c);
        t->calls++;
        t->index = index;
        info->kind = ACODEC_CTL_BOOLEAN;
        return 0;
    },
    [](void* c, int index, uint64_t* v) {
        auto* t = static_cast<TableContext*>(c);
        t->calls++;
        t->index = index;
        *v = t->word;
        return 0;
    },
    nullptr, // no set handler
};

TEST_F(LockedIo, AControlTableComesBeforeTheParentsControls)
{
    // Declared before the ios that keep a pointer to it, so it is destroyed after them. Setting
    // its word later on is visible through the io for the same reason.
    TableContext ctx;
    FakeIo* parent = newFake(board_, true);
    std::unique_ptr<acodec_io, IoDeleter> io(acodec_io_controls_create(&parent->head, &kTable, &ctx));
    ASSERT_NE(&parent->head, io.get());
    EXPECT_STREQ("FAKE+X", acodec_io_name(io.get()));
    EXPECT_EQ(board_, io->target);
    EXPECT_EQ(0x42, io->address);

    const char* const* ids = acodec_io_control_ids(io.get());
    // One name from the table and one from the parent. Control numbers follow this order: 0 is the
    // table's, and a higher index goes to the parent less 1.
    ASSERT_EQ(2, acodec_ids_count(ids));
    EXPECT_STREQ("Pad Capture Switch", ids[0]);
    EXPECT_STREQ("Parent Switch", ids[1]);
    EXPECT_EQ(ids, acodec_io_control_ids(io.get())) << "computed once";

    acodec_control_info info{};
    uint64_t word = 0;
    ctx.word = 1;
    EXPECT_EQ(0, acodec_io_control_info(io.get(), 0, &info));
    EXPECT_EQ(0, acodec_io_control_get(io.get(), 0, &word));
    EXPECT_EQ(1u, word);
    EXPECT_EQ(2, ctx.calls);
    EXPECT_EQ(0, ctx.index);
    // Index 0 belongs to the table, so the request is refused here and not offered to the parent,
    // whose handler would have answered 13.
    EXPECT_EQ(-22, acodec_io_control_set(io.get(), 0, 1)) << "the table has no set handler";
    EXPECT_EQ(13, acodec_io_control_set(io.get(), 1, 1)) << "index 1: the parent's control 0";
    EXPECT_EQ(0, parent->last);
    // Index 2 becomes the parent's 1, although the parent names a single control. The range above
    // the table is left to the parent to judge.
    EXPECT_EQ(11, acodec_io_control_info(io.get(), 2, &info));
    EXPECT_EQ(1, parent->last);
    EXPECT_EQ(-22, acodec_io_control_get(io.get(), -1, &word));

    // The rest goes to the parent.
    EXPECT_EQ(7, acodec_io_set_volume(io.get(), 1, 3000));
    EXPECT_EQ(9, acodec_io_get_jack_state(io.get(), 0));
    EXPECT_EQ(4, acodec_io_get_formats(io.get(), nullptr));
    // Both a failure and a positive result of the parent's init must come back unchanged, not
    // reduced to 0.
    parent->initResult = -5;
    EXPECT_EQ(-5, acodec_io_init(io.get()));
    parent->initResult = 2;
    EXPECT_EQ(2, acodec_io_init(io.get()));
    EXPECT_EQ(5u, io->caps);

    FakeIo* bare = newFake(board_, false);
    std::unique_ptr<acodec_io, IoDeleter> thin(acodec_io_controls_create(&bare->head, &kTable, &ctx));
    const acodec_io_type* t = thin->type;
    EXPECT_TRUE(t->init && t->get_formats && t->control_ids && t->control_info && t->control_get && t->control_set);
    // Unlike the locked io, this one offers set_format and set_input only when the parent has
    // them.
    EXPECT_FALSE(t->get_jack_state || t->set_format || t->set_input || t->set_volume || t->set_mute ||
                 t->detect_mode);
    EXPECT_EQ(-14, acodec_io_get_formats(thin.get(), nullptr));
    EXPECT_EQ(1, acodec_ids_count(acodec_io_control_ids(thin.get())));

    // The parent itself comes back, still owned by the thin io above, so this result must not be
    // freed again.
    EXPECT_EQ(&bare->head, acodec_io_controls_create(&bare->head, nullptr, &ctx)) << "no table: the parent";
    EXPECT_FALSE(acodec_io_controls_create(nullptr, &kTable, &ctx));
}

TEST_F(LockedIo, TheControlTableIoFallsBackToTheParentsNameWithoutMemory)
{
    TableContext ctx;
    FakeIo* parent = newFake(board_, true);
    // The first allocation is the io and the second its name. Losing the name is tolerated, and
    // the io then shows the parent's.
    ksim_fault_arm(KSIM_FAULT_ALLOC, 2); // the composed name
    std::unique_ptr<acodec_io, IoDeleter> io(acodec_io_controls_create(&parent->head, &kTable, &ctx));
    ASSERT_NE(&parent->head, io.get());
    EXPECT_STREQ("FAKE", acodec_io_name(io.get()));
    // Now the io itself cannot be allocated. The caller gets the parent back and keeps owning it,
    // which is why it is freed by hand below.
    ksim_fault_arm(KSIM_FAULT_ALLOC, 1);
    FakeIo* other = newFake(board_, true);
    EXPECT_EQ(&other->head, acodec_io_controls_create(&other->head, &kTable, &ctx)) << "no memory: the parent";
    acodec_io_free(&other->head);
}

// ---- the codec object

TEST_F(LockedIo, CreateLockedFreesTheIoOnEveryFailure)
{
    const acodec_desc desc = { "FAKE", 0, 0, 0, 1, 2, acodec_get_formats_from_io };

    EXPECT_FALSE(acodec_default_create_locked(&grabber_, nullptr, &ainputs_tlv320, &desc));
    // Each of the first two allocations fails in turn. The caller has given the io away by then,
    // so the function must free it once on both paths.
    for (long nth : { 1L, 2L }) {
        g_freed = 0;
        FakeIo* f = newFake(board_, true);
        ksim_fault_arm(KSIM_FAULT_ALLOC, nth);
        EXPECT_FALSE(acodec_default_create_locked(&grabber_, &f->head, &ainputs_tlv320, &desc)) << nth;
        EXPECT_EQ(1, g_freed) << "allocation " << nth << " failing";
        // Clears the fault so that it cannot reach into the next round or the successful creation
        // after the loop.
        ksim_fault_disarm();
    }

    g_freed = 0;
    FakeIo* f = newFake(board_, true);
    // Ownership is a chain: the codec frees the locked io, which frees the fake. The caller frees
    // just the codec.
    acodec* codec = acodec_default_create_locked(&grabber_, &f->head, &ainputs_tlv320, &desc);
    ASSERT_TRUE(codec);
    EXPECT_EQ(&desc, codec->desc);
    EXPECT_EQ(&grabber_, codec->grabber);
    EXPECT_EQ(3, codec->input_count);
    EXPECT_EQ(&f->head, acodec_io_lock_target(codec->io));

    EXPECT_EQ(4, acodec_get_formats_from_io(codec, nullptr)) << "the io's get_formats through the lock";
    EXPECT_EQ(0, f->unlocked);
    codec->free(codec);
    EXPECT_EQ(1, g_freed) << "the codec frees its io chain";

    // An all-zero codec has neither io nor descriptor. The formats call then gives an error, while
    // the support question is simply answered with no.
    acodec plain{};
    EXPECT_EQ(-14, acodec_get_formats_from_io(&plain, nullptr));
    EXPECT_EQ(-14, acodec_get_formats_from_io(nullptr, nullptr));
    aformat any{ 2, 48000, 3 };
    EXPECT_EQ(0, acodec_supports_format(&plain, &any)) << "no descriptor";
    EXPECT_EQ(0, acodec_supports_format(nullptr, &any));
    acodec_default_free(nullptr);
}

} // namespace
