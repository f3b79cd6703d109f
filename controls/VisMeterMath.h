// The meters' conversions between values, percentages, lengths and segments. They are done in
// 80-bit extended arithmetic with every intermediate rounded to the 64-bit mantissa (round to
// nearest, ties to even): the results at exact halves depend on it, since the factor 0.01 is
// the extended number just below 0.01.
#pragma once

#include <cstdint>

namespace VisMeter {

// The extended number nearest to 0.01 (exponent 0x3FF8, mantissa 0xA3D70A3D70A3D70A).
constexpr long double Hundredth = 0.01L;

// Round of the meters: nearest, halves to even.
int64_t RoundEven(long double x);

// Round((v - min) / (max - min) * 100), limited to 0..100; 0 for an empty range.
int PercentOf(int32_t v, int32_t min, int32_t max);
// The value a percentage stands for: Round(percent * 0.01 * (max - min)) + min.
int32_t ValueOfPercent(int percent, int32_t min, int32_t max);
// min(extent, Trunc(percent * 0.01 * extent)).
int BarLength(int percent, int extent);
// Trunc((extent - n * space) / n) with n = count, or 1 when count is 0.
int SegmentSize(int count, int space, int extent);
// Round((percent and 127) * 0.01 * count).
int LitSegments(int percent, int count);

}  // namespace VisMeter
