// Value, bounds, position and Delta rules of the meter, without painting.
#include "ControlsTestEnv.h"

#include <gtest/gtest.h>

namespace {
// A fresh fixture object is built for each test, so each one starts from the constructor's values.
// The bar has no owner, so the destructor must free it.
struct MeterValue : ::testing::Test {
    TVisProgress* Bar = CreateComponent<TVisProgress>(nullptr);
    ~MeterValue() override { FreeObj(Bar); }
};
}  // namespace

TEST_F(MeterValue, DefaultsOfTheConstructors) {
    EXPECT_EQ(Bar->MinValue(), 0);
    EXPECT_EQ(Bar->MaxValue(), 100);
    EXPECT_EQ(Bar->Style(), pgSmallBar);
    EXPECT_EQ(Bar->Delta(), 1);
    EXPECT_EQ(Bar->Step(), 10);
    EXPECT_EQ(Bar->Width(), 80);
    EXPECT_EQ(Bar->Height(), 20);
    EXPECT_EQ(Bar->Bevel()->StyleOuter(), bvLowered);
    EXPECT_FALSE(Bar->IsTransparent());
    EXPECT_TRUE(Bar->ControlStyle().Contains(csOpaque));
    EXPECT_FALSE(Bar->ControlStyle().Contains(csSetCaption));
    EXPECT_EQ(Bar->SmallBar()->BarCount(), 10);
    EXPECT_EQ(Bar->SmallBar()->BarColor(), clNavy);
}

// The user value is clamped before the position is worked out from it: 150 in 0..100 gives 100 and
// 100, and -3 gives 0 and 0.
TEST_F(MeterValue, UserValueIsClampedAndDerivesThePosition) {
    Bar->SetUserValue(150);
    EXPECT_EQ(Bar->UserValue(), 100);
    EXPECT_EQ(Bar->Position(), 100);
    Bar->SetUserValue(-3);
    EXPECT_EQ(Bar->UserValue(), 0);
    EXPECT_EQ(Bar->Position(), 0);
    Bar->SetMaxValue(200);
    Bar->SetUserValue(59);
    // 59 in 0..200 is exactly 29.5 percent and must read 29, not 30, as PercentOf(59, 0, 200)
    // does.
    EXPECT_EQ(Bar->Position(), 29);
}

TEST_F(MeterValue, PositionAbove100IsStoredAs100AndSetsTheUserValue) {
    Bar->SetMaxValue(5);
    Bar->SetPosition(30);
    // 30 percent of 0..5 is 1.5, which lands on 1.
    EXPECT_EQ(Bar->UserValue(), 1);
    Bar->SetPosition(150);
    EXPECT_EQ(Bar->Position(), 100);
    EXPECT_EQ(Bar->UserValue(), 5);
}

TEST_F(MeterValue, BoundsSwapRolesAndRefuseEquality) {
    // -5 lies below MinValue 0, so it becomes the lower bound and the old lower bound 0 becomes
    // the upper one. UserValue 0 is still inside -5..0 and stays.
    Bar->SetMaxValue(-5);
    EXPECT_EQ(Bar->MinValue(), -5);
    EXPECT_EQ(Bar->MaxValue(), 0);
    EXPECT_EQ(Bar->UserValue(), 0);
    Bar->SetMinValue(0);  // equal to MaxValue: ignored
    EXPECT_EQ(Bar->MinValue(), -5);
    Bar->SetMaxValue(-5);  // equal to MinValue: ignored
    EXPECT_EQ(Bar->MaxValue(), 0);
    Bar->SetMinValue(10);  // above the upper bound: the roles swap, UserValue follows MinValue
    EXPECT_EQ(Bar->MinValue(), 0);
    EXPECT_EQ(Bar->MaxValue(), 10);
    Bar->SetUserValue(10);
    // 20 lies above the upper bound 10, so the range turns from 0..10 into 10..20. UserValue 10
    // was at the top and is now at the bottom, hence position 0.
    Bar->SetMinValue(20);
    EXPECT_EQ(Bar->MinValue(), 10);
    EXPECT_EQ(Bar->MaxValue(), 20);
    EXPECT_EQ(Bar->UserValue(), 10);
    EXPECT_EQ(Bar->Position(), 0);
}

TEST_F(MeterValue, UserValueOutsideNewUpperBoundBecomesTheBound) {
    Bar->SetUserValue(80);
    // 80 no longer fits into 0..50, so it is cut to 50, and the position has to follow to 100
    // rather than keep the old 80.
    Bar->SetMaxValue(50);
    EXPECT_EQ(Bar->UserValue(), 50);
    EXPECT_EQ(Bar->Position(), 100);
}

