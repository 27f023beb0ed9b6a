// The upper-case mapping held against the system's own, code unit by code
// unit, over the whole Basic Multilingual Plane.
#include <windows.h>

#include <gtest/gtest.h>

#include "mirror/local_names.h"
#include "platform/utf16.h"

TEST(UpcaseNameWindows, SameMappingAsTheSystem) {
  using Upcase = WCHAR(WINAPI*)(WCHAR);
  auto rtlUpcase = reinterpret_cast<Upcase>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlUpcaseUnicodeChar")));
  ASSERT_NE(rtlUpcase, nullptr);
  int differ = 0;
  for (unsigned c = 1; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char16_t unit = static_cast<char16_t>(c);
    std::u16string ours = upcaseName(utf16ToUtf8(std::u16string(1, unit)));
    ASSERT_EQ(ours.size(), 1u) << c;
    WCHAR system = rtlUpcase(static_cast<WCHAR>(c));
    if (static_cast<char16_t>(system) != ours[0] && ++differ <= 20)
      ADD_FAILURE() << std::hex << "U+" << c << ": ours U+" << unsigned(ours[0]) << ", the system's U+"
                    << unsigned(system);
    // And a name compared the way file names are.
    WCHAR a[2] = {static_cast<WCHAR>(c), L'x'}, b[2] = {static_cast<WCHAR>(ours[0]), L'X'};
    if (CompareStringOrdinal(a, 2, b, 2, TRUE) != CSTR_EQUAL && ++differ <= 20)
      ADD_FAILURE() << std::hex << "U+" << c << " is not equal to U+" << unsigned(ours[0]) << " ignoring case";
  }
  EXPECT_EQ(differ, 0);
}
