#include "ssh/codec.h"

#include <gtest/gtest.h>

namespace ssh {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

TEST(Codec, MpintEncode) {
  struct Case {
    std::string In, Wire;
  } cases[] = {
      {"", bytes({0, 0, 0, 0})},
      {bytes({0}), bytes({0, 0, 0, 0})},
      {bytes({0, 0, 0}), bytes({0, 0, 0, 0})},
      {bytes({0x7f}), bytes({0, 0, 0, 1, 0x7f})},
      {bytes({0x80}), bytes({0, 0, 0, 2, 0, 0x80})},
      {bytes({0, 0, 0x80, 1}), bytes({0, 0, 0, 3, 0, 0x80, 1})},
      {bytes({0, 0x12, 0x34}), bytes({0, 0, 0, 2, 0x12, 0x34})},
      // RFC 4251's examples
      {bytes({0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}),
       bytes({0, 0, 0, 8, 0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7})},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    putMpint(out, c.In);
    EXPECT_EQ(out, "x" + c.Wire);
    std::string_view in = out, back;
    in.remove_prefix(1);
    ASSERT_TRUE(getMpint(in, back));
    EXPECT_TRUE(in.empty());
    std::string_view stripped = c.In;
    while (!stripped.empty() && stripped.front() == 0) stripped.remove_prefix(1);
    EXPECT_EQ(back, stripped);
  }
}

TEST(Codec, MpintDecodeRefusals) {
  struct Case {
    const char* What;
    std::string Wire;
  } cases[] = {
      {"negative", bytes({0, 0, 0, 1, 0x80})},
      {"negative, longer", bytes({0, 0, 0, 2, 0xff, 0x01})},
      {"zero as a zero byte", bytes({0, 0, 0, 1, 0})},
      {"leading zero before a small top byte", bytes({0, 0, 0, 2, 0, 0x7f})},
      {"two leading zeros", bytes({0, 0, 0, 3, 0, 0, 0x80})},
      {"cut", bytes({0, 0, 0, 2, 0x01})},
      {"cut length", bytes({0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    std::string_view in = c.Wire, out;
    EXPECT_FALSE(getMpint(in, out));
  }
}

TEST(Codec, NameLists) {
  EXPECT_EQ(splitNameList(""), std::vector<std::string>{});
  EXPECT_EQ(splitNameList("a"), std::vector<std::string>{"a"});
  EXPECT_EQ(splitNameList("a,b@x.org,c"), (std::vector<std::string>{"a", "b@x.org", "c"}));
  struct Case {
    std::string List;
    bool TooLong;
  } bounds[] = {
      {"", false},
      {",", false},  // two empty names
      {std::string(100000, 'n'), false},
      {joinNameList(std::vector<std::string>(kMaxListNames, "a")), false},
      {joinNameList(std::vector<std::string>(kMaxListNames + 1, "a")), true},
      {std::string(kMaxListNames - 1, ','), false},
      {std::string(kMaxListNames, ','), true},
  };
  for (const auto& c : bounds) EXPECT_EQ(nameListTooLong(c.List), c.TooLong) << c.List.size() << " bytes";
  EXPECT_EQ(joinNameList({"a", "b", "c"}), "a,b,c");
  EXPECT_EQ(joinNameList({}), "");
  EXPECT_EQ(bracketList({"a", "b"}), "[a b]");
  EXPECT_EQ(bracketList({}), "[]");
}

}  // namespace
}  // namespace ssh
