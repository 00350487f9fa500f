// Clock-skew compensation, the realtime window, the wall-clock watch and
// decode on demand, as pure functions.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

extern "C" {
#include <libavutil/avutil.h>
}

#include "stream/clock_skew.h"
#include "stream/stream_decode_timing.h"

namespace {

const int64_t second = 1000000;

struct SkewRun {
    int changes = 0;
    ClockSkewAdjustment last{};
    ClockSkewState state{};
};

// Feeds blocks of `frames` at `rate` for `seconds` of audio, with the
// stream's timestamps running at `clock` times the audio's own speed.
SkewRun run_skew(int rate, int frames, double seconds, double clock)
{
    SkewRun run;
    clock_skew_init(&run.state);
    const int64_t t0 = 1700000000 * second;
    int64_t written = 0;
    while (written < int64_t(seconds * rate)) {
        int64_t ts = t0 + int64_t(double(written) * 1e6 / rate * clock);
        ClockSkewAdjustment adj{};
        if (clock_skew_step(&run.state, ts, frames, rate, &adj)) {
            ++run.changes;
            run.last = adj;
        }
        written += frames;
    }
    return run;
}

} // namespace

TEST(ClockSkew, CompensatesBySignOfTheDrift)
{
    const int rate = 48000;
    struct Case {
        const char* what;
        double clock;       // stream time per second of audio written
        double want_delta;  // seconds, signed
    } cases[] = {
        // 1200.5 s of audio arrive within 1201 s of stream time: ahead by 0.5 s.
        {"audio runs 0.5 s ahead: samples are dropped", 1200.0 / 1200.5, -0.5},
        {"audio runs 0.5 s behind: samples are added", 1200.0 / 1199.5, 0.5},
        {"no drift keeps the initial 1 ms", 1.0, 0.001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SkewRun run = run_skew(rate, 1024, 1201.0 / c.clock, c.clock);
        ASSERT_EQ(run.changes, 1);
        EXPECT_EQ(run.last.distance, rate * 1200);
        EXPECT_NEAR(run.last.sample_delta, c.want_delta * rate, std::fabs(c.want_delta) * rate * 0.01 + 1);
        EXPECT_NEAR(run.state.delta, c.want_delta, std::fabs(c.want_delta) * 0.01);
    }
}

TEST(ClockSkew, NothingChangesBeforeTwentyMinutes)
{
    SkewRun run = run_skew(48000, 1024, 1199.0, 1200.0 / 1200.5);
    EXPECT_EQ(run.changes, 0);
    EXPECT_LT(run.state.delta, -0.4); // the drift is tracked meanwhile
}

TEST(ClockSkew, FirstBlockStartsTheCountAndInitialCompensation)
{
    ClockSkewState s;
    clock_skew_init(&s);
    EXPECT_DOUBLE_EQ(s.delta, 0.001);
    ClockSkewAdjustment adj{};
    EXPECT_FALSE(clock_skew_step(&s, 5 * second, 1024, 48000, &adj));
    EXPECT_EQ(s.start, 5 * second);
    EXPECT_EQ(s.last_adjustment, 5 * second);
    EXPECT_EQ(s.samples, 1024);

    ClockSkewAdjustment init = clock_skew_initial(48000);
    EXPECT_EQ(init.sample_delta, 48);
    EXPECT_EQ(init.distance, 48000 * 1200);
}

TEST(ClockSkew, LongGapsAreMeasuredInSixtyFourBits)
{
    // 2500 s between blocks does not fit a 32-bit count of microseconds.
    ClockSkewState s;
    clock_skew_init(&s);
    ClockSkewAdjustment adj{};
    clock_skew_step(&s, 1000 * second, 48000, 48000, &adj);
    ASSERT_TRUE(clock_skew_step(&s, 3500 * second, 48000, 48000, &adj));
    EXPECT_EQ(adj.sample_delta, 2499 * 48000);

    // A jump too large for the compensation saturates instead of overflowing.
    clock_skew_init(&s);
    clock_skew_step(&s, 1000 * second, 48000, 48000, &adj);
    ASSERT_TRUE(clock_skew_step(&s, 100000 * second, 48000, 48000, &adj));
    EXPECT_EQ(adj.sample_delta, INT_MAX);
}

TEST(RealtimeWindow, ChecksOnlyKnownStampsAfterTheGrace)
{
    const int64_t origin = 1000 * second;
    struct Case {
        const char* what;
        int64_t ts_offset; // from now
        int64_t since_open;
        int64_t min, max;
        bool nopts;
        bool exceeded;
    } cases[] = {
        {"3 s late after 25 s", -3 * second, 25 * second, -2 * second, 2 * second, false, true},
        {"3 s early after 25 s", 3 * second, 25 * second, -2 * second, 2 * second, false, true},
        {"1 s late is inside", -1 * second, 25 * second, -2 * second, 2 * second, false, false},
        {"not checked during the first 20 s", -3 * second, 19 * second, -2 * second, 2 * second, false, false},
        {"exactly 20 s is still grace", -3 * second, 20 * second, -2 * second, 2 * second, false, false},
        {"no window set", -300 * second, 25 * second, 0, 0, false, false},
        {"only a maximum set", 3 * second, 25 * second, 0, 2 * second, false, true},
        {"unknown timestamp", 0, 25 * second, -2 * second, 2 * second, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t now = origin + c.since_open;
        int64_t ts = c.nopts ? AV_NOPTS_VALUE : now + c.ts_offset;
        int64_t off = 0;
        EXPECT_EQ(realtime_offset_exceeded(ts, now, origin, c.min, c.max, &off), c.exceeded);
        if (c.exceeded) {
            EXPECT_EQ(off, c.ts_offset);
        }
    }
}

TEST(WallclockWatch, ReportsEachTransitionOnce)
{
    struct Step {
        int64_t d;
        WallclockChange want;
    } steps[] = {
        {1 * second, wallclock_same},
        {5 * second, wallclock_became_far},
        {5 * second, wallclock_same},
        {1999999, wallclock_back_to_normal},
        {-2 * second, wallclock_became_far},
        {0, wallclock_back_to_normal},
        {0, wallclock_same},
    };
    bool far = false;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.d);
        EXPECT_EQ(wallclock_distance_update(&far, s.d), s.want);
    }
}

