/*
 * Compares places element by element, with the entry's index standing in as the last element of
 * its folder's key.
 */
#include "mirror/walk_order.h"

#include <algorithm>

bool keyWithin(const WalkKey& a, const WalkKey& folder) {
  return a.size() >= folder.size() && std::equal(folder.begin(), folder.end(), a.begin());
}

bool placeBefore(const WalkKey& a, uint32_t ai, const WalkKey& b, uint32_t bi) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i <= n; ++i) {
    uint32_t x = i < a.size() ? a[i] : ai, y = i < b.size() ? b[i] : bi;
    if (x != y) return x < y;
    // Equal so far, the shorter key's entry is the other's ancestor: {},1 precedes {1},0; equal
    // lengths mean the same place, hence false.
    if (i == a.size() || i == b.size()) return a.size() < b.size();
  }
  return false;
}
