// Time values tagged with their unit, and the wall clock.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

extern "C" {
#include <libavutil/rational.h>
}

namespace mmffmpeg {

namespace helpers {
// Euclid's remainder loop; b must not be 0.
int gcd(int a, int b);
// (a / gcd(a, b)) * b, dividing first.
int64_t lcm(int a, int b);
} // namespace helpers

// One tick lasts num/den seconds. Same layout as AVRational, so it goes to
// FFmpeg's rescaling calls as it is. Never normalised: 1/25 != 2/50.
struct Timebase : public AVRational {
    constexpr Timebase() : AVRational{1, 1000000} {}
    constexpr Timebase(int numerator, int denominator) : AVRational{numerator, denominator} {}
    constexpr Timebase(AVRational r) : AVRational(r) {}

    int numerator() const { return num; }
    int denominator() const { return den; }

    bool operator==(const Timebase& other) const { return num == other.num && den == other.den; }
    bool operator!=(const Timebase& other) const { return !(*this == other); }
};

static_assert(sizeof(Timebase) == sizeof(AVRational), "Timebase must stay layout-compatible with AVRational");

constexpr Timebase kMicroseconds{1, 1000000};

class Timestamp {
public:
    // Nil (no time), in microseconds.
    Timestamp();
    // Microseconds.
    Timestamp(int64_t value);
    Timestamp(int64_t value, Timebase base);
    Timestamp(int64_t value, int numerator, int denominator);
    Timestamp(const Timestamp&) = default;
    Timestamp& operator=(const Timestamp&) = default;

    bool is_nil() const { return nil_; }
    int64_t value() const { return value_; }
    Timebase timeBase() const { return base_; }
    double valueInSeconds() const;

    // Round to nearest, halves away from zero.
    static Timestamp rescale(const Timestamp& t, Timebase to);
    // Round toward plus infinity.
    static Timestamp rescaleUp(const Timestamp& t, Timebase to);
    Timestamp rescale(Timebase to) const;

    // Result keeps this timestamp's unit and nil flag.
    Timestamp operator+(const Timestamp& other) const;
    Timestamp operator-(const Timestamp& other) const;
    Timestamp operator*(float factor) const;
    // Keeps the value and makes the unit finer: den becomes divisor * den.
    Timestamp operator/(float divisor) const;
    Timestamp operator++();

    // Compare the instants, across units; nil flags are not looked at.
    bool operator<(const Timestamp& other) const;
    bool operator<=(const Timestamp& other) const;
    bool operator>(const Timestamp& other) const;
    bool operator>=(const Timestamp& other) const;
    bool operator==(const Timestamp& other) const;
    bool operator!=(const Timestamp& other) const;

    std::string debugDescription() const;

private:
    int compare(const Timestamp& other) const;

    Timebase base_;
    int64_t value_;
    bool nil_;
};

std::ostream& operator<<(std::ostream& os, const Timestamp& t);

// CLOCK_REALTIME in microseconds.
Timestamp now();

} // namespace mmffmpeg
