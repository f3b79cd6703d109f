// The update form's arithmetic of the second bar.
#include "app/FormUpdate.h"
#include "app/UpdateFiles.h"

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

TEST(FormUpdate, IncompleteUpdateText) {
    struct Case {
        const char* what;
        TExtractOutcome o;
        const char* text;  // nullptr: every entry was unpacked, no box
    } cases[] = {
        {"all unpacked", {3, 3, 0, "", "", {}}, nullptr},
        // folders count as unpacked entries but are no files of the archive
        {"all unpacked with folders", {3, 5, 0, "", "", {}}, nullptr},
        // a warning that left every entry in place is no failure
        {"warning only", {2, 2, 11677, "a.zip: odd comment", "", {}}, nullptr},
        {"one bad entry",
         {3, 2, 11659, "CRC error in b.txt: bad", "CRC error in b.txt: bad", {"b.txt"}},
         "The update was not completely installed: CRC error in b.txt: bad\r\n"
         "Not unpacked: b.txt"},
        // the reason comes with the first failed entry, not with an earlier warning
        {"reason of the entry",
         {2, 1, 11677, "a.zip: odd comment", "Skipped unsafe name ../x", {"../x"}},
         "The update was not completely installed: Skipped unsafe name ../x\r\n"
         "Not unpacked: ../x"},
        {"a few named, then how many more",
         {9, 3, 11674, "e1", "first", {"a", "b", "c", "d", "e", "f"}},
         "The update was not completely installed: first\r\n"
         "Not unpacked: a, b, c and 3 more"},
        // entries the engine left out without naming them still count
        {"unnamed shortfall",
         {10, 4, 11674, "x", "", {"a"}},
         "The update was not completely installed: x\r\nNot unpacked: a and 5 more"},
        {"nothing named, nothing said",
         {4, 1, 0, "", "", {}},
         "The update was not completely installed: 3 of 4 entries were not unpacked"},
        {"archive not read",
         {0, 0, 11002, "Zip file could not be opened", "", {}},
         "The update was not completely installed: Zip file could not be opened"},
    };
    for (const Case& c : cases) {
        AnsiString text = IncompleteUpdateText(c.o);
        EXPECT_EQ(text, c.text ? c.text : "") << c.what;
    }
}

TEST(UpdateFiles, OnlyTheEnginesTemporaryNamesAreLeftovers) {
    // What the engine makes beside a file it replaces (and beside an archive it writes)...
    for (const char* name : {"~ze0a1b2c3d.tmp", "~ZE00FF00FF.TMP", "~ze1a2b3.tmp"})
        EXPECT_TRUE(IsEngineTempName(name)) << name;
    // ... and files of the product that only look alike, which a run must never delete.
    for (const char* name : {"~ze.tmp", "~zebra.tmp", "~ze123456789.tmp", "~ze1234.tmp.bak",
                             "x~ze1234.tmp", "~ze1234.tmpx", "~ze12 34.tmp", "ze1234.tmp"})
        EXPECT_FALSE(IsEngineTempName(name)) << name;
}
