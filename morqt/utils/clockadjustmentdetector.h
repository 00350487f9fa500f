#pragma once

#include <QtGlobal>

#include <chrono>

// Detects wall-clock changes: how far the wall clock moved beyond the
// monotonic clock since start().
class ClockAdjustmentDetector {
public:
    ClockAdjustmentDetector();

    void start();
    // Milliseconds the wall clock has gained over the monotonic clock.
    qint64 check() const;

private:
    std::chrono::system_clock::time_point mWall;
    std::chrono::steady_clock::time_point mMonotonic;
};
