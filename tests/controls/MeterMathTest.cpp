// The meters' extended arithmetic: results at exact halves fall where the 80-bit factor 0.01
// (just below 0.01) puts them.
#include "controls/VisMeterMath.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace VisMeter;

TEST(MeterMath, HundredthIsTheExtendedNumberJustBelowOneHundredth) {
    static_assert(sizeof(long double) >= 10, "80-bit long double");
    uint8_t bytes[16] = {};
    const long double h = Hundredth;
    std::memcpy(bytes, &h, 10);
    uint64_t mantissa = 0;
    std::memcpy(&mantissa, bytes, 8);
    const unsigned exponent = bytes[8] | (bytes[9] << 8);
    EXPECT_EQ(mantissa, 0xA3D70A3D70A3D70AULL);
    EXPECT_EQ(exponent, 0x3FF8u);
}

TEST(MeterMath, LitSegmentsOfTheUpdateFormBar) {
    struct Case {
        int percent, lit;
    };
    // The update form's bar (50 segments) and the neighbours that show the rounding.
    const Case cases[] = {{0, 0},  {1, 0},   {2, 1},   {3, 2},   {5, 2},
                          {15, 7}, {37, 18}, {50, 25}, {99, 49}, {100, 50}};
    for (const Case& c : cases) EXPECT_EQ(LitSegments(c.percent, 50), c.lit) << c.percent << " %";
}

TEST(MeterMath, LitSegmentsMaskThePercentWith127AndHandleNoSegments) {
    EXPECT_EQ(LitSegments(128 + 10, 10), 1);
    EXPECT_EQ(LitSegments(100, 0), 0);
    EXPECT_EQ(LitSegments(100, 10), 10);
}

TEST(MeterMath, ExamplesOfTheExtendedArithmetic) {
    EXPECT_EQ(BarLength(5, 20), 0);
    EXPECT_EQ(BarLength(100, 398), 398);
    EXPECT_EQ(BarLength(50, 398), 199);
    EXPECT_EQ(PercentOf(59, 0, 200), 29);
    EXPECT_EQ(ValueOfPercent(30, 0, 5), 1);
    EXPECT_EQ(ValueOfPercent(100, -5, 0), 0);
}

TEST(MeterMath, PercentOfIsClampedAndSurvivesWideRanges) {
    EXPECT_EQ(PercentOf(-10, 0, 100), 0);
    EXPECT_EQ(PercentOf(500, 0, 100), 100);
    EXPECT_EQ(PercentOf(0, INT32_MIN, INT32_MAX), 50);
    EXPECT_EQ(PercentOf(5, 5, 5), 0);
}

TEST(MeterMath, SegmentSize) {
    EXPECT_EQ(SegmentSize(50, 1, 398), 6);  // the update form's bar
    EXPECT_EQ(SegmentSize(10, 3, 76), 4);
    EXPECT_EQ(SegmentSize(0, 3, 20), 17);  // no segments counts as one
    EXPECT_EQ(SegmentSize(50, 1, 60), 0);  // too many segments: truncated toward zero
    EXPECT_EQ(SegmentSize(50, 3, 100), -1);
}
