#pragma once

#include <QtGlobal>

// A smoothed rate of events per second. Measured on the monotonic clock, so
// wall-clock changes do not disturb it.
class OpsRateCounter {
public:
    // alpha: weight of the newest interval; rate: the rate before any tick.
    OpsRateCounter(double alpha, double rate);

    void tick();
    void restart(double rate);
    // Seconds between the first and the last tick; 0 with fewer than two ticks.
    double duration() const;
    double rate() const { return mRate; }
    quint64 count() const { return mCount; }

private:
    double mAlpha;
    quint64 mCount = 0;
    double mRate;
    qint64 mFirstTick = 0;
    qint64 mLastTick = 0;
};