TEST_F(MeterValue, DeltaZeroIsStoredAsOne) {
    // A zero step is replaced, not refused: Delta reads 1 afterwards, while 7 is kept as given.
    Bar->SetDelta(0);
    EXPECT_EQ(Bar->Delta(), 1);
    Bar->SetDelta(7);
    EXPECT_EQ(Bar->Delta(), 7);
}

TEST_F(MeterValue, SegmentedStyleAtRunTimeDerivesDelta) {
    struct Case {
        int count, delta;
    };
    // The expected steps equal 50 / count cut to a whole number and never below 1: 50 / 4 = 12.5
    // gives 12, and 50 / 255 gives 0 and so 1. A count of 0 also gives 1.
    const Case cases[] = {{10, 5}, {50, 1}, {255, 1}, {0, 1}, {4, 12}};
    for (const Case& c : cases) {
        // Leaving pgSmallBar first makes the later SetStyle a real change of style, made with the
        // new count already in place.
        Bar->SetStyle(pgBar);
        Bar->SmallBar()->SetBarCount(c.count);
        Bar->SetStyle(pgSmallBar);
        EXPECT_EQ(Bar->Delta(), c.delta) << c.count << " segments";
    }
}

TEST_F(MeterValue, StreamedBoundsBelowZeroSurviveTheirOrder) {
    // As the form reader sets them: MaxValue first, then MinValue, while loading.
    Bar->SetLoading(true);
    // Outside loading, -10 would swap with MinValue 0 to give -10..0, and -50 would then make it
    // -50..0, losing the upper bound -10. While loading, the values must be kept as given until
    // Loaded settles them.
    Bar->SetMaxValue(-10);
    Bar->SetMinValue(-50);
    Bar->SetUserValue(-30);
    static_cast<TComponent*>(Bar)->Loaded();  // as the form reader calls it
    EXPECT_EQ(Bar->MinValue(), -50);
    EXPECT_EQ(Bar->MaxValue(), -10);
    EXPECT_EQ(Bar->UserValue(), -30);
    // -30 is 20 above -50 in a range 40 wide, so 50 percent.
    EXPECT_EQ(Bar->Position(), 50);
}

TEST_F(MeterValue, StreamedBoundsAreOrderedAndWidenedAfterLoading) {
    Bar->SetLoading(true);
    Bar->SetMaxValue(3);
    // Equal bounds, ignored at run time, can arrive from a stream. Loaded must part them; the test
    // asks for MinValue below MaxValue but not by how much, and 99 must end on the upper bound.
    Bar->SetMinValue(3);
    Bar->SetUserValue(99);
    static_cast<TComponent*>(Bar)->Loaded();  // as the form reader calls it
    EXPECT_LT(Bar->MinValue(), Bar->MaxValue());
    EXPECT_EQ(Bar->UserValue(), Bar->MaxValue());
}

TEST_F(MeterValue, SizeFittingToWholeSegments) {
    ConfigureAsUpdateFormBar(Bar);
    Bar->Bevel()->SetMode(bmEdge);
    // 402 wide, bevel 2 on each side: Trunc((398 - 50) / 50) = 6, so (6 + 1) * 50 + 1 + 4 = 355.
    EXPECT_TRUE(Bar->AdjustSmallBarSize());
    EXPECT_EQ(Bar->Width(), 355);
    EXPECT_FALSE(Bar->AdjustSmallBarSize());  // the last fitting changed the size: not again
    // Inside the update bracket (as Paint holds it) nothing is fitted.
    auto* other = CreateComponent<TVisProgress>(nullptr);
    // A second bar is needed because the fitting just done on Bar blocks the next one.
    ConfigureAsUpdateFormBar(other);
    other->BeginUpdate();
    EXPECT_FALSE(other->AdjustSmallBarSize());
    other->EndUpdate(false);
    // Automatic size and the segmented style are each required: with either one off, the call
    // returns false.
    other->SmallBar()->SetAutoSize(false);
    EXPECT_FALSE(other->AdjustSmallBarSize());
    other->SmallBar()->SetAutoSize(true);
    other->SetStyle(pgBar);
    EXPECT_FALSE(other->AdjustSmallBarSize());
    other->SetStyle(pgSmallBar);
    // A vertical bar is fitted along its height, so its width must stay 402. The refusals above
    // must not count as fittings, or this call would return false.
    other->SetDirection(mdVertical);
    other->SmallBar()->SetBarCount(5);
    EXPECT_TRUE(
        other
            ->AdjustSmallBarSize());  // 25 high: Trunc((21 - 15) / 5) = 1, (1 + 3) * 5 + 3 + 4 = 27
    EXPECT_EQ(other->Height(), 27);
    EXPECT_EQ(other->Width(), 402);
    FreeObj(other);
}
