/*
 * Turns the gaps between tick() calls into an exponentially smoothed rate.
 */
#include "opsratecounter.h"

#include <chrono>

namespace {

qint64 steadyNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

OpsRateCounter::OpsRateCounter(double alpha, double rate) : mAlpha(alpha), mRate(rate)
{
}

void OpsRateCounter::tick()
{
    ++mCount;
    const qint64 now = steadyNs();
    if (mCount == 1) {
        mFirstTick = mLastTick = now;
        return;
    }
    // With alpha 0.1 and a rate of 25, a gap of 20 ms (50 per second) gives 0.9 × 25 + 0.1 × 50 =
    // 27.5.
    const qint64 dt = now - mLastTick;
    mLastTick = now;
    // Two ticks within one clock step say nothing about the rate.
    if (dt > 0)
        mRate = (1 - mAlpha) * mRate + mAlpha * (1.0 / (double(dt) / 1e9));
}

void OpsRateCounter::restart(double rate)
{
    // With the count at zero, the next tick() sets both time stamps anew, so the pause before it
    // is not measured.
    mCount = 0;
    mRate = rate;
}

double OpsRateCounter::duration() const
{
    if (mCount < 2)
        return 0;
    return double(mLastTick - mFirstTick) / 1e9;
}
