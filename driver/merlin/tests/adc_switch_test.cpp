// The composite front end: members that record what reaches them (the
// order of routing, set-up and measurement, the parameters, properties and
// resets), and a DVI receiver and an analog digitiser behind one connector
// on the test card, whose first and second video inputs the routing picks.
#include "frontend_fixture.h"
#include "isl9800x.h"
#include "sii7181.h"

#include <merlin/adc_isl9800x.h>
#include <merlin/adc_sii7181.h>
#include <merlin/adc_switch.h>

#include <cstring>
#include <map>
#include <string>

namespace {

// The members' functions are plain function pointers without a context argument, so the log and
// the grabber they check against have to be globals. SetUp() resets both for each test.
std::string g_log;
vgrabber* g_grabber;

// One recording member. It owns its desc and type, so the addresses of these two identify it, and
// the result fields let a test decide how the member answers the next call.
struct Fake {
    const char* name;
    adc_desc desc{};
    adc_io_type type{};
    adc* member = nullptr;
    // For measuring, 1 means a new mode and a negative value an error. For routing, nonzero means
    // that the member is now connected and 0 that the routing was refused.
    int measure_rc = 1, select_rc = 1;
    // support is the answer for property 5, the only one a fake knows; value is what the last set
    // stored and the next get returns.
    uint32_t support = 0, value = 0;
    vga_params last{};
    int sets = 0;
    bool saw_itself = true; // the grabber's current front end was the member whenever it worked
};
// Holds two entries for each fake, its desc and its type, because some functions receive the adc
// and others only the io. The lookup uses at(), so a member that is not a fake throws instead of
// being recorded wrongly.
std::map<const void*, Fake*> g_fakes;

Fake* fakeOf(adc* a)
{
    return g_fakes.at(a->desc);
}

Fake* fakeOfIo(adc_io* io)
{
    return g_fakes.at(io->type);
}

// Also checks that the composite made this member the grabber's current front end for the time of
// the call. One miss leaves saw_itself false for the rest of the test.
void note(Fake* f, const std::string& what)
{
    g_log += std::string(f->name) + " " + what + ";";
    if (g_grabber->adc != f->member)
        f->saw_itself = false;
}

int fakeMeasure(adc* a, vga_params* p)
{
    Fake* f = fakeOf(a);
    note(f, "measure");
    // An arbitrary mark that shows whether the composite takes over the state of the member that
    // measured.
    a->state = 7;
    return f->measure_rc;
}

int fakeReset(adc* a, uint32_t kind)
{
    note(fakeOf(a), "reset " + std::to_string(kind));
    return 0;
}

uint32_t fakeSupport(adc* a, uint32_t property)
{
    // Not logged, so support queries made by the composite do not show up in the expected
    // sequences.
    return property == 5 ? fakeOf(a)->support : 0;
}

int fakeGet(adc* a, uint32_t property, uint32_t* v)
{
    Fake* f = fakeOf(a);
    note(f, "get");
    *v = f->value;
    return 0;
}

int fakeSet(adc* a, uint32_t property, uint32_t v)
{
    Fake* f = fakeOf(a);
    note(f, "set " + std::to_string(v));
    f->value = v;
    return 1;
}

int fakeInit(adc_io* io, vga_params*)
{
    note(fakeOfIo(io), "init");
    return 0;
}

int fakeTimings(adc_io* io, void* buffer, uint32_t size)
{
    note(fakeOfIo(io), "timings");
    // The fakes return different values, 3 here and 4 for parameters, so a test can see that the
    // composite passes the member's own answer on.
    return 3;
}

int fakeSetparameters(adc_io* io, vga_params* p, void*, uint32_t)
{
    Fake* f = fakeOfIo(io);
    note(f, "setparameters");
    f->last = *p;
    f->sets++;
    return 4;
}

// Not installed by fake(): the composite has a preinit function only when one of its members has
// one, and a test that wants it sets the slot itself.
void fakePreinit(adc_io* io)
{
    note(fakeOfIo(io), "preinit");
}

// The argument is logged as it arrives. In set-up and in the walk of a reset it equals the
// member's index, but routing back to member A passes 1, so a routing function can't take it for
// an input number.
int fakeSelect(adc* member, uint32_t argument, uint32_t initialised)
{
    Fake* f = fakeOf(member);
    note(f, "select " + std::to_string(argument) + (initialised ? "" : " (before init)"));
    return f->select_rc;
}

class Switch : public FrontEnd {
protected:
    void SetUp() override
    {
        FrontEnd::SetUp();
        g_log.clear();
        g_grabber = &grabber_;
    }
    void TearDown() override
    {
        // The base class may still call into the members while it tears down, so the map is
        // emptied after it.
        FrontEnd::TearDown();
        g_fakes.clear();
    }
    Fake* fake(const char* name, uint32_t flags = 0)
    {
        // Fakes are held by pointer, so their addresses, which serve as map keys, stay the same
        // when the vector grows. They live until the fixture is destroyed, also after their member
        // has been freed.
        fakes_.emplace_back(new Fake);
        Fake* f = fakes_.back().get();
        f->name = name;
        f->desc.name = name;
        f->desc.flags = flags;
        f->desc.measure_mode = fakeMeasure;
        f->desc.reset = fakeReset;
        f->desc.property_support = fakeSupport;
        f->desc.property_get = fakeGet;
        f->desc.property_set = fakeSet;
        f->type.name = name;
        f->type.init = fakeInit;
        f->type.get_timings = fakeTimings;
        f->type.setparameters = fakeSetparameters;
        // Passes the addresses of the fake's own desc and type. Tests can therefore change a slot
        // after creation, and the lookup by address works.
        f->member = adc_default_create(&grabber_, &f->desc, adc_io_default_create(board_, &f->type, nullptr, 0x10));
        g_fakes[&f->desc] = f;
        g_fakes[&f->type] = f;
        return f;
    }
    // A composite of two fake members, both routed, initialised.
    adc* pair(Fake** a, Fake** b, bool initialise = true)
    {
        *a = fake("A");
        *b = fake("B");
        use(adc_switch_create(&grabber_, (*a)->member, fakeSelect, (*b)->member, fakeSelect, nullptr));
        if (initialise) {
            vga_params none{};
            EXPECT_EQ(0, adc_init(adc_, &none));
        }
        // Drops the calls made by set-up, so a test's first takeLog() starts with its own actions.
        g_log.clear();
        return adc_;
    }
    // Empties the log as it returns it, so each expectation covers just the calls since the
    // previous one.
    std::string takeLog()
    {
        std::string l = g_log;
        g_log.clear();
        return l;
    }