namespace {

struct DemandRun {
    int decoded = 0;
    int decoded_non_key = 0;
};

// 25 fps packets, a key frame every 25, for `seconds`; the last consumer
// access always lies `idle` back.
DemandRun run_demand(int lct_ms, int64_t idle, double seconds, bool v4l2, bool h264)
{
    DemandState st{AV_NOPTS_VALUE, false};
    DemandRun run;
    const int64_t t0 = 50 * second;
    for (int i = 0; i < int(seconds * 25); ++i) {
        DemandPacket p{};
        p.has_pts = true;
        p.ts = t0 + i * 40000;
        p.key = i % 25 == 0;
        p.h264 = h264;
        p.v4l2 = v4l2;
        p.decoded_any = run.decoded > 0;
        p.lct_ms = lct_ms;
        p.now = 1700000000 * second + i * 40000;
        p.last_access = p.now - idle;
        if (demand_should_decode(&st, p)) {
            ++run.decoded;
            run.decoded_non_key += !p.key;
        }
    }
    return run;
}

} // namespace

TEST(DecodeOnDemand, SkipsWhileNobodyWatches)
{
    struct Case {
        const char* what;
        int lct_ms;
        int64_t idle;
        bool v4l2, h264;
        int decoded;
        int non_key;
    } cases[] = {
        {"off: every packet", 0, 100 * second, false, true, 250, 240},
        {"consumer present: every packet", 3000, 1 * second, false, true, 250, 240},
        // The first second (until armed) is decoded, then key frames only.
        {"3 s after the last consumer: key frames", 3000, 3 * second + 1, false, true, 26 + 8, 24},
        {"raw camera: about one picture a second", 3000, 10 * second, true, false, 26 + 9, 24 + 9},
        {"H.264 camera: every picture", 3000, 10 * second, true, true, 250, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DemandRun run = run_demand(c.lct_ms, c.idle, 10.0, c.v4l2, c.h264);
        EXPECT_EQ(run.decoded, c.decoded);
        EXPECT_EQ(run.decoded_non_key, c.non_key);
    }
}

TEST(DecodeOnDemand, FirstPictureIsDecodedEvenArmed)
{
    DemandState st{0, true};
    DemandPacket p{};
    p.has_pts = true;
    p.ts = 5 * second;
    p.lct_ms = 1000;
    p.now = 100 * second;
    p.last_access = 0;
    p.decoded_any = false;
    EXPECT_TRUE(demand_should_decode(&st, p));
    p.decoded_any = true;
    EXPECT_FALSE(demand_should_decode(&st, p));
    p.key = true;
    EXPECT_TRUE(demand_should_decode(&st, p));
}

TEST(HostileTimes, ExtremesCompareWithoutOverflow)
{
    const int64_t now = 1700000000 * second;
    int64_t off = 0;
    // An origin near INT64_MIN is long past: the window applies and the far
    // timestamp is outside it.
    EXPECT_TRUE(realtime_offset_exceeded(INT64_MAX, now, INT64_MIN + 1, -second, second, &off));
    EXPECT_EQ(off, INT64_MAX - now);
    EXPECT_TRUE(realtime_offset_exceeded(INT64_MIN + 1, INT64_MAX, INT64_MIN + 1, -second, second, &off));
    EXPECT_EQ(off, -INT64_MAX);

    bool far = false;
    EXPECT_EQ(wallclock_distance_update(&far, -INT64_MAX), wallclock_became_far);

    // A reader's access time from the far past counts as long ago; a first
    // timestamp at one end and the next at the other arm the demand.
    DemandState st{AV_NOPTS_VALUE, false};
    DemandPacket p{};
    p.has_pts = true;
    p.lct_ms = 1000;
    p.now = INT64_MAX;
    p.last_access = INT64_MIN;
    p.decoded_any = true;
    p.ts = INT64_MIN + 1;
    EXPECT_TRUE(demand_should_decode(&st, p));
    p.ts = INT64_MAX;
    EXPECT_FALSE(demand_should_decode(&st, p));
    EXPECT_TRUE(st.armed);
}
