#include "mirror/walk_order.h"

#include <gtest/gtest.h>

// A folder comes before its contents, they before its next sibling, at any
// depth and whatever the keys' lengths.
TEST(WalkOrder, PlacesAsTheWalkComesToThem) {
  struct Case {
    WalkKey a;
    uint32_t ai;
    WalkKey b;
    uint32_t bi;
    bool before;
  } cases[] = {
      {{}, 0, {}, 1, true},
      {{}, 1, {}, 0, false},
      {{}, 1, {}, 1, false},
      {{0}, 5, {1}, 0, true},   // all of folder 0 before folder 1
      {{1}, 0, {}, 2, true},    // inside entry 1 of the top, before entry 2
      {{}, 2, {1}, 9, false},
      {{}, 1, {1}, 0, true},    // the folder itself before its first entry
      {{1}, 0, {}, 1, false},
      {{3, 4}, 0, {3}, 5, true},
      {{3, 4}, 7, {3, 4, 2}, 0, false},  // entry 7 of 3/4 after all of 3/4/2
      {{3, 4}, 2, {3, 4, 2}, 0, true},   // folder 3/4/2 before what is in it
  };
  for (const Case& c : cases)
    EXPECT_EQ(placeBefore(c.a, c.ai, c.b, c.bi), c.before)
        << c.a.size() << "/" << c.ai << " vs " << c.b.size() << "/" << c.bi;
}

TEST(WalkOrder, WithinAFolder) {
  EXPECT_TRUE(keyWithin({1, 2, 3}, {1, 2}));
  EXPECT_TRUE(keyWithin({1, 2}, {1, 2}));
  EXPECT_TRUE(keyWithin({1}, {}));
  EXPECT_FALSE(keyWithin({1}, {1, 2}));
  EXPECT_FALSE(keyWithin({1, 3}, {1, 2}));
}
