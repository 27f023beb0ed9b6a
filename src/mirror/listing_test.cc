#include "mirror/listing.h"

#include <gtest/gtest.h>

namespace {

sftp::NameEntry name(std::string n, uint64_t size, uint32_t perms) {
  sftp::NameEntry e;
  e.Name = std::move(n);
  e.Attributes.HasSize = true;
  e.Attributes.Size = size;
  e.Attributes.HasPermissions = true;
  e.Attributes.Permissions = perms;
  return e;
}

}  // namespace

// Every name sent is counted against the bound, kept or not; only usable
// ones are kept, cut to their last element, with size and folder flag.
TEST(ListingNames, CountedAllKeptUsable) {
  std::vector<sftp::NameEntry> reply = {name(".", 0, 040755), name("..", 0, 040755), name("/x/a.txt", 7, 0100644),
                                        name("sub", 0, 040700), name("bad\\name", 1, 0100644),
                                        name("link", 3, 0120777)};
  Listing l;
  ASSERT_TRUE(addNames(l, reply, {100, 1u << 20}, "/x").ok());
  EXPECT_EQ(l.CountedEntries, reply.size());
  uint64_t bytes = 0;
  for (auto& n : reply) bytes += listingEntryCost(lastNameElement(n.Name).size());
  EXPECT_EQ(l.CountedBytes, bytes);
  ASSERT_EQ(l.Entries.size(), 3u);
  EXPECT_EQ(l.Entries[0].Name, "a.txt");
  EXPECT_EQ(l.Entries[0].Size, 7);
  EXPECT_FALSE(l.Entries[0].IsDir);
  EXPECT_TRUE(l.Entries[1].IsDir);
  EXPECT_FALSE(l.Entries[2].IsDir) << "a link is a file";

  // Replies add up; past the bound the listing fails, empty replies count
  // 1024 entries each.
  Listing small;
  EXPECT_TRUE(addNames(small, reply, {10, 1u << 20}, "/x").ok());
  Status past = addNames(small, reply, {10, 1u << 20}, "/x");
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().Message, "sftp: listing of /x is longer than the walk takes");
  Listing empty;
  EXPECT_TRUE(addNames(empty, {}, {1024, 1u << 20}, "/e").ok());
  EXPECT_FALSE(addNames(empty, {}, {1024, 1u << 20}, "/e").ok());
}

TEST(ListingNames, SameEntriesComparesNameSizeAndKind) {
  std::vector<DirEntry> a{{"x", 1, false}, {"d", 0, true}};
  auto b = a;
  EXPECT_TRUE(sameEntries(a, b));
  b[0].Size = 2;
  EXPECT_FALSE(sameEntries(a, b));
  b = a;
  b[1].IsDir = false;
  EXPECT_FALSE(sameEntries(a, b));
  b = a;
  b.pop_back();
  EXPECT_FALSE(sameEntries(a, b));
}
