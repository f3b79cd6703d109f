// The update form's arithmetic of the second bar.
#include "app/FormUpdate.h"

#include <gtest/gtest.h>

TEST(FormUpdate, TotalProgressValueAndCaption) {
    struct Case {
        int64_t received;
        int32_t expected;
        int32_t value;
        const char* caption;
    } cases[] = {
        {250, 1000, 25, "25 %"},
        {999, 1000, 99, "99 %"},     // truncated, not rounded
        {1500, 1000, 150, "150 %"},  // a longer download: the caption goes past 100
        {250, -1000, -25, "-25 %"},  // a negative length: a negative percentage
        {0, 1, 0, "0 %"},
        // past 2^31 the low 32 bits alone would read negative (an empty bar) ...
        {30000000, 1, INT32_MAX, "3000000000 %"},
        // ... or, past 2^32, a small percentage
        {42949673, 1, INT32_MAX, "4294967300 %"},
    };
    for (const Case& c : cases) {
        int32_t value = -7;
        AnsiString caption;
        ASSERT_TRUE(TotalProgress(c.received, c.expected, value, caption)) << c.received;
        EXPECT_EQ(value, c.value) << c.received << " of " << c.expected;
        EXPECT_EQ(caption, c.caption) << c.received << " of " << c.expected;
    }
}

TEST(FormUpdate, NoPercentageOfAZeroLength) {
    int32_t value = -7;
    AnsiString caption = "as it was";
    EXPECT_FALSE(TotalProgress(1234, 0, value, caption));
    EXPECT_EQ(value, -7);
    EXPECT_EQ(caption, "as it was");
}
