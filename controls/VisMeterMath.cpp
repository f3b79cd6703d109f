/*
 * Converts meter values to percentages and percentages to values, bar lengths and segment counts.
 * Each conversion opens a precision guard, computes in long double through a small helper, then
 * rounds or truncates to an integer. The guard has to be alive before the helper is called, or the
 * result may depend on the precision the thread had before.
 */
#include "controls/VisMeterMath.h"

#include <algorithm>
#include <cmath>

namespace VisMeter {

namespace {

// Sets the x87 precision control to the 64-bit mantissa for the scope: the platform's start-up
// value may be the 53-bit one.
class TExtendedPrecision {
public:
    TExtendedPrecision() {
#if defined(__i386__) || defined(__x86_64__)
        asm volatile("fnstcw %0" : "=m"(FOld));
        // Other bits, such as the exception masks, keep their old state.
        uint16_t cw =
            static_cast<uint16_t>((FOld & ~0x0C00) | 0x0300);  // 64-bit mantissa, to nearest
        asm volatile("fldcw %0" : : "m"(cw) : "memory");
#endif
    }
    ~TExtendedPrecision() {
#if defined(__i386__) || defined(__x86_64__)
        asm volatile("fldcw %0" : : "m"(FOld) : "memory");
#endif
    }
    // A copy would load the old control word a second time, possibly inside another guard's scope.
    TExtendedPrecision(const TExtendedPrecision&) = delete;
    TExtendedPrecision& operator=(const TExtendedPrecision&) = delete;

private:
    uint16_t FOld = 0;
};

// Kept out of line so that the arithmetic happens in a call made after the control word is loaded.
__attribute__((noinline)) long double Mul3(long double a, long double b, long double c) {
    return a * b * c;
}
__attribute__((noinline)) long double DivMul(long double a, long double b, long double c) {
    return a / b * c;
}
__attribute__((noinline)) long double Div(long double a, long double b) { return a / b; }

}  // namespace

// nearbyint follows the current rounding mode, which the guard sets to nearest: 12.5 gives 12 and
// 37.5 gives 38.
int64_t RoundEven(long double x) { return static_cast<int64_t>(std::nearbyint(x)); }

int PercentOf(int32_t v, int32_t min, int32_t max) {
    // Taken in 64 bits, since the difference of two int32_t values can overflow 32.
    const int64_t range = static_cast<int64_t>(max) - min;
    if (range == 0) return 0;
    TExtendedPrecision x87;
    const int64_t p = RoundEven(DivMul(static_cast<long double>(static_cast<int64_t>(v) - min),
                                       static_cast<long double>(range), 100.0L));
    // Limited before narrowing, because a value far outside a small range can exceed an int.
    return static_cast<int>(std::clamp<int64_t>(p, 0, 100));
}

int32_t ValueOfPercent(int percent, int32_t min, int32_t max) {
    TExtendedPrecision x87;
    const int64_t range = static_cast<int64_t>(max) - min;
    const int64_t v = RoundEven(Mul3(percent, Hundredth, static_cast<long double>(range))) + min;
    // min may be larger than max, so the bounds are sorted for the clamp.
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::min(min, max), std::max(min, max)));
}

int BarLength(int percent, int extent) {
    TExtendedPrecision x87;
    // The cast truncates: 33 percent of 10 is 3.3 and gives 3.
    const int64_t len = static_cast<int64_t>(Mul3(percent, Hundredth, extent));
    return static_cast<int>(std::min<int64_t>(extent, len));
}

int SegmentSize(int count, int space, int extent) {
    const int n = count == 0 ? 1 : count;
    TExtendedPrecision x87;
    // A gap is counted for every segment: 4 segments with space 3 in 50 leave 38, and 38 / 4
    // truncates to 9.
    return static_cast<int>(static_cast<int64_t>(
        Div(static_cast<long double>(extent) - static_cast<long double>(n) * space, n)));
}

int LitSegments(int percent, int count) {
    TExtendedPrecision x87;
    // The mask leaves 0 to 100 as they are. 47 percent of 10 segments is 4.7, so 5 are lit.
    return static_cast<int>(RoundEven(Mul3(percent & 127, Hundredth, count)));
}

}  // namespace VisMeter
