/*
 * Compares the time elapsed on the wall clock and on the monotonic clock since a common starting
 * point.
 */
#include "clockadjustmentdetector.h"

ClockAdjustmentDetector::ClockAdjustmentDetector()
{
    start();
}

void ClockAdjustmentDetector::start()
{
    mWall = std::chrono::system_clock::now();
    mMonotonic = std::chrono::steady_clock::now();
}

qint64 ClockAdjustmentDetector::check() const
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // If 5000 ms passed here and 2000 monotonic, the result is 3000; setting the clock back gives
    // a negative value.
    const qint64 wall = duration_cast<milliseconds>(std::chrono::system_clock::now() - mWall).count();
    const qint64 monotonic = duration_cast<milliseconds>(std::chrono::steady_clock::now() - mMonotonic).count();
    return wall - monotonic;
}