    std::vector<std::unique_ptr<Fake>> fakes_;
};

TEST_F(Switch, NamedAndFlaggedByItsMembers)
{
    adc* dvi = adc_SiI7181_create(&grabber_, adc_SiI7181_io_create(board_, nullptr));
    adc* vga = adc_ISL98001_create_default(&grabber_, nullptr);
    // fakeSelect stands in without being called: its lookup knows fakes only and would throw for
    // these two drivers. Selecting before set-up moves the index and does no routing.
    adc* sw = use(adc_switch_create(&grabber_, dvi, fakeSelect, vga, fakeSelect, nullptr));
    ASSERT_NE(nullptr, sw);
    EXPECT_STREQ("SiI7181/ISL9800x", sw->desc->name);
    EXPECT_EQ(0x28Eu, adc_flags(sw));
    EXPECT_EQ(1u, sw->desc->params_size) << "the current member's";
    EXPECT_EQ(0, sw->desc->ranges[13]);
    EXPECT_EQ(adc_switch_measure_mode, sw->desc->measure_mode);
    EXPECT_EQ(0x3C, sw->io->addr);
    EXPECT_EQ(nullptr, sw->io->free);
    EXPECT_EQ(nullptr, sw->io->type->preinit);
    EXPECT_EQ(2u, adc_switch_get_count(sw));
    EXPECT_EQ(0, adc_switch_get_current_index(sw));
    EXPECT_EQ(vga, adc_switch_get_at(sw, 1));
    EXPECT_EQ(nullptr, adc_switch_get_at(sw, 2));
    EXPECT_EQ(vga->io, adc_switch_io_get_at(sw->io, 1));
    EXPECT_EQ(nullptr, adc_switch_io_get_at(dvi->io, 0)) << "not a composite io";

    ASSERT_EQ(1, adc_switch_select(sw, 1)) << "before set-up: no routing";
    EXPECT_EQ("", takeLog());
    // The composite's own description follows the current member: ranges, calibration address and
    // I2C address change with the selection, 0x3C for the first member and 0x4C for the second.
    EXPECT_EQ(4, sw->desc->ranges[13]) << "the analog member's ranges now";
    EXPECT_EQ(24u, sw->calib_addr);
    EXPECT_EQ(0x4C, sw->io->addr);
    // An index outside 0 to 1 gives 0.
    EXPECT_EQ(0, adc_switch_select(sw, 2));
    EXPECT_EQ(0, adc_switch_select(sw, -1));
}

TEST_F(Switch, CreationTakesTheMembersOver)
{
    Fake* a = fake("A");
    Fake* b = fake("B");
    EXPECT_EQ(nullptr, adc_switch_create(nullptr, a->member, fakeSelect, b->member, fakeSelect, nullptr))
        << "no grabber: the members released";
    // The failed call has already released the first two members, so new ones are made for the
    // next attempt. The caller must not free members after handing them over, whether creation
    // succeeds or not.
    a = fake("A");
    b = fake("B");
    // Armed after the fakes exist, so that their own allocations don't use up the count of 2.
    ksim_fault_arm(KSIM_FAULT_ALLOC, 2);
    EXPECT_EQ(nullptr, adc_switch_create(&grabber_, a->member, fakeSelect, b->member, fakeSelect, nullptr))
        << "the name's memory";
    ksim_fault_disarm();
    // The list of members ends at a null member, so this one is empty, and an empty composite is
    // not created.
    EXPECT_EQ(nullptr, adc_switch_create(&grabber_, nullptr, fakeSelect, nullptr));

    a = fake("A");
    a->type.preinit = fakePreinit;
    b = fake("B");
    // Member B comes without a routing function, which is allowed. Only A has a preinit function,
    // and that is enough to give the composite one.
    adc* sw = use(adc_switch_create(&grabber_, a->member, fakeSelect, b->member, nullptr, nullptr));
    ASSERT_NE(nullptr, sw->io->type->preinit);
    adc_io_preinit(sw->io);
    EXPECT_EQ("A preinit;", takeLog()) << "the members' own";
}

TEST_F(Switch, SetUpRoutesTheCurrentMemberLast)
{
    Fake *a, *b;
    pair(&a, &b, false);
    vga_params none{};
    EXPECT_EQ(0, adc_init(adc_, &none));
    // The current member is A, so B is set up first and A last. In the opposite order the
    // connector would stay routed to B after set-up.
    EXPECT_EQ("B select 1 (before init);B init;A select 0 (before init);A init;", takeLog());

    EXPECT_EQ(1, adc_switch_select(adc_, 0));
    EXPECT_EQ("", takeLog()) << "the current index again: nothing";
    b->select_rc = 0;
    // A refused routing still returns 1. What tells the caller is the index, which stays at 0; the
    // member is not set up either.
    EXPECT_EQ(1, adc_switch_select(adc_, 1));
    EXPECT_EQ("B select 1;", takeLog());
    EXPECT_EQ(0, adc_switch_get_current_index(adc_)) << "the routing refused";
    b->select_rc = 1;
    EXPECT_EQ(1, adc_switch_select(adc_, 1));
    EXPECT_EQ("B select 1;B init;", takeLog()) << "routed, set up again (its calibration with it)";
    EXPECT_EQ(1, adc_reselect(adc_, 9));
    EXPECT_EQ("B select 9;", takeLog());
    EXPECT_TRUE(a->saw_itself && b->saw_itself);
    EXPECT_EQ(adc_, grabber_.adc) << "the composite again once they are done";
}

TEST_F(Switch, MeasurementFallsBackToAMemberWithSignal)
{
    Fake *a, *b;
    pair(&a, &b);
    vga_params p{};
    a->measure_rc = -ENOMEDIUM;
    EXPECT_EQ(1, adc_measure_mode(adc_, &p));
    // A has no signal, so the composite routes to B, sets it up and measures there, within a
    // single call.
    EXPECT_EQ("A measure;B select 1;B init;B measure;", takeLog());
    EXPECT_EQ(1, adc_switch_get_current_index(adc_));
    EXPECT_EQ(7u, adc_->state) << "the member's state";
    EXPECT_EQ(1, adc_measure_mode(adc_, &p));
    EXPECT_EQ("B measure;", takeLog()) << "it stays on the member that found the signal";

    // Now neither has a signal. The search starts at the current member B, goes round to A and
    // ends there, so the answer is A's -EMEDIUMTYPE and not B's -ENOMEDIUM.
    b->measure_rc = -ENOMEDIUM;
    a->measure_rc = -EMEDIUMTYPE;
    EXPECT_EQ(-EMEDIUMTYPE, adc_measure_mode(adc_, &p)) << "the last member's answer";
    EXPECT_EQ(0, adc_switch_get_current_index(adc_));
    uint8_t record[4];
    EXPECT_EQ(3, adc_switch_io_get_timings(adc_->io, record, sizeof record));
    EXPECT_TRUE(a->saw_itself && b->saw_itself);
}

TEST_F(Switch, ParametersWaitForTheMembersNotCurrent)
{
    Fake *a, *b;
    pair(&a, &b);
    vga_params p{};
    p.hinterlace = 1;
    p.vinterlace = 1;
    p.htotal = 1688;
    p.crop[2] = 1280;
    p.gp_flags = 0x1234; // beyond the saved part
    // Goes to the current member A at once. For B the composite keeps the first 52 bytes and
    // delivers them when B is selected; what lies behind them is taken from the grabber's
    // parameters at that moment, hence 0x5678 and not 0x1234.
    EXPECT_EQ(4, adc_setparameters(adc_, &p));
    EXPECT_EQ(1, a->sets);
    EXPECT_EQ(0, b->sets);
    grabber_.params.gp_flags = 0x5678;
    ASSERT_EQ(1, adc_switch_select(adc_, 1));
    ASSERT_EQ(1, b->sets) << "the saved parameters on selection";
    EXPECT_EQ(0, memcmp(&p, &b->last, 52));
    EXPECT_EQ(0x5678u, b->last.gp_flags) << "the rest is the grabber's";
    ASSERT_EQ(1, adc_switch_select(adc_, 0));
    EXPECT_EQ(1, a->sets) << "not pending any more";

    // a grabber that re-applies its parameters anyway
    EXPECT_EQ(4, adc_setparameters(adc_, &p));
    // With this flag set the composite leaves the parameters to the grabber, so B's count stays at
    // 1 although new ones were waiting.
    grabber_.params_dirty = 1;
    ASSERT_EQ(1, adc_switch_select(adc_, 1));
    EXPECT_EQ(1, b->sets);
    grabber_.params_dirty = 0;

    // without a sampling divider: only members taking parameters without a mode
    vga_params none{};
    EXPECT_EQ(0, adc_setparameters(adc_, &none));
    EXPECT_EQ(1, b->sets);
    ASSERT_EQ(1, adc_switch_select(adc_, 0));
    // The second call with p raised A's count from 1 to 2. The all-zero parameters add nothing,
    // neither when they are set nor when A is selected again.
    EXPECT_EQ(2, a->sets) << "the saved parameters are unusable";
}

TEST_F(Switch, ModelessParametersReachFlaggedMembers)
{
    // The flag is what makes the difference to the previous test: the same all-zero parameters now
    // reach A at once and B on its selection.
    Fake* a = fake("A", ADC_FLAG_PARAMS_WITHOUT_MODE);
    Fake* b = fake("B", ADC_FLAG_PARAMS_WITHOUT_MODE);
    use(adc_switch_create(&grabber_, a->member, fakeSelect, b->member, fakeSelect, nullptr));
    vga_params none{};
    ASSERT_EQ(0, adc_init(adc_, &none));
    EXPECT_EQ(4, adc_setparameters(adc_, &none)) << "a divider of 0";
    EXPECT_EQ(1, a->sets);
    ASSERT_EQ(1, adc_switch_select(adc_, 1));
    EXPECT_EQ(1, b->sets);
}

TEST_F(Switch, PropertiesReachEveryMemberThatHasThem)
{
    Fake *a, *b;
    pair(&a, &b);
    b->support = 7; // route first
    EXPECT_EQ(7u, adc_property_support(adc_, 5));
    EXPECT_EQ(0, adc_property_set(adc_, 5, 3)) << "set on the other member: 0";
    // The other member is served first and the current one last, so the connector ends where it
    // was.
    EXPECT_EQ("B select 1;B set 3;A select 1;A set 3;", takeLog()) << "routed there and back";
    a->support = 3;
    // B still holds the 3 stored above, so the 11 read below can only be A's. B is read too, but
    // the current member comes last and overwrites its value.
    a->value = 11;
    uint32_t v = 0;
    EXPECT_EQ(0, adc_property_get(adc_, 5, &v));
    EXPECT_EQ("B select 1;B get;A select 1;A get;", takeLog());
    EXPECT_EQ(11u, v) << "the current member's value wins";
    // A member that can't be routed is left out. With A's support at 0 no one is left to answer,
    // which gives -EINVAL, as for property 6, which neither member knows.
    b->select_rc = 0;
    a->support = 0;
    EXPECT_EQ(-EINVAL, adc_property_get(adc_, 5, &v)) << "refused routing, no other reader";
    EXPECT_EQ(-EINVAL, adc_property_get(adc_, 6, &v));
}

TEST_F(Switch, ResetsOfEveryKind)
{
    Fake *a, *b;
    pair(&a, &b);
    ASSERT_EQ(1, adc_switch_select(adc_, 1));
    takeLog();
    EXPECT_EQ(0, adc_reset(adc_, 2));
    // The walk goes from the first member to the last whatever is current. It ends on B, which is
    // current here, so no further routing is needed; in the next case A is current and one more
    // select leads back to it.
    EXPECT_EQ("A select 0;A reset 2;B select 1;B reset 2;", takeLog()) << "ends routed to the current member";
    ASSERT_EQ(1, adc_switch_select(adc_, 0));
    takeLog();
    EXPECT_EQ(0, adc_reset(adc_, 3));
    EXPECT_EQ("A select 0;A reset 3;B select 1;B reset 3;A select 1;", takeLog()) << "routed back";
    ASSERT_EQ(1, adc_switch_select(adc_, 1));
    takeLog();
    EXPECT_EQ(0, adc_reset(adc_, 0));
    EXPECT_EQ(0, adc_switch_get_current_index(adc_)) << "kind 0 goes back to the first member";
}

TEST_F(Switch, OnlyACompositeAnswers)
{
    // These entry points take any adc, so each has to check that it was given a composite. The
    // plain member gets a neutral answer, 0, -1 or null, from the queries and -EINVAL from the
    // operations.
    Fake* a = fake("A");
    adc* plain = a->member;
    vga_params p{};
    uint32_t v;
    EXPECT_EQ(0, adc_switch_select(plain, 0));
    EXPECT_EQ(0u, adc_switch_get_count(plain));
    EXPECT_EQ(-1, adc_switch_get_current_index(plain));
    EXPECT_EQ(nullptr, adc_switch_get_at(plain, 0));
    EXPECT_EQ(-EINVAL, adc_switch_measure_mode(plain, &p));
    EXPECT_EQ(-EINVAL, adc_switch_reset(plain, 0));
    EXPECT_EQ(-EINVAL, adc_switch_reselect(plain, 0));
    EXPECT_EQ(-EINVAL, adc_switch_getparams(plain, &v, 4));
    EXPECT_EQ(0u, adc_switch_property_support(plain, 5));
    EXPECT_EQ(-EINVAL, adc_switch_property_get(plain, 5, &v));
    EXPECT_EQ(-EINVAL, adc_switch_property_set(plain, 5, 1));
    EXPECT_EQ(-EINVAL, adc_switch_io_init(plain->io, &p));
    EXPECT_EQ(-EINVAL, adc_switch_io_get_timings(plain->io, &v, 4));
    EXPECT_EQ(-EINVAL, adc_switch_io_setparameters(plain->io, &p, nullptr, 0));
    EXPECT_EQ(nullptr, adc_switch_io_interface(plain->io, 0));
    adc_switch_free(plain); // not a composite: left alone
    // This member was never handed to a composite, so the test frees it itself.
    adc_free(plain);

    // a composite before its set-up
    Fake *x, *y;
    pair(&x, &y, false);
    // Before set-up the composite refuses to work with its members, since none has been
    // initialised; selecting an index is still possible.
    EXPECT_EQ(-EINVAL, adc_measure_mode(adc_, &p));
    EXPECT_EQ(-EINVAL, adc_switch_getparams(adc_, &v, 4));
    EXPECT_EQ(-EINVAL, adc_property_set(adc_, 5, 1));
    EXPECT_EQ(-EINVAL, adc_switch_io_get_timings(adc_->io, &v, 4));
    EXPECT_EQ(-EINVAL, adc_switch_io_setparameters(adc_->io, &p, nullptr, 0));
}

// ---- a DVI receiver and an analog digitiser behind one connector

int routeTo(adc* member, uint32_t input)
{
    // fpga_writeb() returns 0 on success, while a routing function has to return nonzero, so the
    // result is turned round.
    return fpga_writeb(member->io->board, TC_FPGA_INPUT, uint8_t(input)) == 0;
}

// The input is fixed for each member and the argument ignored, so the same input is chosen at
// set-up, on selection and when routing back.
int routeDvi(adc* member, uint32_t, uint32_t)
{
    return routeTo(member, 0);
}

int routeVga(adc* member, uint32_t, uint32_t)
{
    return routeTo(member, 1);
}

TEST_F(Switch, NoDviSignalFallsBackToTheAnalogInput)
{
    sii7181_model* dvi = sii7181_model_new(bus_, 0x3C, block(0), 1);
    isl9800x_model* vga = isl9800x_model_new(bus_, 0x4C, ISL9800X_MODEL_98001, block(1));
    // The lambda copies the two pointers, because it runs after this function's local variables
    // are gone.
    atTearDown([=] {
        isl9800x_model_free(vga);
        sii7181_model_free(dvi);
    });
    static const adc_io_config config{ 2, 1, 0, 0 };
    adc* sw = use(adc_switch_create(&grabber_, adc_SiI7181_create(&grabber_, adc_SiI7181_io_create(board_, &config)),
                                    routeDvi, adc_ISL98001_create_default(&grabber_, &config), routeVga, nullptr));
    vga_params p{};
    ASSERT_EQ(0, adc_init(sw, &p));
    EXPECT_EQ(0, testcard_fpga_reg(card_, TC_FPGA_INPUT)) << "the DVI member set up last";
    EXPECT_EQ(0x02, fpgaReg(VI_ANALOG, 1) & 0x02) << "the analog member set up in its own bank";

    // A line has 1280 + 36 + 112 + 260 = 1688 pixels, the total expected in the digitiser later.
    // The signal is put on the second input alone, so the DVI member finds nothing and the
    // composite has to move on.
    videoin_signal s = { 108000000, 1280, 36, 112, 260, 1024, 1, 3, 37, 0, 2 };
    videoin_format f{};
    f.hsync_positive = f.vsync_positive = 1;
    setSignal(s, f, 1);
    settle();
    ASSERT_EQ(1, adc_measure_mode(sw, &p));
    EXPECT_EQ(1, adc_switch_get_current_index(sw));
    EXPECT_EQ(1, testcard_fpga_reg(card_, TC_FPGA_INPUT));
    EXPECT_EQ(1280, p.width);
    EXPECT_EQ(1024, p.height);
    EXPECT_EQ(uint32_t(ADC_MODE_ANALOG), p.measure_status);
    EXPECT_EQ(264, p.hstart) << "the analog member's ranges and state in the computation";
    EXPECT_STREQ("SiI7181/ISL9800x", sw->desc->name);
    EXPECT_EQ(4, sw->desc->ranges[13]);
    EXPECT_EQ(sw, grabber_.adc);

    // parameters reach the digitiser through the composite
    vga_params q = windowParams(p);
    ASSERT_EQ(0, adc_setparameters(sw, &q));
    // The divider is split over two registers, six high bits and eight low bits: 0x06 and 0x98
    // make 0x0698, which is 1688.
    EXPECT_EQ(1688, (isl9800x_model_reg(vga, 0x0E) & 0x3F) << 8 | isl9800x_model_reg(vga, 0x0F));
    // The input takes two pixels per clock, so the start at pixel 264 becomes 132.
    EXPECT_EQ(132u, videoin_reg16(block(1), VI_HSTART));
    EXPECT_EQ(0u, videoin_reg16(block(0), VI_HSTART)) << "not the DVI bank";

    // the link-mode property lives on the DVI member
    EXPECT_EQ(3u, adc_property_support(sw, SII7181_PROPERTY_LINK_MODE));
    // The analog member is current here, so the composite has to route to the DVI member for the
    // set, which gives 0, and again for the read.
    EXPECT_EQ(0, adc_property_set(sw, SII7181_PROPERTY_LINK_MODE, SII7181_LINK_DUAL));
    uint32_t v = 0;
    EXPECT_EQ(0, adc_property_get(sw, SII7181_PROPERTY_LINK_MODE, &v));
    EXPECT_EQ(uint32_t(SII7181_LINK_DUAL), v);
}

} // namespace
