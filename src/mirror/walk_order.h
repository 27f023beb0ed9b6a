// The walk's order. Every entry has a place, its WalkKey: the indices of the
// entries on the way down from the top listing, compared as a sequence (a
// folder comes before its contents, which come before its next sibling).
#pragma once

#include <cstdint>
#include <vector>

using WalkKey = std::vector<uint32_t>;

// Whether `a` lies within the folder at `folder` (or is it).
bool keyWithin(const WalkKey& a, const WalkKey& folder);
// Whether entry `ai` of the folder at `a` comes before entry `bi` of the
// folder at `b` (the folders' keys themselves may be of any depth).
bool placeBefore(const WalkKey& a, uint32_t ai, const WalkKey& b, uint32_t bi);
