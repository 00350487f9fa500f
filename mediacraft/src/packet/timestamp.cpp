/*
 * Keeps a time as an integer count of units of a rational base, plus a flag for a null time. Sums
 * and differences rescale the right operand and stay in the left one's base and null state, while
 * comparisons go through compare, which avoids rounding by bringing both sides to a common
 * denominator.
 */
#include <mmffmpeg/timestamp.h>

#include <cstdio>
#include <ctime>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace mmffmpeg {

namespace helpers {

// Euclid's algorithm; b must not be 0. For 90000 and 1000000 the remainders are 90000, 10000, 0,
// so the answer is 10000.
int gcd(int a, int b)
{
    int r = a % b;
    while (r != 0) {
        a = b;
        b = r;
        r = a % b;
    }
    return b;
}

// Dividing first keeps the intermediate small: 90000 / 10000 * 1000000 is 9000000.
int64_t lcm(int a, int b) { return int64_t(a / gcd(a, b)) * b; }

} // namespace helpers

Timestamp::Timestamp() : base_(kMicroseconds), value_(0), nil_(true) {}

Timestamp::Timestamp(int64_t value) : base_(kMicroseconds), value_(value), nil_(false) {}

Timestamp::Timestamp(int64_t value, Timebase base) : base_(base), value_(value), nil_(false) {}

Timestamp::Timestamp(int64_t value, int numerator, int denominator)
    : base_(numerator, denominator), value_(value), nil_(false)
{
}

double Timestamp::valueInSeconds() const { return double(base_.num) * double(value_) / double(base_.den); }

Timestamp Timestamp::rescale(const Timestamp& t, Timebase to)
{
    // av_rescale_q rounds to the nearest unit, and the constructor clears the null flag, so it is
    // copied over next.
    Timestamp r(av_rescale_q(t.value_, t.base_, to), to);
    r.nil_ = t.nil_;
    return r;
}

Timestamp Timestamp::rescaleUp(const Timestamp& t, Timebase to)
{
    // One tick of 1/90000 gives 1 * 1000000 / 90000 = 11.1 and is rounded up to 12 microseconds,
    // where rescale gives 11.
    int64_t mul = int64_t(t.base_.num) * to.den;
    int64_t div = int64_t(t.base_.den) * to.num;
    Timestamp r(av_rescale_rnd(t.value_, mul, div, AV_ROUND_UP), to);
    r.nil_ = t.nil_;
    return r;
}

Timestamp Timestamp::rescale(Timebase to) const { return rescale(*this, to); }

Timestamp Timestamp::operator+(const Timestamp& other) const
{
    Timestamp r(*this);
    r.value_ += rescale(other, base_).value_;
    return r;
}

Timestamp Timestamp::operator-(const Timestamp& other) const
{
    Timestamp r(*this);
    r.value_ -= rescale(other, base_).value_;
    return r;
}

// Double precision: a float cannot hold wall-clock microseconds exactly.
Timestamp Timestamp::operator*(float factor) const
{
    Timestamp r(*this);
    r.value_ = int64_t(double(factor) * double(value_));
    return r;
}

Timestamp Timestamp::operator/(float divisor) const
{
    Timestamp r(*this);
    // The count stays and the unit shrinks: 50 at 1/25 divided by 2 is 50 at 1/50, one second.
    r.base_.den = int(double(divisor) * double(base_.den));
    return r;
}

Timestamp Timestamp::operator++()
{
    ++value_;
    return *this;
}

int Timestamp::compare(const Timestamp& other) const
{
    if (base_ == other.base_)
        return value_ < other.value_ ? -1 : (value_ > other.value_ ? 1 : 0);
    // Common unit 1/L; 128 bits since 1/90000 meets wall-clock microseconds.
    __int128 l = helpers::lcm(base_.den, other.base_.den);
    // 90000 at 1/90000 and 1000000 at 1/1000000 both become 9000000 here and compare equal.
    __int128 a = __int128(value_) * base_.num * (l / base_.den);
    __int128 b = __int128(other.value_) * other.base_.num * (l / other.base_.den);
    return a < b ? -1 : (a > b ? 1 : 0);
}

bool Timestamp::operator<(const Timestamp& other) const { return compare(other) < 0; }
bool Timestamp::operator<=(const Timestamp& other) const { return compare(other) <= 0; }
bool Timestamp::operator>(const Timestamp& other) const { return compare(other) > 0; }
bool Timestamp::operator>=(const Timestamp& other) const { return compare(other) >= 0; }
bool Timestamp::operator==(const Timestamp& other) const { return compare(other) == 0; }
bool Timestamp::operator!=(const Timestamp& other) const { return compare(other) != 0; }

std::string Timestamp::debugDescription() const
{
    if (nil_)
        return "null pts";
    char text[96];
    int n = snprintf(text, sizeof text, "%0.6f", valueInSeconds());
    // The test on n keeps the remaining size passed below from wrapping around.
    if (base_ != kMicroseconds && n > 0 && size_t(n) < sizeof text)
        snprintf(text + n, sizeof text - size_t(n), " (%d/%d)", base_.num, base_.den);
    return text;
}

std::ostream& operator<<(std::ostream& os, const Timestamp& t) { return os << t.debugDescription(); }

Timestamp now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return Timestamp(int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

} // namespace mmffmpeg
