// The themed progress elements and the parts of the visual styles they stand for.
#include "base/Themes.h"

#include <gtest/gtest.h>

#include <vsstyle.h>

TEST(Themes, ProgressElementsAskForTheVisualStylesParts) {
    struct Case {
        TThemedProgress element;
        int part;
    };
    const Case cases[] = {{tpProgressDontCare, 0}, {tpProgressRoot, 0},
                          {tpBar, PP_BAR},         {tpBarVert, PP_BARVERT},
                          {tpChunk, PP_CHUNK},     {tpChunkVert, PP_CHUNKVERT}};
    for (const Case& c : cases) EXPECT_EQ(ThemedProgressPart(c.element), c.part) << c.element;
}
